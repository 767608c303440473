// The QEMU VM's life: starting QEMU, watching it over its monitor, pausing
// and resuming the guest, saving and powering off, and the QEMU process's
// exit status, CPU time and priority.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "qemu/monitor.h"
#include "qemu/process.h"
#include "qemu/qemu_vm.h"
#include "qemu/slot_watch.h"
#include "qemu/snapshots.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/process_table.h"

namespace qemu {

namespace {

// Seconds QEMU has to end after it is told to quit before it is killed.
const double kQuitWait = 30;
// Seconds between attempts to reach the monitor of a QEMU just started.
const double kConnectAttempt = 0.5;
const char kSavedRecord[] = "saved.txt";
const char kSavedSnapshot[] = "zemlo_saved_state";

}  // namespace

bool QEMU_VM::qemu_unresponsive() {
  if (!qemu_hung_ && process_.stopped()) {
    wrapper_log("ERROR: QEMU's process is stopped: it is taken for a QEMU that does not answer.");
    qemu_hung_ = true;
  }
  return qemu_hung_ && vm_process_known();
}

int QEMU_VM::monitor_call(double timeout, const std::function<int(QMP_CLIENT&)>& call) {
  if (qemu_unresponsive()) return ERR_TIMEOUT;
  if (!monitor_.is_open()) {
    if (!vm_process_known()) return ERR_CONNECT;
    if (int r = qmp::open(monitor_, vm_file("qmp.sock"), timeout)) return r;
  }
  const int r = call(monitor_);
  note_monitor_result(r);
  return r;
}

void QEMU_VM::note_monitor_result(int result) {
  // A broken or silent connection is opened afresh next time; a refusal
  // leaves it as it is. A QEMU that let a wait run out gets no second one.
  if (result != 0 && result != ERR_QMP) monitor_.close_connection();
  if (result == ERR_TIMEOUT) qemu_hung_ = true;
}

int QEMU_VM::spawn_qemu(const QEMU_MACHINE& machine) {
  // A fresh console and log per start: the relay and the detectors read
  // this QEMU's lines only.
  (void)delete_file(vm_file("serial.txt").c_str());
  serial_.reset();
  if (int r = make_vm_folder_private()) {
    wrapper_log("ERROR: the VM folder cannot be made private to this account (%s).", error_text(r));
    return r;
  }
  QEMU_START how;
  how.folder = vm_file("");
  how.own_session = true;
  vm_start_issued = boot_clock_ticks();
  const int started = process_.start(qemu_arguments(machine), how);
  follow_qemu_process();
  if (started != 0) {
    wrapper_log("ERROR: qemu-system-x86_64 could not be started (%s).", error_text(started));
    return started;
  }
  qemu_hung_ = false;
  if (int w = record_qemu_process()) {
    wrapper_log("ERROR: the record of QEMU's process cannot be written (%s).", error_text(w));
    return w;
  }
  watch_for_abandoned_slot();
  return 0;
}

void QEMU_VM::watch_for_abandoned_slot() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = vm_file("");
  folder.pop_back();
  const int r = n > 0 ? start_slot_watch(std::string(self, static_cast<size_t>(n)), folder,
                                         static_cast<int>(vm_process_id), vm_process_start)
                      : ERR_NOT_FOUND;
  if (r != 0) {
    wrapper_log("NOTE: no watch ends QEMU should the job be abandoned without guestkeeper (%s).",
                error_text(r));
  }
}

int QEMU_VM::bring_guest_up() {
  const double deadline = monotonic_clock() + monitor_timeout;
  int r = ERR_CONNECT;
  while (r != 0) {
    if (process_.wait_for_exit(0)) {
      wrapper_log("ERROR: QEMU ended as it started.");
      return ERR_EXEC;
    }
    if (monotonic_clock() > deadline) {
      wrapper_log("ERROR: QEMU's monitor did not answer within %.0f seconds.", monitor_timeout);
      return r;
    }
    r = qmp::open(monitor_, vm_file("qmp.sock"), kConnectAttempt);
  }
  if (!enable_network || is_network_cut) {
    if ((r = set_link(false))) {
      wrapper_log("ERROR: QEMU cannot cut the guest's link: %s", monitor_.error_text().c_str());
      return r;
    }
  }
  if ((r = monitor_call(monitor_timeout, [this](QMP_CLIENT& m) { return qmp::cont(m, monitor_timeout); }))) {
    wrapper_log("ERROR: QEMU does not run the guest: %s", monitor_.error_text().c_str());
  }
  return r;
}

