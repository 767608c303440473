/*
 * Runs one simulated virtual machine as a process of its own, from the spawn that starts it to the
 * exit that stores its final state. spawn_vm_process re-executes the program with a report pipe;
 * in the child, run_vm_process sets up signals, loads the machine file and hands over to
 * run_qemu_vm or to a GUEST, whose run() loop plays the scenario in short slices. The starter
 * learns the outcome from one line on the pipe, through read_vm_report. Other processes use the
 * machine file too, so a change of state re-reads it under STATE_LOCK, alters the fresh copy and
 * saves that. Signal handlers only set flags, which the loop polls.
 */
#include "testbed/vboxmanage/vm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/base.h"
#include "support/spawn.h"
#include "testbed/vboxmanage/faults.h"
#include "testbed/vboxmanage/qemu_vm.h"
#include "testbed/vboxmanage/scenario.h"
#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// volatile sig_atomic_t is what a signal handler may portably write. If both flags are set, power
// off wins, because run() tests it first.
volatile sig_atomic_t g_power_off_requested = 0;
volatile sig_atomic_t g_save_requested = 0;

void on_power_off(int) { g_power_off_requested = 1; }
void on_save(int) { g_save_requested = 1; }

// Also polled inside the busy loops, so a signal cuts a slice short instead of waiting for its
// end.
bool stop_requested() { return g_power_off_requested || g_save_requested; }

// Bounds how long run() goes without looking at the stop flags, the settings and the live file: a
// "run" step of 1 s takes 50 slices.
const double kSlice = 0.02;  // seconds of guest work between checks

std::string host_release() {
  struct utsname names;
  return uname(&names) == 0 ? names.release : "unknown";
}

