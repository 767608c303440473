// The VM's life: bring-up, start, state polling, pause and resume, saving and
// powering off (with a forced kill when the VM will not stop), removal, and
// the queries about the VM process (id, exit status, CPU time, priority).

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/process_table.h"
#include "support/spawn.h"
#include "vm/vbm_output.h"
#include "vm/vbox_vm.h"
#include "vm/vm_logs.h"

namespace vboxmanage {

namespace {

const double kPollInterval = 1.0;  // seconds between state or pid polls
const int kStartPidPolls = 46;  // one-second polls for the VM process after a start
const double kTearDownPause = 5.0;  // lets VirtualBox settle after a removal

std::string slot_file(VBOX_BASE& vm, const std::string& name) {
  std::string dir;
  vm.current_directory(dir);
  return dir + "/" + name;
}

// Runs a command whose failure does not stop what follows: once, no error
// entry. Returns its result.
int run_quietly(VBOX_BASE& vm, const std::string& arguments, const char* item) {
  std::string command = arguments, output;
  return vm.vbm_popen(command, output, item, false, false);
}

// Tells VirtualBox to forget one of the job's media (a file in the slot),
// then, when asked, removes the slot's own entry. VirtualBox's --delete
// would delete the file the entry resolves to: a slot image that is a
// symbolic link points outside the slot, and a job deletes nothing there.
// The entry stays when VirtualBox still holds the medium.
void close_medium(VBOX_BASE& vm, const char* log_line, const char* kind, const std::string& file,
                  bool delete_media, const char* item) {
  wrapper_log("%s", log_line);
  const std::string path = slot_file(vm, file);
  const int closed = run_quietly(vm, std::string("closemedium ") + kind + " " + vbm_quote(path) + " ", item);
  if (delete_media && closed == 0) (void)delete_file(path.c_str());
}

// The texts that tell saving and powering off apart.
struct STOP_REQUEST {
  const char* first_line;
  const char* suffix;
  const char* item;
  const char* timeout_line;
};
const STOP_REQUEST kSaveRequest = {"Stopping VM.", " savestate", "stop VM",
                                   "VM did not stop when requested."};
const STOP_REQUEST kPowerOffRequest = {"Powering off VM.", " poweroff", "poweroff VM",
                                       "VM did not power off when requested."};

// Asks VirtualBox to stop the VM, waits up to vm.stop_timeout seconds for it
// to go offline, and kills the VM process when it is still online then.
int stop_vm(VBOX_VM& vm, const STOP_REQUEST& request) {
  wrapper_log("%s", request.first_line);
  if (!vm.is_online) return 0;
  std::string command = "controlvm " + vbm_quote(vm.target_vm) + request.suffix, output;
  if (vm.vbm_popen(command, output, request.item, true, false) == 0) {
    const double deadline = monotonic_clock() + vm.stop_timeout;
    for (;;) {
      vm.expect_state_change();
      (void)vm.refresh_state(false);
      if (!vm.is_online && !vm.is_saving) break;
      if (monotonic_clock() > deadline) break;
      vm.vbm_env->sleep(kPollInterval);
    }
  }
  if (!vm.is_online) {
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  wrapper_log("%s", request.timeout_line);
  // Without the VM process there is nothing that may safely be killed: once
  // it has ended, its id may be another process's.
  int result = ERR_NOT_EXITED;
  if (vm.vm_process_known()) {
    result = kill_process(vm.vm_process_id);
  } else if (vm.vm_process_id != 0) {
    wrapper_log("The VM process (PID = '%d') is gone; its process id is not signalled.",
                static_cast<int>(vm.vm_process_id));
  }
  wrapper_log(result == 0 ? "VM was successfully terminated." : "VM was NOT successfully terminated.");
  return result;
}

// A VM process that has gone is left alone (its id may be another process's).
int set_vm_nice(const VBOX_BASE& vm, int nice_value) {
  if (!vm.vm_process_known()) return 0;
  return set_process_nice(vm.vm_process_id, nice_value);
}

// The failure detectors search the last VM_LOG_TAIL_BYTES of the log.
void keep_detector_tail(VBOX_BASE& vm, const std::string& log_tail) {
  if (log_tail.size() <= VM_LOG_TAIL_BYTES) {
    vm.vm_log_tail = log_tail;
    return;
  }
  vm.vm_log_tail = log_tail.substr(log_tail.size() - VM_LOG_TAIL_BYTES);
  drop_partial_first_line(vm.vm_log_tail, VM_LOG_TAIL_BYTES);
}

}  // namespace

// The state VirtualBox reports for the target VM; false when unreadable.
static bool query_vm_state(VBOX_BASE& vm, std::string& state) {
  std::string command = "showvminfo " + vbm_quote(vm.target_vm) + " --machinereadable ", output;
  return vm.vbm_popen(command, output, "VM state", false, false, false) == 0 && parse_vm_state(output, state);
}

bool VBOX_VM::state_query_needed(bool log_changed) {
  const bool settled = queried_state_ == "running" || queried_state_ == "paused";
  const int period = is_suspended ? kQueryPeriodPaused : kQueryPeriodRunning;
  const bool period_over = ++refreshes_since_query_ >= period;
  return state_query_due_ || pause_awaited_ || log_changed || !settled || !vm_process_known() || period_over;
}

bool VBOX_VM::log_confirms_pause(const std::string& change, bool log_changed) const {
  // A failure still to be reported needs the query that reports it.
  return pause_awaited_ && log_changed && !state_query_due_ && !query_failure_pending_ &&
         vm_process_known() && logged_machine_state(change) == "Paused";
}

void VBOX_VM::take_state(const std::string& state, bool log_state) {
  queried_state_ = state;
  refreshes_since_query_ = 0;
  take_reported_state(state, log_state);
}

int VBOX_VM::query_state(bool log_state) {
  state_query_due_ = false;
  int result = ERR_EXEC;
  std::string state;
  if (query_vm_state(*this, state)) {
    take_state(state, log_state);
    result = 0;
  } else {
    queried_state_.clear();  // asked again next time
    refreshes_since_query_ = 0;
  }
  // A failure seen by an operation's own refresh (a snapshot's, say), which
  // goes on regardless, is the driver's to judge at its next refresh: with
  // the query no longer run on every pass, that refresh may not ask again.
  if (result != 0 && !log_state) query_failure_pending_ = true;
  if (log_state && query_failure_pending_) {
    query_failure_pending_ = false;
    result = ERR_EXEC;
  }
  return result;
}

int VBOX_VM::refresh_state(bool log_state) {
  if (was_started && vm_process_id != 0 && !vm_process_known()) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }
  // One read serves the state-change signal, the failure detectors and the
  // guest-log relay.
  std::string log_tail;
  tail_vm_log(log_tail, true, kGuestRelayBytes);
  const std::string change = last_state_change_line(log_tail);
  const bool log_changed = change != last_log_state_change_;
  last_log_state_change_ = change;
  int result = 0;
  if (log_confirms_pause(change, log_changed)) {
    take_state("paused", log_state);
  } else if (state_query_needed(log_changed)) {
    result = query_state(log_state);
  }
  pause_awaited_ = false;
  if (is_online) keep_detector_tail(*this, log_tail);
  relay_guest_lines(log_tail);
  return result;
}

int VBOX_VM::start_vm() {
  wrapper_log("Starting VM. (%s, slot#%d)", target_vm.c_str(), client_slot());
  std::string command = "startvm " + vbm_quote(target_vm), output;
  if (run_headless) command += " --type headless";
  vm_start_issued = boot_clock_ticks();
  int result = vbm_popen(command, output, "start VM", true, false);
  if (result == 0) {
    for (int polls = 1; result == 0; ++polls) {
      vbm_env->sleep(kPollInterval);
      (void)read_vm_pid();
      if (vm_process_id != 0) break;
      if (polls >= kStartPidPolls) result = ERR_TIMEOUT;
    }
  }
  if (result != 0) {
    // The VM never came online, so refresh_state has not read its log; the
    // failure detectors need the lines the VM process wrote as it failed.
    tail_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    wrapper_log("VM failed to start.");
    return result;
  }
  wrapper_log("Successfully started VM. (PID = '%d')", static_cast<int>(vm_process_id));
  was_started = true;
  expect_state_change();
  // The new VM process writes a fresh VBox.log stamped from its own start.
  // The stamps relayed so far came from an earlier process's log (a restarted
  // job relays what is left of it at bring-up), and would hold back the new
  // guest lines until the new stamps passed them.
  last_guest_log_stamp = GUEST_LOG_STAMP();
  guest_lines_at_last_stamp.clear();
  return 0;
}

int VBOX_VM::save_vm() { return stop_vm(*this, kSaveRequest); }

int VBOX_VM::power_off_vm() { return stop_vm(*this, kPowerOffRequest); }

int VBOX_VM::pause_vm() {
  (void)reprioritize_vm();
  std::string command = "controlvm " + vbm_quote(target_vm) + " pause", output;
  const int result = vbm_popen(command, output, "pause VM");
  if (result == 0) {
    is_suspended = true;
    pause_awaited_ = true;
  } else {
    expect_state_change();
  }
  return result;
}

int VBOX_VM::resume_vm() {
  (void)deprioritize_vm();
  std::string command = "controlvm " + vbm_quote(target_vm) + " resume", output;
  const int result = vbm_popen(command, output, "resume VM");
  if (result == 0) is_suspended = false;
  expect_state_change();
  return result;
}

// A saved VM's settings cannot be changed, so neither its throttle group nor
// its disks could be removed from it; when its media must be kept, its saved
// state (of no use to the job any more) is discarded first.
static void discard_saved_state(VBOX_BASE& vm) {
  std::string state;
  if (!query_vm_state(vm, state) || state != "saved") return;
  run_quietly(vm, "discardstate " + vbm_quote(vm.target_vm) + " ", "discard saved state");
}

int VBOX_VM::remove_vm(bool delete_media) {
  const std::string vm = vbm_quote(target_vm);
  wrapper_log("Deregistering VM. (%s, slot#%d)", target_vm.c_str(), client_slot());
  (void)prune_snapshots(true);
  if (!delete_media) discard_saved_state(*this);
  if (vbox_version.has_bandwidth_groups()) {
    wrapper_log("Removing network bandwidth throttle group from VM.");
    run_quietly(*this, "bandwidthctl " + vm + " remove " + vbm_quote(target_vm + "_net") + " ",
                "network throttle group (remove)");
  }
  wrapper_log("Removing storage controller(s) from VM.");
  int detached =
      run_quietly(*this, "storagectl " + vm + " --name " + vbm_quote(DISK_CONTROLLER) + " --remove ",
                  "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    run_quietly(*this, "storagectl " + vm + " --name " + vbm_quote(FLOPPY_CONTROLLER) + " --remove ",
                "deregister storage controller (floppy disk)");
  }
  wrapper_log("Removing VM from VirtualBox.");
  // --delete also deletes every disk still attached, through any link to
  // it: when the disks could not be detached, unregister without it. A VM
  // with no such controller (its creation stopped short) holds no disks.
  bool keep_attached = detached != 0 && detached != VBM_OBJECT_NOT_FOUND;
  if (keep_attached) wrapper_log("Keeping the VM's files: its disks could not be detached.");
  run_quietly(*this, "unregistervm " + vm + (keep_attached ? " " : " --delete "), "delete VM");

