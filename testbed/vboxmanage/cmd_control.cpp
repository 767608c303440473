// Running VMs: startvm, controlvm, debugvm.
#include <signal.h>

#include "qemu/monitor.h"
#include "support/base.h"
#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/qemu_vm.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

const double kReportTimeout = 30;  // seconds for a VM process to power up
const double kStopTimeout = 30;  // seconds for it to save or power off

// Looks every 10 ms. The start value goes with the pid, so another process that later gets the
// same number isn't taken for this one.
bool wait_for_exit(long pid, unsigned long long start, double timeout) {
  double deadline = monotonic_clock() + timeout;
  while (vm_process_alive(pid, start)) {
    if (monotonic_clock() > deadline) return false;
    sleep_for(0.01);
  }
  return true;
}

// Waits until the VM process has stored `state` with its process still
// there (a QEMU VM saved as its stopped process, or continued), or ended.
bool wait_for_state(const MACHINE& m, const std::string& state, double timeout) {
  double deadline = monotonic_clock() + timeout;
  // True can also mean that the process ended without reaching the state, so callers load the
  // machine again and look at it.
  while (vm_process_alive(m.pid, m.pid_start)) {
    MACHINE now;
    // A failed load counts as "not yet". The pid is compared so that a state stored for another
    // process isn't accepted.
    if (load_machine(m.file, now) && now.state == state && now.pid == m.pid) return true;
    if (monotonic_clock() > deadline) return false;
    sleep_for(0.01);
  }
  return true;
}

bool is_qemu(const MACHINE& m) { return m.backend == "qemu"; }

// Signals the VM process only while it is still the one the machine file
// names: once it has died, its pid may belong to any process of the host.
void signal_vm_process(long pid, unsigned long long start, int signal_number) {
  // kill() takes zero and negative numbers as process groups, so they must not get through.
  if (pid > 0 && vm_process_alive(pid, start)) kill(static_cast<pid_t>(pid), signal_number);
}

// The callers here follow this with save_vm(), so that other processes see the new state.
void change_state(CONTEXT& ctx, MACHINE& m, const std::string& state) {
  set_state(ctx.home, m, state);
  vm_log_line(m, "Console: Machine state changed to '" + state_title(state) + "'");
}

int wrong_state(CALL& call, const MACHINE& m, const std::string& allowed) {
  return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                   "Invalid machine state: " + state_title(m.state) + " (must be " + allowed + ".)",
                   "ControlVM(" + m.name + ")");
}

int start_failed(CONTEXT& ctx, MACHINE& m, const std::string& report) {
  // "FAIL VERR_X some text" is split into the status VERR_X and the reason "some text". A report
  // that doesn't begin with "FAIL ", such as an empty one, becomes VERR_TIMEOUT.
  std::string status = starts_with(report, "FAIL ") ? report.substr(5) : "VERR_TIMEOUT";
  std::string reason;
  size_t blank = status.find(' ');
  if (blank != std::string::npos) {
    reason = ": " + status.substr(blank + 1);
    status.resize(blank);
  }
  // The machine is loaded again because the VM process may have stored a state of its own
  // meanwhile. Only one still at "starting" is turned into "aborted".
  if (find_vm(ctx, m.uuid, m) == 0 && m.state == "starting") {
    set_state(ctx.home, m, "aborted");
    save_vm(ctx, m);
  }
  return ctx.call.fail(NS_ERROR_FAILURE,
                       "The virtual machine '" + m.name + "' failed to power up (" + status + ")" + reason,
                       "PowerUp(" + m.name + ")");
}