std::string self_executable() {
  char path[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "VBoxManage";
  path[n] = '\0';
  return path;
}

// Appends `bytes` (rounded up to whole lines) of filler lines to the log,
// written a megabyte at a time so the VM process stays small however much it
// writes.
void fill_log(const std::string& log, long long bytes, double started) {
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Built once, so all filler lines carry the same time stamp and have the same length, which the
  // rounding below relies on.
  const std::string line = log_stamp(wall_now() - started) + " Filler: " + std::string(80, '.') + "\n";
  std::string piece;
  // Whole lines only, just under 1 MiB: with a 15-character stamp a line has 105 bytes, so the
  // piece holds 9986 of them.
  for (size_t i = 0; i < (1u << 20) / line.size(); ++i) piece += line;
  for (long long written = 0; written < bytes;) {
    // Rounds what is left up to whole lines, at most one piece. With 105-byte lines, 200 bytes
    // left give (200 + 104) / 105 = 2 lines, so 210 bytes are written.
    const size_t want = static_cast<size_t>(
        std::min<long long>(static_cast<long long>(piece.size()),
                            (bytes - written + static_cast<long long>(line.size()) - 1) /
                                static_cast<long long>(line.size()) * static_cast<long long>(line.size())));
    // A failed or short write, as on a full disk, ends the filling quietly; the VM still starts.
    if (write(fd, piece.data(), want) != static_cast<ssize_t>(want)) break;
    written += static_cast<long long>(want);
  }
  close(fd);
}

void report(int fd, const std::string& message) { report_power_up(fd, message); }

// One simulated guest and the VM process around it.
class GUEST {
 public:
  GUEST(const std::string& home, const MACHINE& machine, const FAULTS& faults, int report_fd)
      : home_(home), machine_(machine), faults_(faults), report_fd_(report_fd) {}
  int run();

 private:
  void log(const std::string& text) { vm_log_line(machine_, text); }
  void load_scenario();
  bool mark_running();
  void reload_settings();
  void write_live();
  void step_once();
  void run_step(const STEP& step);
  void file_step(const STEP& step);
  void burn(double seconds, double share);
  double burn_cpu(double seconds);
  void log_fault_texts();
  void advance();
  // Stores a new state in the machine file under the lock; `progress` is
  // kept there for a saved VM, and the process id is cleared when it ends.
  void store_state(const std::string& state, bool process_ends);
  [[noreturn]] void finish(const std::string& state);
  [[noreturn]] void crash();
  void guru();
  std::string shared_path() const;
  std::string guest_log_prefix() const { return vbsim::guest_log_prefix(faults_); }

  std::string home_;
  MACHINE machine_;
  FAULTS faults_;
  // Set to -1 once the report is sent, since report_power_up closes the descriptor.
  int report_fd_;
  SCENARIO scenario_;
  GUEST_PROGRESS progress_;
  // Counted from the start of this process; they are not part of progress_, which is what a saved
  // VM gets back.
  double received_ = 0, sent_ = 0;
  // Execution cap as a fraction of one CPU: a setting of 50 becomes 0.5.
  double cap_ = 1;
  bool cable_ = true;
  bool nic_ = true;
  // Runs parallel to fault_text_done_: entry i there tells whether rule i has been logged.
  std::vector<FAULT_RULE> fault_texts_;
  std::vector<bool> fault_text_done_;
  double last_reload_ = 0, last_live_ = 0;
  // Set by guru(). The process lives on and still answers signals, but no further step is run.
  bool frozen_ = false;
};

// The first medium in boot order that holds a scenario.
void GUEST::load_scenario() {
  for (int slot = 1; slot <= 4; ++slot) {
    // A missing key yields an empty string here, which maps to no device type, so the slot is
    // skipped.
    std::string device = machine_.settings["boot" + std::to_string(slot)];
    std::string type = device == "disk"     ? "hdd"
                       : device == "dvd"    ? "dvddrive"
                       : device == "floppy" ? "fdd"
                                            : "";
    if (type.empty()) continue;
    for (const auto& a : machine_.attachments) {
      std::string text;
      // The tests run left to right: a file is read only for a matching, non-empty attachment, and
      // one that is unreadable or holds no scenario lets the search go on to the next.
      if (a.type != type || a.path.empty() || !read_text_file(a.path, text) || !is_scenario(text)) {
        continue;
      }
      scenario_ = parse_scenario(text);
      log(guest_log_prefix() + "booting scenario from '" + a.path + "'");
      return;
    }
  }
  log(guest_log_prefix() + "no scenario on any boot medium; the guest idles");
}

// Moves the VM from "starting" to "running". The state is checked again under the lock, so a VM
// whose state changed in the meantime is not revived; run() then reports a failure.
bool GUEST::mark_running() {
  STATE_LOCK lock(home_);
  lock.acquire();
  MACHINE fresh;
  if (!load_machine(machine_.file, fresh) || fresh.state != "starting") return false;
  // Progress left in the file by an earlier save is taken up here, so the guest goes on in the
  // middle of its scenario.
  progress_ = fresh.progress;
  set_state(home_, fresh, "running");
  fresh.pid = getpid();
  // A process id can be reused after its process ends; the start time beside it tells the two
  // apart.
  fresh.pid_start = process_start_ticks(fresh.pid);
  // Log stamps count from this process's own start time, so it must survive the replacement of
  // machine_.
  fresh.started = machine_.started;
  bool saved = save_machine(fresh);
  machine_ = fresh;
  return saved;
}

void GUEST::reload_settings() {
  // A VM whose folder was removed under it (a test's scratch folder, say)
  // has nobody left to stop it: it ends itself.
  if (!file_exists(machine_.file)) exit(0);
  MACHINE fresh;
  // When the file can't be loaded, the previous settings stay in force until the next reload.
  if (!load_machine(machine_.file, fresh)) return;
  fresh.started = machine_.started;
  machine_ = fresh;
  long cap = 100;
  parse_long(machine_.settings["cpuexecutioncap"], cap);
  cap_ = static_cast<double>(cap) / 100.0;
  // Only "on" counts as connected; an unset key reads as an unplugged cable.
  cable_ = machine_.settings["cableconnected1"] == "on";
  nic_ = machine_.settings["nic1"] != "none" && machine_.settings["nic1"] != "null";
}

void GUEST::write_live() {
  char buf[256];
  // read_live_status parses these key names, so both must change together.
  snprintf(buf, sizeof buf, "step %d\noffset %.6f\nseconds %.6f\nreceived %.0f\nsent %.0f\n", progress_.step,
           progress_.offset, progress_.seconds, received_, sent_);
  write_file_atomic(live_file_path(machine_), buf);
  // Also reached through advance(), so finishing a step postpones the next periodic write.
  last_live_ = monotonic_clock();
}

std::string GUEST::shared_path() const {
  for (const auto& f : machine_.folders) {
    if (f.name == "shared") return f.host_path;
  }
  return "";
}

// Carries out a step that writes into the shared folder. Failures are only logged: run_step still
// advances, so the scenario goes on without the file.
void GUEST::file_step(const STEP& step) {
  std::string folder = shared_path();
  if (folder.empty()) {
    log(guest_log_prefix() + "no shared folder 'shared'; cannot write " + step.file);
    return;
  }
  bool append = false;
  // append is filled in by the call and decides below between adding to the file and truncating
  // it.
  std::string text = file_step_text(step, append);
  std::string path = folder + "/" + step.file;
  // The guest reaches only the shared folder: no links are followed.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) {
    log(guest_log_prefix() + "cannot write " + step.file);
    return;
  }
  ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) log(guest_log_prefix() + "short write to " + step.file);
}