  if (enable_isocontextualization) {
    close_medium(*this, "Removing virtual ISO 9660 disk from VirtualBox.", "dvd", iso_image_file,
                 delete_media, "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      close_medium(*this, "Removing virtual cache disk from VirtualBox.", "disk", cache_disk_file,
                   delete_media, "remove virtual cache disk");
    }
  } else {
    close_medium(*this, "Removing virtual disk drive from VirtualBox.", "disk", disk_image_file, delete_media,
                 "remove virtual disk");
  }
  if (enable_floppyio) {
    close_medium(*this, "Removing virtual floppy disk from VirtualBox.", "floppy", floppy_image_file,
                 delete_media, "remove virtual floppy disk");
  }
  return 0;
}

int VBOX_VM::read_vm_pid() {
  // The line is short and near the top; the log may be hundreds of
  // megabytes, so it is scanned, never read whole.
  const size_t kMaxValueBytes = 4096;
  std::string text;
  if (!find_in_vm_log(*this, "Process ID: ", text, kMaxValueBytes)) return ERR_NOT_FOUND;
  strip_string(text);
  if (text.empty()) return ERR_NOT_FOUND;
  remember_vm_process(static_cast<pid_t>(strtol(text.c_str(), nullptr, 10)));
  return 0;
}

int VBOX_VM::read_vm_exit_status(int& status) {
  status = 0;
  // waitpid(0) would reap any child of the wrapper's process group.
  if (vm_process_id <= 0) return 0;
  int wait_status = 0;
  if (waitpid(vm_process_id, &wait_status, WNOHANG) == vm_process_id) status = wait_status;
  return 0;
}

