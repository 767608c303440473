/*
 * Runs one VM on a QEMU child process, from power-up until the VM ends. After the start, a single
 * loop does the work: signal handlers only set flags, and each pass acts on those flags, drains
 * QEMU's events, relays the guest's serial output into VBox.log, checks whether QEMU has exited
 * and rereads the machine file. Changes of state go to disk through store(), which merges this
 * process's knowledge into the current machine file under the state lock. Endings that record a
 * final state go through end(), which does not return. The monitor must be open before the link,
 * snapshot or run commands are used.
 */
#include "testbed/vboxmanage/qemu_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "qemu/accelerator.h"
#include "qemu/command_line.h"
#include "qemu/monitor.h"
#include "qemu/process.h"
#include "qemu/qmp_client.h"
#include "qemu/serial_relay.h"
#include "qemu/snapshots.h"
#include "support/base.h"
#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

namespace qmp = qemu::qmp;

const double kMonitorTimeout = 30;  // seconds for QEMU to answer a command
const double kSaveTimeout = 120;  // seconds for QEMU to write its state

// Handlers do nothing but set these, since little else may be done in a signal handler. The loop
// in run() resets the save and continue flags; the power-off flag stays set, so later code can
// still tell that a power off was asked for.
volatile sig_atomic_t g_power_off = 0;
volatile sig_atomic_t g_save = 0;
volatile sig_atomic_t g_continue = 0;

void on_power_off(int) { g_power_off = 1; }
void on_save(int) { g_save = 1; }
void on_continue(int) { g_continue = 1; }

std::string folder_file(const MACHINE& m, const std::string& name) { return qemu_folder(m) + "/" + name; }

// The CPU cap's group is this prefix and QEMU's process id.
const char kCpuGroupPrefix[] = "/sys/fs/cgroup/standin-qemu-";
// Seconds QEMU has to end after it is told to quit before it is killed.
const double kQuitWait = 10;
// The most of QEMU's own messages copied into VBox.log.
const unsigned kQemuLogBytes = 65536;

// Holds the caller's MACHINE by reference, and both store() and reload_settings() replace it with
// a copy freshly read from disk. Values that exist only in memory must therefore be carried over
// by hand, as both do with `started`.
class QEMU_VM_PROCESS {
 public:
  QEMU_VM_PROCESS(const std::string& home, MACHINE& machine, const FAULTS& faults, int report_fd)
      : home_(home),
        machine_(machine),
        faults_(faults),
        report_fd_(report_fd),
        serial_(folder_file(machine, "serial.txt")) {}
  int run();

 private:
  void log(const std::string& text) { vm_log_line(machine_, text); }
  void log_qemu_messages();
  int start_qemu(std::string& note);
  int bring_up(std::string& note);
  bool store(const std::string& state, bool process_ends);
  void relay_serial();
  void read_events();
  void reload_settings();
  void apply_link();
  void apply_cap();
  void save();
  void continue_saved();
  [[noreturn]] void end(const std::string& state);
  [[noreturn]] void power_off();

  std::string home_;
  MACHINE& machine_;
  FAULTS faults_;
  int report_fd_;
  qemu::QEMU_PROCESS qemu_;
  std::string command_line_, accel_;
  qemu::QMP_CLIENT monitor_;
  qemu::SERIAL_RELAY serial_;
  bool guest_shutdown_ = false;
  bool saved_in_process_ = false;
  bool cable_ = true;
  long cap_ = 100;
  double last_reload_ = 0;
};

// Returns ERR_EXEC when no QEMU program is found, which run() reports as VERR_NOT_SUPPORTED; other
// failures become VERR_GENERAL_FAILURE. The disks are prepared before the command line is built
// and QEMU is launched.
int QEMU_VM_PROCESS::start_qemu(std::string& note) {
  std::string qemu = qemu::qemu_program();
  if (qemu.empty()) {
    note = "qemu-system-x86_64 is not installed: a VM booting a disk image cannot run";
    return ERR_EXEC;
  }
  make_dirs(qemu_folder(machine_));
  if (int r = prepare_disks(machine_, note)) return r;
  std::string accel =
      qemu::probe_accelerator(qemu, home_ + "/standin-qemu-accel.txt", home_ + "/standin-qemu-probe");
  std::vector<std::string> argv = qemu::qemu_arguments(qemu_description(machine_, qemu, accel));
  // Output left from an earlier run would otherwise be relayed into this run's log.
  unlink(folder_file(machine_, "serial.txt").c_str());
  std::string folder = qemu_folder(machine_);
  qemu::QEMU_START how;
  how.folder = folder;
  // QEMU must not outlive the process that watches it, even a killed one.
  how.dies_with_parent = true;
  if (int r = qemu_.start(argv, how)) {
    note = "QEMU cannot be started: " + std::string(strerror(errno));
    return r;
  }
  command_line_ = qemu;
  // Starts at 1 because the program's path is already in place of argv[0].
  for (size_t i = 1; i < argv.size(); ++i) command_line_ += " " + quote_arg(argv[i]);
  accel_ = accel;
  return 0;
}