// Asks the VM process to save or power off and waits for it to end; the
// lock is released meanwhile so the process can store its state.
int stop_process(CONTEXT& ctx, MACHINE& m, int signal_number, const std::string& final_state) {
  long pid = m.pid;
  unsigned long long start = m.pid_start;
  signal_vm_process(pid, start, signal_number);
  // A process stopped by SIGSTOP can't act on the first signal until it is continued. Sending
  // SIGCONT second means the request is already pending when it wakes.
  signal_vm_process(pid, start, SIGCONT);
  ctx.unlock_for_wait();
  bool ended =
      is_qemu(m) ? wait_for_state(m, final_state, kStopTimeout) : wait_for_exit(pid, start, kStopTimeout);
  ctx.relock();
  if (!ended && is_qemu(m)) kill_qemu_vm(m, kStopTimeout);
  if (!ended) signal_vm_process(pid, start, SIGKILL);
  // The process may have stored its state while the lock was released, so the copy in `m` is out
  // of date.
  if (int r = find_vm(ctx, m.uuid, m)) return r;
  if (state_has_process(m.state) || m.state == "aborted") {
    // Killed, or died without storing its state.
    set_state(ctx.home, m, final_state == "saved" ? "aborted" : final_state);
    m.pid = 0;
    if (int r = save_vm(ctx, m)) return r;
  }
  // Reached after a kill or when the process ended without saving, and turned into an error so
  // that the caller doesn't count on a saved state.
  if (final_state == "saved" && m.state != "saved") {
    return ctx.call.fail(NS_ERROR_FAILURE, "Failed to save the state of the virtual machine",
                         "SaveState(" + m.name + ")");
  }
  ctx.call.out += progress_bar();
  return 0;
}

// Leaves the VM in a transitional state with its process frozen.
int freeze_in(CONTEXT& ctx, MACHINE& m, const std::string& state) {
  // The process is frozen before the state is stored, so it can't store another one over it.
  signal_vm_process(m.pid, m.pid_start, SIGSTOP);
  change_state(ctx, m, state);
  return save_vm(ctx, m);
}

int pause_or_resume(CONTEXT& ctx, MACHINE& m, bool pause) {
  if (m.state != (pause ? "running" : "paused")) {
    return wrong_state(ctx.call, m, pause ? "Running" : "Paused");
  }
  std::string reply;
  // Without QEMU the process itself is stopped or continued. A QEMU process keeps running and its
  // monitor pauses the guest; if the monitor refuses, the stored state stays as it was.
  if (!is_qemu(m)) {
    signal_vm_process(m.pid, m.pid_start, pause ? SIGSTOP : SIGCONT);
  } else if (qemu_monitor(m, pause ? qemu::qmp::stop : qemu::qmp::cont, reply) != 0) {
    return ctx.call.fail(NS_ERROR_FAILURE,
                         "Could not " + std::string(pause ? "pause" : "resume") + " the machine: " + reply,
                         "ControlVM(" + m.name + ")");
  }
  // With this fault set the state changes but the log gets no line about it.
  if (ctx.faults.vm_log_quiet_pause) {
    set_state(ctx.home, m, pause ? "paused" : "running");
  } else {
    change_state(ctx, m, pause ? "paused" : "running");
  }
  return save_vm(ctx, m);
}

int save_state(CONTEXT& ctx, MACHINE& m) {
  if (m.state != "running" && m.state != "paused") return wrong_state(ctx.call, m, "Running or Paused");
  // With this fault set the command returns the result of save_vm() without waiting, and the
  // machine stays in "saving".
  if (ctx.faults.stuck_saving) return freeze_in(ctx, m, "saving");
  change_state(ctx, m, "saving");
  // Stored before the process is signalled, because stop_process() gives up the lock and then
  // loads the machine again.
  if (int r = save_vm(ctx, m)) return r;
  return stop_process(ctx, m, SIGUSR1, "saved");
}

int power_off(CONTEXT& ctx, MACHINE& m) {
  // A paused machine passes here and is woken by the SIGCONT in stop_process().
  if (m.state == "starting") return wrong_state(ctx.call, m, "Running");
  if (ctx.faults.stuck_stopping) return freeze_in(ctx, m, "stopping");
  change_state(ctx, m, "stopping");
  if (int r = save_vm(ctx, m)) return r;
  return stop_process(ctx, m, SIGTERM, "poweroff");
}

// Only the machine's stored settings change; no signal goes to the VM process.
int set_running_setting(CONTEXT& ctx, MACHINE& m, const std::string& key, const std::string& value) {
  m.settings[key] = value;
  return save_vm(ctx, m);
}

// A simple pattern: * for any run of characters, ? for one.
bool glob_match(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  // The star first stands for nothing, then takes one character and tries again: for "*b" against
  // "ab" the empty try fails at "a", the star takes it, and "b" matches.
  if (*pattern == '*') return glob_match(pattern + 1, text) || (*text && glob_match(pattern, text + 1));
  // The whole text must be used up, so "/Dev" doesn't match "/Devices".
  return *text && (*pattern == '?' || *pattern == *text) && glob_match(pattern + 1, text + 1);
}