int VBOX_VM::deprioritize_vm() { return set_vm_nice(*this, 10); }

int VBOX_VM::reprioritize_vm() { return set_vm_nice(*this, 0); }

}  // namespace vboxmanage

// Present in the slot from just before a VM is created until it is fully
// configured. A run killed in between (or ended by a temporary failure) leaves
// a VM that is registered but lacks its disks or shared folder; the next run
// must not take it for a finished one.
static const char kCreationMarker[] = "vbox_vm_incomplete";

// Creates the VM, with the marker around the creation.
static int build_marked(VBOX_BASE& vm) {
  if (FILE* marker = open_file(kCreationMarker, "w")) fclose(marker);
  const int result = vm.build_vm();
  if (result == 0) (void)delete_file(kCreationMarker);
  return result;
}

int VBOX_BASE::bring_up(bool restore_snapshot) {
  int result = check_registered();
  if (result == ERR_TIMEOUT) return VBOX_CLEANUP_NEEDED;
  const bool interrupted = file_exists(kCreationMarker);
  if (interrupted && result != ERR_NOT_FOUND) {
    wrapper_log("Removing the VM left incomplete by an interrupted creation.");
    target_vm = machine_name;
    remove_vm(false);  // the job's media stay; they are attached again below
    result = ERR_NOT_FOUND;
  }
  if (result == ERR_NOT_FOUND) {
    if (!interrupted && machine_file_exists()) {
      result = attach_existing_vm();
    } else {
      // An incomplete VM's settings file, should its removal have kept it,
      // would only be registered again, or stand in the way of createvm.
      if (interrupted) remove_incomplete_settings();
      if (check_disk_registered()) {
        result = remove_stale_vm();
        if (result != 0) return result;
      }
      result = build_marked(*this);
    }
    if (result != 0) return result;
  }
  if (registration_only) return ERR_FOPEN;
  target_vm = machine_name;

  (void)refresh_state(false);
  if (is_online && takes_over_running_vm()) {
    wrapper_log("Taking over the VM an earlier run left running. (PID = '%d')",
                static_cast<int>(vm_process_id));
    was_started = true;
    return 0;
  }
  if (is_online && power_off_vm() != 0) return ERR_NOT_EXITED;  // left running by an earlier run
  if (restore_snapshot) {
    result = revert_to_snapshot();
    if (result != 0) return result;
  }
  if (client_stop_requested && client_stop_requested()) return VBOX_CLEANUP_NEEDED;
  return start_vm();
}