// Uses `share` of one CPU (capped by the execution cap) for `seconds`.
void GUEST::burn(double seconds, double share) {
  double start = monotonic_clock();
  // Spins first, then sleeps out the rest. For 0.02 s with share 0.5 and a cap of 0.25, it spins
  // 0.005 s and sleeps 0.015 s.
  double busy_until = start + seconds * std::min(share, cap_);
  // volatile keeps the compiler from dropping a loop whose result is not used.
  volatile unsigned long spin = 0;
  while (monotonic_clock() < busy_until && !stop_requested()) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
  }
  double left = start + seconds - monotonic_clock();
  if (left > 0 && !stop_requested()) sleep_for(left);
}

// Spins until this process has used `seconds` more CPU time, however long a
// busy machine makes that take; returns the CPU time used.
double GUEST::burn_cpu(double seconds) {
  double start = process_cpu_now();
  volatile unsigned long spin = 0;
  // The clock is read once per 10000 turns, so the result can slightly exceed the request; after a
  // stop request it can be lower. The caller therefore adds the returned value, not the requested
  // one.
  while (process_cpu_now() - start < seconds && !stop_requested()) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
  }
  return process_cpu_now() - start;
}

void GUEST::log_fault_texts() {
  for (size_t i = 0; i < fault_texts_.size(); ++i) {
    // Due times are compared with progress_.seconds, which grows only in "run" steps; time spent
    // in "burn", "hang" or "wait" steps does not bring a text nearer.
    if (fault_text_done_[i] || fault_texts_[i].at > progress_.seconds) continue;
    fault_text_done_[i] = true;
    log(fault_texts_[i].text);
  }
}

void GUEST::store_state(const std::string& state, bool process_ends) {
  STATE_LOCK lock(home_);
  lock.acquire();
  // Loads the file anew instead of saving machine_, which may be up to a reload interval old and
  // would undo settings changed since.
  MACHINE fresh;
  if (!load_machine(machine_.file, fresh)) return;
  set_state(home_, fresh, state);
  if (process_ends) {
    // Only a saved VM keeps its place in the scenario; after any other end the next start begins
    // at step 0.
    fresh.progress = state == "saved" ? progress_ : GUEST_PROGRESS();
    fresh.pid = 0;
    fresh.pid_start = 0;
  }
  save_machine(fresh);
}

// Stores the state, logs it and exits, so nothing after a call to it runs. "saved" is logged as
// Saved, any other state as PoweredOff.
void GUEST::finish(const std::string& state) {
  store_state(state, true);
  log(std::string("Console: Machine state changed to '") + (state == "saved" ? "Saved" : "PoweredOff") + "'");
  exit(0);
}

void GUEST::crash() {
  log("Console: VM process terminated abnormally");
  // Has to come before the kill: SIGKILL can't be caught, so nothing could be stored afterwards.
  store_state("aborted", true);
  kill(getpid(), SIGKILL);
  // Keeps the promise of [[noreturn]]; 137 is the shell's status for a process killed by signal 9
  // (128 + 9).
  _exit(137);
}

void GUEST::guru() {
  log("!!! Guru Meditation: the guest triggered a fatal error (simulated)");
  // Passing false keeps the process id in the file, since this process stays alive until it is
  // told to stop.
  store_state("gurumeditation", false);
  frozen_ = true;
}

void GUEST::advance() {
  progress_.step++;
  progress_.offset = 0;
  // Published at once, so a finished step shows without waiting for the periodic write.
  write_live();
}