int QEMU_VM::start_vm() {
  wrapper_log("Starting VM. (%s, slot#%d)", machine_name.c_str(), client_slot());
  guest_powered_off_ = false;
  recent_console_.clear();
  fresh_checkpoint_ = CHECKPOINT_RECORD();
  std::string saved;
  (void)read_file_to_string(vm_file(kSavedRecord).c_str(), saved, 256);
  strip_string(saved);
  const std::string load = !saved.empty() ? saved : load_snapshot_;
  if (!load.empty()) wrapper_log("Starting from snapshot '%s', with the guest's memory.", load.c_str());
  int r = spawn_qemu(machine_description(load));
  if (r == 0) r = bring_guest_up();
  if (r != 0) {
    (void)process_.kill_and_wait(kKillWait);
    tail_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    note_qemu_ended();
    wrapper_log("VM failed to start.");
    return r;
  }
  // Once running, the guest's memory is this QEMU's: a saved state is not
  // loaded a second time.
  load_snapshot_.clear();
  if (!saved.empty()) (void)delete_file(vm_file(kSavedRecord).c_str());
  wrapper_log("Successfully started VM. (PID = '%d')", static_cast<int>(vm_process_id));
  was_started = true;
  is_suspended = false;
  return 0;
}

// The earlier run's watch over the slot may have ended with it (a kill of
// the whole session); one more watch costs one look every few seconds.
bool QEMU_VM::takes_over_running_vm() {
  if (!vm_process_known()) return false;
  watch_for_abandoned_slot();
  return true;
}

void QEMU_VM::take_monitor_events() {
  qmp::EVENT event;
  while (monitor_.is_open() && qmp::next_event(monitor_, event, 0) == 0) {
    if (event.kind == qmp::EVENT_KIND::SHUTDOWN) guest_powered_off_ = guest_powered_off_ || event.guest;
  }
}

int QEMU_VM::refresh_state(bool log_state) {
  // A new pass: the guest has run on since any checkpoint of the last one.
  fresh_checkpoint_ = CHECKPOINT_RECORD();
  // A run that did not start QEMU itself learns of one from the record.
  if (vm_process_id == 0) (void)read_vm_pid();
  relay_console();
  take_monitor_events();
  std::string state = "poweroff";
  bool ended = vm_process_id != 0 && process_.wait_for_exit(0);
  if (vm_process_id != 0 && !ended) {
    qmp::RUN_STATE run_state = qmp::RUN_STATE::UNKNOWN;
    const int r = monitor_call(monitor_timeout, [&](QMP_CLIENT& m) {
      return qmp::query_status(m, run_state, monitor_timeout);
    });
    if (r == 0 && run_state == qmp::RUN_STATE::IO_ERROR) {
      if (log_state) {
        wrapper_log(
            "ERROR: QEMU stopped the guest on a disk error (the slot's disk may be full): the job is to "
            "run again later, its VM and disk as they are.");
      }
      return ERR_WRITE;
    }
    if (r == 0) {
      state = vm_state_of_run_state(qmp::run_state_name(run_state));
    } else if (!(ended = process_.wait_for_exit(1))) {
      if (log_state) wrapper_log("ERROR: QEMU's monitor does not answer (%s).", error_text(r));
      return r;
    }
  }
  if (ended) {
    // The guest's SHUTDOWN may have come just before QEMU's end.
    take_monitor_events();
    tail_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
    // Only the guest's own SHUTDOWN is the guest ending its job. QEMU also
    // exits 0 when a signal or another's quit command ends it: that end, and
    // that of a QEMU taken over (no child of ours, its status unknown),
    // is a crash, as under VirtualBox a VM process that dies is.
    state = guest_powered_off_ ? "poweroff" : "aborted";
    if (!guest_powered_off_ && log_state) {
      const int status = process_.exit_status();
      if (WIFSIGNALED(status)) {
        wrapper_log("Status Report: QEMU is no longer running (killed by signal %d).", WTERMSIG(status));
      } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        wrapper_log("Status Report: QEMU is no longer running (exit status %d).", WEXITSTATUS(status));
      } else {
        wrapper_log("Status Report: QEMU is no longer running.");
      }
    }
    note_qemu_ended();
  }
  take_reported_state(state, log_state);
  if (is_online) tail_vm_log(vm_log_tail, true, VM_LOG_TAIL_BYTES);
  return 0;
}