// Alternatives are parted by "|" and one match is enough: "a*|b*" tries "a*", then "b*". An empty
// pattern accepts every name.
bool matches_any(const std::string& patterns, const std::string& name) {
  if (patterns.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t bar = patterns.find('|', start);
    // For the last alternative `bar` is npos and the length becomes huge; substr() then stops at
    // the end of the string.
    if (glob_match(patterns.substr(start, bar - start).c_str(), name.c_str())) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

// A QEMU VM saved as its stopped process continues where it was.
int continue_saved_process(CONTEXT& ctx, MACHINE& m) {
  ctx.call.out += "Waiting for VM \"" + m.name + "\" to power on...\n";
  // Asks the process to go on; m.pid must be set, which cmd_startvm() checks before calling.
  signal_vm_process(m.pid, m.pid_start, SIGUSR2);
  ctx.unlock_for_wait();
  bool continued = wait_for_state(m, "running", kReportTimeout);
  ctx.relock();
  // wait_for_state() also returns true when the process ended, so the state is checked again on
  // the freshly loaded machine. start_failed() changes only a machine at "starting", so this one
  // keeps the state it has.
  if (find_vm(ctx, m.uuid, m) != 0 || !continued || m.state != "running") {
    return start_failed(ctx, m, "FAIL VERR_INVALID_STATE the saved VM process did not continue");
  }
  ctx.call.out += "VM \"" + m.name + "\" has been successfully started.\n";
  return 0;
}

}  // namespace

// discardstate: a saved VM goes back to powered off; its saved progress is
// gone (a restart boots afresh), its snapshots stay.
int cmd_discardstate(CONTEXT& ctx) {
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  if (m.state != "saved") return wrong_state(ctx.call, m, "Saved");
  m.progress = GUEST_PROGRESS();
  // Done while the machine still counts as saved, before the new state is set and stored.
  if (is_qemu(m)) discard_qemu_state(m);
  change_state(ctx, m, "poweroff");
  return save_vm(ctx, m);
}

int cmd_startvm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  OPTIONS options(call, 2);
  std::string word, type = "gui";
  while (options.next(word)) {
    if (word != "--type") return options.unknown(word);
    if (int r = options.value(word, type)) return r;
    if (type != "headless" && type != "gui" && type != "separate" && type != "sdl") {
      return syntax_error(call, "Invalid session type '" + type + "'");
    }
  }
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  if (m.state != "poweroff" && m.state != "aborted" && m.state != "saved") {
    return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                     "The machine '" + m.name +
                         "' is already locked by a session (or being locked or unlocked)",
                     "LaunchVMProcess(a->session, sessionType.raw(), env, progress)");
  }
  // A saved QEMU VM with a process id still has its stopped process, so it is woken instead of
  // started. A saved one without an id goes on below and gets a new process.
  if (is_qemu(m) && m.state == "saved" && m.pid > 0) return continue_saved_process(ctx, m);
  // After a power-off or an abort the guest boots afresh, so nothing of the earlier run may stay.
  // A saved machine keeps these fields for the new process to resume from.
  if (m.state != "saved") {
    m.progress = GUEST_PROGRESS();
    m.state_file.clear();
    m.load_snapshot.clear();
  }
  m.fresh_snapshot.clear();
  set_state(ctx.home, m, "starting");
  m.pid = 0;
  // Must be stored before the process is spawned, since that is given only the machine file. pid
  // is 0 until there is a process to name.
  if (int r = save_vm(ctx, m)) return r;
  call.out += "Waiting for VM \"" + m.name + "\" to power on...\n";
  // The lock is given up so that the new process can store its state while this one waits for its
  // report.
  ctx.unlock_for_wait();
  int report_fd = -1;
  long pid = spawn_vm_process(m.file, report_fd);
  std::string report = pid > 0 ? read_vm_report(report_fd, kReportTimeout) : "FAIL VERR_PROCESS_NOT_FOUND";
  ctx.relock();
  if (report != "OK") {
    // An empty report means that the process said nothing in time and may still be running, so it
    // is killed; start_failed() then names VERR_TIMEOUT.
    if (pid > 0 && report.empty()) kill(static_cast<pid_t>(pid), SIGKILL);
    return start_failed(ctx, m, report);
  }
  call.out += "VM \"" + m.name + "\" has been successfully started.\n";
  return 0;
}