// Does one slice of a timed step or the whole of an instant one. Timed steps return early and
// advance only when their time is used up; instant ones fall through to the advance() at the end.
void GUEST::run_step(const STEP& step) {
  if (step.kind == "run") {
    // The last slice is shortened to fit: a step of 0.05 s runs as 0.02, 0.02 and 0.01. A step of
    // zero length skips the slice and advances at once.
    double slice = std::min(kSlice, step.seconds - progress_.offset);
    if (slice > 0) {
      burn(slice, step.share);
      if (stop_requested()) return;  // an interrupted slice does not count
      progress_.offset += slice;
      progress_.seconds += slice;
    }
    // The tolerance absorbs rounding in the summed slices, which could otherwise leave a tiny
    // remainder and cost another round.
    if (progress_.offset >= step.seconds - 1e-9) advance();
    return;
  }
  if (step.kind == "burn") {
    // Measured in CPU time, so on a busy machine the step lasts longer by the clock.
    // progress_.seconds is left alone.
    progress_.offset += burn_cpu(std::min(kSlice, step.seconds - progress_.offset));
    if (progress_.offset >= step.seconds - 1e-9) advance();
    return;
  }
  if (step.kind == "hang") {
    // Never advances: the guest stays on this step, using CPU, until a signal ends the VM.
    burn(kSlice, step.share);
    return;
  }
  if (step.kind == "wait") {
    // Stands still, making no progress, until something outside the guest
    // (a test) creates the file.
    std::string folder = shared_path();
    // Without a shared folder the condition can't be met, so the guest keeps waiting; a folder
    // added later is noticed after a settings reload.
    if (!folder.empty() && file_exists(folder + "/" + step.file)) {
      advance();
    } else {
      sleep_for(kSlice);
    }
    return;
  }
  if (step.kind == "log") {
    log(guest_log_prefix() + step.text);
  } else if (step.kind == "vmlog") {
    log(step.text);
  } else if (step.kind == "network") {
    // With no cable or network card the traffic is not counted, but the step is still done.
    if (cable_ && nic_) {
      received_ += step.received;
      sent_ += step.sent;
    }
  } else if (step.kind == "crash") {
    crash();
  } else if (step.kind == "guru") {
    guru();
  } else if (step.kind == "poweroff") {
    log(guest_log_prefix() + "the guest powers the machine off");
    finish("poweroff");
  } else
    file_step(step);
  advance();
}

void GUEST::step_once() {
  size_t step = static_cast<size_t>(progress_.step);
  // Covers a frozen guest, a finished scenario and a VM without one. The sleep keeps run() from
  // spinning while it still polls for signals.
  if (frozen_ || step >= scenario_.steps.size()) {
    sleep_for(kSlice);  // idle guest
    return;
  }
  run_step(scenario_.steps[step]);
}

int GUEST::run() {
  // Rotation comes first, so that the header opens a new log and the earlier one is kept.
  rotate_vm_logs(machine_);
  write_vm_log_header(machine_, faults_, getpid());
  if (faults_.vm_log_fill > 0) fill_log(vm_log_path(machine_), faults_.vm_log_fill, machine_.started);
  if (faults_.vboxdrv_missing)
    return fail_power_up(home_, machine_, "VERR_VM_DRIVER_NOT_INSTALLED", report_fd_);
  if (!faults_.powerup_fail.empty()) return fail_power_up(home_, machine_, faults_.powerup_fail, report_fd_);
  fault_texts_ = vm_log_rules(faults_);
  fault_text_done_.assign(fault_texts_.size(), false);
  load_scenario();
  if (!mark_running()) {
    report(report_fd_, "FAIL VERR_INVALID_STATE");
    return 1;
  }
  // Cap, cable and network card must be known before the first step; until here they hold their
  // defaults.
  reload_settings();
  log("Console: Machine state changed to 'Running'");
  write_live();
  // Sent only after "running" is saved and the live file written, so a starter that reads "OK" can
  // rely on finding both.
  report(report_fd_, "OK");
  report_fd_ = -1;
  // A scenario that doesn't parse stops the guest, not the start: "OK" has already gone out, and
  // the VM then shows as "gurumeditation".
  if (!scenario_.error.empty()) {
    log(guest_log_prefix() + scenario_.error);
    guru();
  }
  while (true) {
    if (g_power_off_requested) finish("poweroff");
    if (g_save_requested) finish("saved");
    double now = monotonic_clock();
    if (now - last_reload_ >= 0.25) {
      // Remembered across the reload so that only a change of the cable is logged.
      bool cable = cable_;
      reload_settings();
      if (cable != cable_)
        log(std::string("Console: network cable ") + (cable_ ? "connected" : "disconnected"));
      last_reload_ = now;
    }
    log_fault_texts();
    step_once();
    if (monotonic_clock() - last_live_ >= 0.1) write_live();
  }
}

}  // namespace