// A paused guest runs at the normal priority, as under VirtualBox, so that
// its process is not starved while the client has it stopped.
int QEMU_VM::pause_vm() {
  (void)reprioritize_vm();
  return set_guest_running(false);
}

int QEMU_VM::resume_vm() {
  (void)deprioritize_vm();
  return set_guest_running(true);
}

int QEMU_VM::set_guest_running(bool running) {
  const int r = monitor_call(monitor_timeout, [&](QMP_CLIENT& m) {
    return running ? qmp::cont(m, monitor_timeout) : qmp::stop(m, monitor_timeout);
  });
  if (r == 0) {
    is_suspended = !running;
  } else {
    wrapper_log("ERROR: QEMU did not %s the guest: %s", running ? "continue" : "stop", error_text(r));
  }
  return r;
}

int QEMU_VM::power_off_vm() {
  wrapper_log("Powering off VM.");
  if (!vm_process_known()) {
    is_online = false;
    return 0;
  }
  const bool hung = qemu_unresponsive();
  if (!hung) (void)monitor_call(5, [](QMP_CLIENT& m) { return qmp::quit(m, 5); });
  int result = 0;
  if (hung || !process_.wait_for_exit(kQuitWait < stop_timeout ? kQuitWait : stop_timeout)) {
    wrapper_log("VM did not power off when requested.");
    result = process_.kill_and_wait(kKillWait) ? 0 : ERR_NOT_EXITED;
    wrapper_log(result == 0 ? "VM was successfully terminated." : "VM was NOT successfully terminated.");
  } else {
    wrapper_log("Successfully stopped VM.");
  }
  note_qemu_ended();
  is_online = false;
  is_suspended = false;
  return result;
}

// The whole guest goes into a snapshot when QEMU allows it, and the next
// start loads it. A quit's checkpoint, taken by the driver a moment before,
// is that snapshot when it holds the memory: the guest is saved once, and
// the few milliseconds it ran on since are run again after the restart.
// QEMU refuses while a 9p folder is mounted in the guest; then the disk
// alone is kept, as a checkpoint (that same one when there is one), and the
// guest boots from it.
int QEMU_VM::save_vm() {
  wrapper_log("Stopping VM.");
  if (!vm_process_known()) return 0;
  const int stopped =
      monitor_call(monitor_timeout, [this](QMP_CLIENT& m) { return qmp::stop(m, monitor_timeout); });
  std::string why = stopped ? error_text(stopped) : "";
  const CHECKPOINT_RECORD fresh = fresh_checkpoint_;
  std::string saved;
  if (fresh.memory) {
    saved = fresh.name;
  } else if (!qemu_unresponsive() && monitor_.is_open()) {
    const int r = save_memory_snapshot(monitor_, kSavedSnapshot, why, snapshot_timeout);
    note_monitor_result(r);
    if (r == 0) saved = kSavedSnapshot;
  }
  if (!saved.empty()) {
    FILE* record = open_file(vm_file(kSavedRecord).c_str(), "w");
    if (record) {
      fprintf(record, "%s\n", saved.c_str());
      fclose(record);
      wrapper_log("Saved state: the guest's memory and disks are in snapshot '%s'.", saved.c_str());
      return power_off_vm();
    }
    why = "its record cannot be written";
  }
  // A QEMU that did not answer gets no second wait for a disk snapshot.
  if (qemu_unresponsive()) {
    wrapper_log("NOTE: QEMU does not answer (%s): the VM is powered off without saving it.", why.c_str());
    return power_off_vm();
  }
  wrapper_log(
      "NOTE: QEMU cannot save the guest's memory (%s): the VM is powered off after a snapshot of its "
      "disk, and the next run boots from that disk.",
      why.c_str());
  if (fresh.name.empty()) {
    (void)take_snapshot(0);
    (void)prune_snapshots(false);
  }
  return power_off_vm();
}

void QEMU_VM::tear_down() {
  (void)power_off_vm();
  remove_vm(true);
}

// QEMU's end is logged as it is seen (refresh_state); the job's status is
// not made of it. A VM that stops early ends the job as it does under
// VirtualBox, whose VM process is no child of ours and gives no status.
int QEMU_VM::read_vm_exit_status(int& status) {
  (void)process_.wait_for_exit(0);
  status = 0;
  return 0;
}

int QEMU_VM::deprioritize_vm() { return vm_process_known() ? set_process_nice(vm_process_id, 10) : 0; }

int QEMU_VM::reprioritize_vm() { return vm_process_known() ? set_process_nice(vm_process_id, 0) : 0; }

}  // namespace qemu