void QEMU_VM_PROCESS::log_qemu_messages() {
  for (const std::string& line : qemu::qemu_messages(folder_file(machine_, "qemu.log"), kQemuLogBytes)) {
    log("QEMU: " + line);
  }
  // Removed once copied, so a later run does not log the same messages again.
  unlink(folder_file(machine_, "qemu.log").c_str());
}

// Connects the monitor and lets the guest run. The link is set before cont, so a guest with its
// cable unplugged never sees it connected first.
int QEMU_VM_PROCESS::bring_up(std::string& note) {
  std::string folder = qemu_folder(machine_);
  if (int r = qmp::open(monitor_, folder + "/qmp-events.sock", kMonitorTimeout)) {
    note = "QEMU did not come up: " + std::string(error_text(r));
    return r;
  }
  // An unset setting reads as "", which counts as connected; only "off" unplugs the cable.
  cable_ = setting(machine_, "cableconnected1") != "off";
  if (!cable_) apply_link();
  // QEMU loaded the saved state as it started (-loadvm).
  if (!machine_.state_file.empty()) log("Console: Machine state changed to 'Restoring'");
  if (int r = qmp::cont(monitor_, kMonitorTimeout)) {
    note = "QEMU does not run the guest: " + monitor_.error_text();
    return r;
  }
  return 0;
}

// Rereads the machine file under the lock and changes only what this process owns, so settings
// other commands wrote since the last reload survive. `process_ends` tells whether the process ids
// are to be cleared: "saved" comes with true when the state is in a snapshot, and with false when
// the stopped QEMU still holds it. Returns false when the file cannot be read or written.
bool QEMU_VM_PROCESS::store(const std::string& state, bool process_ends) {
  STATE_LOCK lock(home_);
  lock.acquire();
  MACHINE fresh;
  if (!load_machine(machine_.file, fresh)) return false;
  set_state(home_, fresh, state);
  fresh.backend = "qemu";
  if (state == "running" && !process_ends) {
    fresh.pid = getpid();
    fresh.pid_start = process_start_ticks(fresh.pid);
    fresh.qemu_pid = qemu_.id().pid;
    fresh.qemu_pid_start = qemu_.id().start;
    fresh.started = machine_.started;
    fresh.saved_after_snapshot.clear();
  }
  if (state == "saved") fresh.saved_after_snapshot = fresh.fresh_snapshot;
  if (process_ends) {
    fresh.pid = 0;
    fresh.pid_start = 0;
    fresh.qemu_pid = 0;
    fresh.qemu_pid_start = 0;
    // A saved VM keeps this mark because its guest will go on from where it was; after any other
    // ending it is dropped.
    if (state != "saved") fresh.fresh_snapshot.clear();
  }
  // This process's value wins over the file's, so callers set or clear machine_.state_file before
  // they call store().
  fresh.state_file = machine_.state_file;
  fresh.load_snapshot.clear();
  bool saved = save_machine(fresh);
  fresh.started = machine_.started;
  machine_ = fresh;
  return saved;
}

void QEMU_VM_PROCESS::relay_serial() {
  serial_.relay([this](const std::string& line) { log(guest_log_prefix(faults_) + line); });
}

// A timeout of 0 takes only what has already arrived and never blocks the loop. If several
// shutdown events come, the last one decides whether the guest asked for it.
void QEMU_VM_PROCESS::read_events() {
  qmp::EVENT event;
  while (qmp::next_event(monitor_, event, 0) == 0) {
    if (event.kind == qmp::EVENT_KIND::SHUTDOWN) guest_shutdown_ = event.guest;
  }
}