std::string setting(const MACHINE& machine, const std::string& key) {
  // find() rather than operator[], which would insert missing keys and can't be used on a const
  // machine.
  auto it = machine.settings.find(key);
  return it == machine.settings.end() ? std::string() : it->second;
}

// VirtualBox 5 and later write guest lines through the VMM device.
std::string guest_log_prefix(const FAULTS& faults) {
  int major = 0, minor = 0, release = 0;
  version_numbers(faults.version, major, minor, release);
  return major >= 5 ? "VMMDev: Guest Log: " : "Guest Log: ";
}

void rotate_vm_logs(const MACHINE& machine) {
  std::string log = vm_log_path(machine);
  // Goes from the oldest down: .2 becomes .3, replacing it, before .1 becomes .2. The other order
  // would overwrite a log not yet moved. Renames of logs that don't exist fail without effect.
  for (int i = 2; i >= 1; --i) {
    rename((log + "." + std::to_string(i)).c_str(), (log + "." + std::to_string(i + 1)).c_str());
  }
  rename(log.c_str(), (log + ".1").c_str());
  make_dirs(machine_folder(machine) + "/Logs");
}

void report_power_up(int fd, const std::string& message) {
  if (fd < 0) return;
  std::string line = message + "\n";
  // The reader may have given up already. run_vm_process ignores SIGPIPE, so the write then merely
  // fails and the VM carries on.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void write_vm_log_header(const MACHINE& machine, const FAULTS& faults, long process_id) {
  auto log = [&machine](const std::string& text) { vm_log_line(machine, text); };
  log("VirtualBox VM " + spaced_version(faults.version) + " linux.amd64 (stand-in) release log");
  log("Log opened " + iso_time(wall_now()));
  log("Build Type: release");
  log("OS Product: Linux");
  log("OS Release: " + host_release());
  log("Executable: " + self_executable());
  // A non-zero value in the faults replaces the real process id in the log.
  log("Process ID: " + std::to_string(faults.vm_log_process_id ? faults.vm_log_process_id : process_id));
  log("Package type: LINUX_64BITS_GENERIC (stand-in)");
  log("Installed Extension Packs:");
  if (faults.no_extpack) {
    log("  None installed!");
  } else {
    log("  Oracle VM VirtualBox Extension Pack (Version: " + spaced_version(faults.version) +
        "; VRDE Module: VBoxVRDP)");
  }
  log("Machine name: '" + machine.name + "' UUID: {" + machine.uuid + "} OS type: '" + machine.ostype + "'");
  log("RAM size: " + setting(machine, "memory") + " MB, CPU count: " + setting(machine, "cpus") +
      ", CPU execution cap: " + setting(machine, "cpuexecutioncap") + "%");
  for (const auto& rule : machine.port_rules) log("NAT: port forwarding rule '" + rule + "'");
  if (setting(machine, "vrde") == "on") {
    if (faults.no_extpack) {
      log("VRDE: VirtualBox Remote Desktop Extension is not available.");
    } else {
      log("VRDE: server listening on port " + setting(machine, "vrdeport") + " (simulated)");
    }
  }
  log("Console: Machine state changed to 'Starting'");
  // Non-zero progress exists at this point only for a saved VM, because store_state clears it for
  // the other ways to end.
  if (machine.progress.step > 0 || machine.progress.offset > 0) {
    log("Console: Machine state changed to 'Restoring'");
  }
}

int fail_power_up(const std::string& home, const MACHINE& machine, const std::string& status, int report_fd,
                  const std::string& reason) {
  auto log = [&machine](const std::string& text) { vm_log_line(machine, text); };
  if (!reason.empty()) log("Console: " + reason);
  log("Console: The virtual machine failed to power up (" + status + ")");
  log("Console: Machine state changed to 'PoweredOff'");
  log("Power up failed (vrc=" + status + ", rc=E_FAIL (0X80004005))");
  {
    // The inner block releases the lock before the report goes out, so a starter that reads "FAIL"
    // finds "poweroff" stored and the lock free.
    STATE_LOCK lock(home);
    lock.acquire();
    MACHINE fresh;
    if (load_machine(machine.file, fresh)) {
      set_state(home, fresh, "poweroff");
      fresh.pid = 0;
      fresh.pid_start = 0;
      save_machine(fresh);
    }
  }
  report_power_up(report_fd, "FAIL " + status + (reason.empty() ? "" : " " + reason));
  return 1;
}