void VBOX_BASE::tear_down() {
  (void)power_off_vm();
  remove_vm(true);
  vbm_env->sleep(vboxmanage::kTearDownPause);
}

void VBOX_BASE::remember_vm_process(pid_t pid) {
  vm_process_id = pid;
  vm_process_start = process_start_ticks(pid);
  if (vm_process_start != 0 && vm_process_start < vm_start_issued) {
    wrapper_log("Process %d, named as the VM process, started before the VM: it is left alone.",
                static_cast<int>(pid));
    vm_process_start = 0;
  }
}

bool VBOX_BASE::vm_process_known() const { return is_same_process(vm_process_id, vm_process_start); }

double VBOX_BASE::read_vm_cpu_time() {
  // Another process at the VM's old id would add its own time.
  if (!vm_process_known()) return vm_cpu_time_peak;
  const double now = process_tree_cpu_time(vm_process_id);
  if (now > vm_cpu_time_peak) vm_cpu_time_peak = now;
  return vm_cpu_time_peak;
}

bool VBOX_BASE::takes_over_running_vm() { return false; }

int VBOX_BASE::spawn_vbox_service() { return ERR_EXEC; }

int VBOX_BASE::spawn_vm_frontend() {
  std::vector<std::string> args;
  if (run_headless) {
    args = {"VboxHeadless.exe", "--startvm", target_vm, "--vrde config"};
  } else {
    args = {"VirtualBox.exe", "--startvm", target_vm, "--no-startvm-errormsgbox"};
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  vm_start_issued = boot_clock_ticks();
  SPAWN_REQUEST request;
  request.program = argv[0];
  request.argv = argv.data();
  request.search_path = true;
  pid_t pid = 0;
  int result = spawn_process(request, pid);
  if (result != 0) {
    const int error = errno;
    wrapper_log("Status Report: Launching virtualbox/vboxheadless failed!.");
    wrapper_log("        Error: %s (%d)", strerror(error), error);
  } else {
    remember_vm_process(pid);
  }
  std::string command_line;
  for (const std::string& arg : args) command_line += (command_line.empty() ? "" : " ") + arg;
  vboxmanage::write_vbox_trace(command_line, "", result);
  return result;
}

void VBOX_BASE::read_status_view(VM_STATUS_VIEW&) {}

const char* VBOX_BASE::hypervisor_name() const { return "virtualbox"; }

void VBOX_BASE::log_kept_vm() {
  std::string dir;
  (void)current_directory(dir);
  const std::string name = vboxmanage::vbm_quote(machine_name);
  wrapper_log("  Look inside: VBoxManage showvminfo %s; its files and logs are in %s/%s", name.c_str(),
              dir.c_str(), machine_name.c_str());
  wrapper_log("  Remove it: VBoxManage controlvm %s poweroff; VBoxManage unregistervm %s --delete",
              name.c_str(), name.c_str());
}

namespace vboxmanage {

// Two read-only questions, no trace files written: the slot stays as it is.
void VBOX_VM::read_status_view(VM_STATUS_VIEW& view) {
  view.source = "VBoxManage showvminfo and snapshot list";
  trace_commands = false;
  std::string command = "showvminfo " + vbm_quote(machine_name) + " --machinereadable ", output;
  if (vbm_popen(command, output, "VM state", false, false, false) != 0) return;
  view.exists = lists_machine(output, machine_name);
  if (!view.exists) return;
  (void)parse_vm_state(output, view.state);
  command = "snapshot " + vbm_quote(machine_name) + " list ";
  if (vbm_popen(command, output, "enumerate snapshot(s)", false, false, false) == 0) {
    const std::vector<SNAPSHOT_ENTRY> newest_first = parse_snapshot_list(output);
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
      view.snapshots.push_back(it->name + (it->current ? " (current)" : ""));
    }
  }
  for (const char* log : {"VBox.log", "VBoxStartup.log"}) {
    const std::string path = machine_name + "/Logs/" + log;
    if (file_exists(path.c_str())) view.log_files.push_back(path);
  }
}

}  // namespace vboxmanage