void QEMU_VM_PROCESS::apply_link() {
  // Without a network card, or with an unattached one, no link is touched.
  if (setting(machine_, "nic1") == "none" || setting(machine_, "nic1") == "null") return;
  if (qmp::set_link(monitor_, "nic0", cable_, kMonitorTimeout) != 0) {
    log("QEMU: the link state cannot be set: " + monitor_.error_text());
  } else {
    log(std::string("Console: network cable ") + (cable_ ? "connected" : "disconnected"));
  }
}

void QEMU_VM_PROCESS::apply_cap() {
  std::string why = qemu_.cap_cpu(cap_, kCpuGroupPrefix);
  if (why.empty()) {
    log("CPU execution cap " + std::to_string(cap_) + "% set as cpu.max of " + qemu_.cpu_group());
  } else {
    log("CPU execution cap " + std::to_string(cap_) + "% recorded, not enforced: " + why);
  }
}

void QEMU_VM_PROCESS::reload_settings() {
  if (!file_exists(machine_.file)) {
    // Unregistered and deleted under the running VM: nobody is left to stop it.
    (void)qemu_.kill_and_wait(qemu::kKillWait);
    // Leaves without end(), since there is no machine file left to store a state in.
    qemu_.release_cpu_cap();
    exit(0);
  }
  MACHINE fresh;
  // A file that cannot be read leaves the present settings in force until the next reload.
  if (!load_machine(machine_.file, fresh)) return;
  bool cable = setting(fresh, "cableconnected1") != "off";
  long cap = 100;
  parse_long(setting(fresh, "cpuexecutioncap"), cap);
  double started = machine_.started;
  machine_ = fresh;
  machine_.started = started;
  // Compared with the value last applied, so QEMU is only asked when the setting really changed.
  if (cable != cable_) {
    cable_ = cable;
    apply_link();
  }
  if (cap != cap_) {
    cap_ = cap;
    apply_cap();
  }
}

// The last serial output and QEMU's own messages are logged before the state change, which keeps
// VBox.log in order. The state is stored before its log line, so whoever sees that line finds the
// machine file already updated.
void QEMU_VM_PROCESS::end(const std::string& state) {
  serial_.finish([this](const std::string& line) { log(guest_log_prefix(faults_) + line); });
  log_qemu_messages();
  qemu_.release_cpu_cap();
  store(state, true);
  log("Console: Machine state changed to '" +
      std::string(state == "saved"     ? "Saved"
                  : state == "aborted" ? "Aborted"
                                       : "PoweredOff") +
      "'");
  exit(0);
}

void QEMU_VM_PROCESS::power_off() {
  (void)qmp::quit(monitor_, 5);
  // The result of quit is ignored because this wait decides: a QEMU still there after kQuitWait
  // seconds is killed.
  if (!qemu_.wait_for_exit(kQuitWait)) (void)qemu_.kill_and_wait(qemu::kKillWait);
  machine_.state_file.clear();
  end("poweroff");
}

// The guest goes into a snapshot of its disks with its memory, as the
// product saves a guest, and the next start loads it. Where QEMU cannot
// save the memory (a 9p folder mounted, a floppy drive), the stopped QEMU
// process is the saved state: VirtualBox saves any running VM, and a
// guest booted again would lose what it did since its last snapshot.
void QEMU_VM_PROCESS::save() {
  (void)qmp::stop(monitor_, kMonitorTimeout);
  std::string why;
  if (qemu::save_memory_snapshot(monitor_, QEMU_SAVED_STATE, why, kSaveTimeout) == 0) {
    log(std::string("Saved state: the guest's state was written to snapshot '") + QEMU_SAVED_STATE +
        "' of its disks");
    (void)qmp::quit(monitor_, 5);
    // Its state is written: a QEMU slow to end is waited for, never killed.
    while (!qemu_.wait_for_exit(kQuitWait)) continue;
    // Must be set before end(), whose store() writes it to the machine file for the next start to
    // load.
    machine_.state_file = QEMU_SAVED_STATE;
    end("saved");
  }
  log("Saved state: QEMU cannot save the guest's memory (" + why + "); the stopped QEMU process holds it");
  // From here the process stays in its loop with QEMU stopped, and store() keeps both process ids
  // in the file.
  saved_in_process_ = true;
  store("saved", false);
  log("Console: Machine state changed to 'Saved'");
}