std::string spaced_version(const std::string& version) {
  size_t r = version.rfind('r');
  // Splits only at an r with something before it and nothing but digits after it; "7.0.14",
  // "r161095" and "7.0.14r" come back unchanged.
  if (r == std::string::npos || r == 0 || r + 1 >= version.size() ||
      version.find_first_not_of("0123456789", r + 1) != std::string::npos) {
    return version;
  }
  return version.substr(0, r) + " " + version.substr(r);
}

void vm_log_line(const MACHINE& machine, const std::string& text) {
  append_line(vm_log_path(machine), log_stamp(wall_now() - machine.started) + " " + text);
}

// Returns false only when the file can't be read. Keys it doesn't know are skipped, and fields
// without a line keep the value the caller passed in.
bool read_live_status(const MACHINE& machine, LIVE_STATUS& status) {
  std::string text;
  if (!read_text_file(live_file_path(machine), text)) return false;
  std::istringstream lines(text);
  std::string key;
  double value = 0;
  while (lines >> key >> value) {
    if (key == "step") {
      status.progress.step = static_cast<int>(value);
    } else if (key == "offset") {
      status.progress.offset = value;
    } else if (key == "seconds") {
      status.progress.seconds = value;
    } else if (key == "received") {
      status.received = value;
    } else if (key == "sent") {
      status.sent = value;
    }
  }
  return true;
}

long spawn_vm_process(const std::string& machine_file, int& report_fd) {
  int fds[2];
  // Stays -1 on each failure path, so the caller has a descriptor to close only after success.
  report_fd = -1;
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // A session of its own: the VM outlives the command that started it.
  // Nothing of the caller's stays open in the VM process but the report
  // pipe, which it finds as descriptor 3.
  char name[] = "VBoxManage";
  char flag[] = "--standin-vm-process";
  char fd_text[] = "3";
  // The machine file and the descriptor number follow the flag in the order run_vm_process expects
  // them as argv[0] and argv[1].
  char* const argv[] = {name, flag, const_cast<char*>(machine_file.c_str()), fd_text, nullptr};
  SPAWN_REQUEST request;
  request.program = "/proc/self/exe";
  request.argv = argv;
  request.grouping = SPAWN_REQUEST::OWN_SESSION;
  for (SPAWN_STREAM& stream : request.streams) stream = {-1, "/dev/null", O_RDWR};
  request.pass_fd = fds[1];
  request.close_others = true;
  pid_t pid = -1;
  int rc = spawn_process(request, pid);
  // The parent has to drop its copy of the write end; otherwise read_vm_report would see no end of
  // file when the VM process dies without reporting.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  // The read end now belongs to the caller; read_vm_report closes it.
  report_fd = fds[0];
  return pid;
}

std::string read_vm_report(int report_fd, double timeout) {
  std::string text;
  double deadline = monotonic_clock() + timeout;
  while (text.find('\n') == std::string::npos) {
    double left = deadline - monotonic_clock();
    if (left <= 0) break;
    struct pollfd p = {report_fd, POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would return
    // at once and spin until the deadline.
    int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    // After an interruption the wait is worked out again from the fixed deadline, so signals don't
    // lengthen it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    ssize_t n = read(report_fd, buf, sizeof buf);
    // End of file means the VM process closed the pipe or ended before sending a full line.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(report_fd);
  // Without a line feed find() gives npos, and substr then returns whatever arrived, possibly
  // nothing.
  return text.substr(0, text.find('\n'));
}

int run_vm_process(int argc, char** argv) {
  if (argc < 2) return 2;
  int report_fd = atoi(argv[1]);
  // Installed before the machine is loaded, so an early signal is remembered in its flag and acted
  // on once the loop runs.
  signal(SIGTERM, on_power_off);
  signal(SIGUSR1, on_save);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  std::string home = vbox_home();
  MACHINE machine;
  if (!load_machine(argv[0], machine)) {
    report(report_fd, "FAIL VERR_FILE_NOT_FOUND");
    return 1;
  }
  // Must be set before the first log line, as vm_log_line subtracts it from the current time.
  machine.started = wall_now();
  FAULTS faults = load_faults(home);
  // A bootable disk image goes to QEMU, which takes over the report descriptor as well; other
  // machines get the scripted guest.
  if (boots_disk_image(machine)) return run_qemu_vm(home, machine, faults, report_fd);
  GUEST guest(home, machine, faults, report_fd);
  return guest.run();
}

}  // namespace vbsim