int cmd_controlvm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() < 3) return missing_argument(call, "VM name or subcommand");
  MACHINE m;
  if (int r = find_vm(ctx, call.args[1], m)) return r;
  const std::string& action = call.args[2];
  static const char* const kKnown[] = {"pause",    "resume",          "savestate",
                                       "poweroff", "cpuexecutioncap", "setlinkstate1"};
  bool known = false;
  for (const char* k : kKnown) known = known || action == k;
  // An unknown subcommand is reported as such before the machine's state is looked at.
  if (!known) return syntax_error(call, "Invalid controlvm subcommand '" + action + "'");
  if (int r = require_running(call, m)) return r;
  if (action == "pause" || action == "resume") return pause_or_resume(ctx, m, action == "pause");
  if (action == "savestate") return save_state(ctx, m);
  if (action == "poweroff") return power_off(ctx, m);
  // The actions still left here take exactly one value, so a missing and a surplus argument both
  // fail.
  if (call.args.size() != 4) return missing_argument(call, "value for " + action);
  const std::string& value = call.args[3];
  if (action == "setlinkstate1") {
    if (int r = on_off(call, action, value)) return r;
    return set_running_setting(ctx, m, "cableconnected1", value);
  }
  long cap = 0;
  // Text that isn't a number fails like one out of range; 1 and 100 are both allowed.
  if (!parse_long(value, cap) || cap < 1 || cap > 100) {
    return syntax_error(call, "Invalid CPU execution cap '" + value + "' (must be in range [1, 100])");
  }
  return set_running_setting(ctx, m, "cpuexecutioncap", std::to_string(cap));
}

int cmd_debugvm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() < 3) return missing_argument(call, "VM name or subcommand");
  MACHINE m;
  if (int r = find_vm(ctx, call.args[1], m)) return r;
  if (call.args[2] != "statistics") {
    return syntax_error(call, "Invalid debugvm subcommand '" + call.args[2] + "'");
  }
  std::string pattern, word;
  OPTIONS options(call, 3);
  while (options.next(word)) {
    if (word == "--pattern") {
      if (int r = options.value(word, pattern)) return r;
    } else if (word != "--reset" && word != "--descriptions") {
      return options.unknown(word);
    }
  }
  if (int r = require_running(call, m)) return r;
  LIVE_STATUS live;
  read_live_status(m, live);
  struct COUNTER {
    std::string name;
    double value;
    const char* unit;
  };
  // This counter is listed even without a network card, so a call without a pattern never returns
  // an empty list.
  std::vector<COUNTER> counters = {{"/Devices/VMMDev/BalloonChunks", 0, "count"}};
  if (m.settings["nic1"] != "none" && m.settings["nic1"] != "null") {
    // The same two numbers appear under a device name and a public name, so a reader may ask for
    // either.
    counters.push_back({"/Devices/e1000#0/ReceiveBytes", live.received, "bytes"});
    counters.push_back({"/Devices/e1000#0/TransmitBytes", live.sent, "bytes"});
    counters.push_back({"/Public/NetAdapter/0/BytesReceived", live.received, "bytes"});
    counters.push_back({"/Public/NetAdapter/0/BytesTransmitted", live.sent, "bytes"});
  }
  call.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const auto& c : counters) {
    if (!matches_any(pattern, c.name)) continue;
    char line[256];
    snprintf(line, sizeof line, "<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", c.value, c.unit,
             c.name.c_str());
    call.out += line;
  }
  call.out += "</Statistics>\n";
  return 0;
}

int cmd_standin_killvms(CONTEXT& ctx) {
  for (MACHINE& m : registered_machines(ctx)) {
    if (m.pid <= 0 || !vm_process_alive(m.pid, m.pid_start)) continue;
    signal_vm_process(m.pid, m.pid_start, SIGKILL);
    // The process has to be gone before find_vm() looks at the machine, or it would still count as
    // running.
    wait_for_exit(m.pid, m.pid_start, kStopTimeout);
    if (is_qemu(m)) kill_qemu_vm(m, kStopTimeout);
    MACHINE settled;
    // Loaded into a separate copy so that m.pid still holds the killed process's id for the
    // message below.
    if (find_vm(ctx, m.uuid, settled)) return 1;  // settles it into "aborted"
    ctx.call.out += "Killed the VM process " + std::to_string(m.pid) + " of '" + m.name + "'\n";
  }
  return 0;
}

}  // namespace vbsim