void QEMU_VM_PROCESS::continue_saved() {
  // A continue signal for a VM that is not saved in its process is ignored.
  if (!saved_in_process_) return;
  saved_in_process_ = false;
  // As for any start, a fresh VBox.log: its reader sees this run's lines
  // only. Its stamps go on from the same VM process's start.
  rotate_vm_logs(machine_);
  write_vm_log_header(machine_, faults_, qemu_.id().pid);
  log("QEMU: the saved VM process continues");
  log("Console: Machine state changed to 'Restoring'");
  (void)qmp::cont(monitor_, kMonitorTimeout);
  store("running", false);
  log("Console: Machine state changed to 'Running'");
}

int QEMU_VM_PROCESS::run() {
  rotate_vm_logs(machine_);
  std::string note;
  int r = start_qemu(note);
  // Written only after the start because the header names QEMU's process id; when the start
  // failed, this process's own id stands in.
  write_vm_log_header(machine_, faults_, r == 0 ? qemu_.id().pid : getpid());
  if (r == 0) {
    log("QEMU: " + command_line_);
    log("QEMU: accelerator " + accel_ + (accel_ == "tcg" ? " (software emulation)" : ""));
  }
  if (r == ERR_EXEC) return fail_power_up(home_, machine_, "VERR_NOT_SUPPORTED", report_fd_, note);
  if (r == 0) r = bring_up(note);
  if (r != 0) {
    // A positive id means QEMU was launched and bring_up() failed, so there is a child to end and
    // its messages may tell why.
    if (qemu_.id().pid > 0) {
      (void)qemu_.kill_and_wait(qemu::kKillWait);
      log_qemu_messages();
    }
    return fail_power_up(home_, machine_, "VERR_GENERAL_FAILURE", report_fd_, note);
  }
  // As VirtualBox drops its saved state once the VM runs again.
  if (!machine_.state_file.empty()) {
    std::string why;
    if (qemu::delete_memory_snapshot(monitor_, machine_.state_file, why, kSaveTimeout) != 0) {
      log("QEMU: the saved state's snapshot is left in the disks: " + why);
    }
    machine_.state_file.clear();
  }
  if (!store("running", false)) {
    report_power_up(report_fd_, "FAIL VERR_INVALID_STATE");
    (void)qemu_.kill_and_wait(qemu::kKillWait);
    return 1;
  }
  log("Console: Machine state changed to 'Running'");
  report_power_up(report_fd_, "OK");
  // The descriptor is closed by the report, so it must not be used again.
  report_fd_ = -1;
  cap_ = 100;
  long cap = 100;
  // A cap of 100 is no limit, so nothing is set up for it: 50 is applied here, 100 is not. Raising
  // 50 to 100 later does reach apply_cap() through reload_settings().
  if (parse_long(setting(machine_, "cpuexecutioncap"), cap) && cap < 100) {
    cap_ = cap;
    apply_cap();
  }
  while (true) {
    if (g_power_off) power_off();
    if (g_save) {
      // Cleared before the work, so a signal arriving during save() is kept for the next pass.
      g_save = 0;
      save();
    }
    if (g_continue) {
      g_continue = 0;
      continue_saved();
    }
    struct pollfd p = {monitor_.fd(), POLLIN, 0};
    // Wakes early for a monitor event, else after 100 ms. That bounds the delay of serial output,
    // and of a signal that lands just after the flags were checked.
    poll(&p, 1, 100);
    read_events();
    relay_serial();
    if (qemu_.wait_for_exit(0)) {
      // QEMU's exit can coincide with a power-off request that this pass has not yet acted on; it
      // then counts as a power off, not as an abort.
      if (g_power_off) end("poweroff");
      read_events();  // QEMU's last words: a guest's shutdown comes just before its exit
      if (guest_shutdown_) {
        log(guest_log_prefix(faults_) + "the guest powered the machine off");
      } else {
        log("QEMU: the QEMU process ended unexpectedly");
      }
      end(guest_shutdown_ ? "poweroff" : "aborted");
    }
    // With idle passes of about 0.1 s, the file is reread on roughly every third one.
    if (monotonic_clock() - last_reload_ >= 0.25) {
      reload_settings();
      last_reload_ = monotonic_clock();
    }
  }
}

}  // namespace

int run_qemu_vm(const std::string& home, MACHINE& machine, const FAULTS& faults, int report_fd) {
  // Installed before QEMU starts, so a signal during power-up does not kill the process: a SIGTERM
  // then sets its flag and is obeyed on the loop's first pass.
  signal(SIGTERM, on_power_off);
  signal(SIGUSR1, on_save);
  signal(SIGUSR2, on_continue);
  QEMU_VM_PROCESS vm(home, machine, faults, report_fd);
  return vm.run();
}

}  // namespace vbsim
