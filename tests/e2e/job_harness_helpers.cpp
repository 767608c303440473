/*
 * Runs a job end to end through a client program, inside a temporary folder that stands for the
 * host, and compares what is left behind with what a test expects. prepare() records which
 * hypervisor the run may find and writes the slot's input files; the client is then either run to
 * its end in one call, or forked by start() and reaped by finish(). Both ways end in collect(),
 * which reads the report, log and marker files into a JobResult for expect_end(). While a forked
 * run is going, a test steers it with typed actions and fault files, and polls its log,
 * shared-memory file and VM state. The destructor kills whatever a run that failed midway may have
 * left.
 */
#include "tests/e2e/job_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "gtest/gtest.h"
#include "qemu/command_line.h"
#include "qemu/monitor.h"
#include "qemu/qmp_client.h"
#include "runtime/shmem.h"
#include "support/base.h"
#include "support/mfile_digest_net.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {

namespace {

const char kFinishFile[] = "zemlo_finish_called";
const char kTemporaryExitFile[] = "zemlo_temporary_exit";
// The first main-loop pass applies the preferences and says so.
const char kFirstPassMarker[] = "Preference change detected";

std::string report_file(const std::string& slot) { return slot + ".report.json"; }
std::string client_output_file(const std::string& slot) { return slot + ".client-out.txt"; }

// PATH without any folder that holds a VBoxManage: a host where VirtualBox
// is not installed at all.
std::string path_without_vboxmanage(const std::string& path) {
  std::string kept;
  size_t start = 0;
  // The test is <= so that the last folder is handled as well: for "/a:/b" (size 5) the passes
  // start at 0 and 3, and the next start, 6, ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    // An empty PATH entry means the current folder; it is dropped, so a VBoxManage lying there
    // cannot be found either.
    if (!folder.empty() && access((folder + "/VBoxManage").c_str(), X_OK) != 0) {
      kept += (kept.empty() ? "" : ":") + folder;
    }
    start = end + 1;
  }
  return kept;
}

// QEMU's second monitor in the VM's folder: the controller keeps its
// command monitor (qmp.sock) open and leaves this one to others, and QEMU
// serves one client per monitor.
const char kQemuMonitorSocket[] = "qmp-events.sock";

// QEMU's run state through the monitor of the VM whose folder is `folder`
// ("" when no monitor answers within a few seconds).
std::string qemu_run_state(const std::string& folder) {
  qemu::QMP_CLIENT monitor;
  qemu::qmp::RUN_STATE state = qemu::qmp::RUN_STATE::UNKNOWN;
  if (qemu::qmp::open(monitor, folder + "/" + kQemuMonitorSocket, 5) != 0 ||
      qemu::qmp::query_status(monitor, state, 5) != 0) {
    return "";
  }
  return qemu::qmp::run_state_name(state);
}

// The VM folders in a slot, in the form of `VBoxManage list vms`: the QEMU
// controller names each after its VM.
std::string qemu_vm_folders(const std::string& slot) {
  std::string listed;
  DIR* folder = opendir(slot.c_str());
  if (!folder) return listed;
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    // The empty braces take the place of the UUID that VBoxManage prints, so expect_end() can look
    // for the quoted name under either controller.
    if (name.rfind("zemlo_", 0) == 0 && entry->d_type == DT_DIR) listed += "\"" + name + "\" {}\n";
  }
  closedir(folder);
  return listed;
}

// A job description that names its hypervisor chooses it itself.
bool names_hypervisor(const std::string& job_xml) {
  return job_xml.find("<hypervisor>") != std::string::npos;
}

}  // namespace

const char* controller_name(VM_CONTROLLER controller) {
  return controller == VM_CONTROLLER::QEMU ? "Qemu" : "StandIn";
}

std::vector<long> qemu_processes_under(const std::string& folder) {
  std::vector<long> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (struct dirent* entry = readdir(proc)) {
    // atol gives 0 for entries such as "self" or "meminfo", which leaves only the numbered process
    // folders.
    long pid = atol(entry->d_name);
    if (pid <= 0) continue;
    std::string cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes; they become spaces so the line
    // reads as ordinary text.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    // The folder may stand in the command line as it is or in the form option_value() gives it
    // inside a QEMU option, so either spelling counts.
    if (cmdline.find("qemu-system-x86_64") != std::string::npos &&
        (cmdline.find(folder) != std::string::npos ||
         cmdline.find(qemu::option_value(folder)) != std::string::npos)) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// The job runs in a process group of its own, so killing the client leaves
// it running: a run abandoned by a failed test is ended by finding every
// process working in the slot.
void kill_processes_in(const std::string& folder, bool below_too) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char cwd[4096];
    // readlink adds no terminating NUL and returns -1 for a process that has gone or may not be
    // inspected; the string is therefore built from n, and a failure matches nothing.
    ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    const std::string dir(cwd, n > 0 ? static_cast<size_t>(n) : 0);
    // The added slash keeps a sibling out: with folder "/t/slot", "/t/slot/vm" is below it but
    // "/t/slot2" is not.
    if (n > 0 && (dir == folder || (below_too && dir.rfind(folder + "/", 0) == 0))) {
      kill(static_cast<pid_t>(atol(pid.c_str())), SIGKILL);
    }
  }
  closedir(proc);
}

std::string job_xml(const std::string& body) { return "<vbox_job>\n" + body + "</vbox_job>\n"; }

std::string standard_job(const std::string& extra) {
  return job_xml(
      "  <os_name>Linux26</os_name>\n"
      "  <memory_size_mb>256</memory_size_mb>\n"
      "  <enable_shared_directory/>\n"
      "  <completion_trigger_file>zemlo_finished</completion_trigger_file>\n"
      "  <temporary_exit_trigger_file>zemlo_temporary_exit_request</temporary_exit_trigger_file>\n"
      "  <fraction_done_filename>fraction_done</fraction_done_filename>\n" +
      extra);
}

// The name is "zemlo_" and the first 16 of the digest's 32 hex digits. It has to equal the name
// the job gives its VM, since tests look the VM up by it.
std::string vm_name_for(const std::string& wu_name) {
  std::string digest =
      md5_hex_text(reinterpret_cast<const unsigned char*>(wu_name.data()), static_cast<int>(wu_name.size()));
  return "zemlo_" + digest.substr(0, 16);
}

// "test_wu" must stay the same as the wu_name that prepare() writes into init_data.xml.
std::string test_vm() { return vm_name_for("test_wu"); }

const char kIdleGuest[] = "run 300 cpu=0\n";

std::string finish_text(int status) { return std::to_string(status) + "\n"; }

// The third line is present even without a notice, only empty: (3, "bad", false) gives
// "3\nbad\n\n", and with true "3\nbad\nnotice\n".
std::string finish_text(int status, const std::string& message, bool notice) {
  return std::to_string(status) + "\n" + message + "\n" + (notice ? "notice" : "") + "\n";
}

// Unlike finish_text(), a missing notice leaves no empty line: (300, "busy", false) gives
// "300\nbusy\n". Without a reason only the delay is written, and `notice` is ignored.
std::string temporary_text(int delay, const std::string& reason, bool notice) {
  std::string text = std::to_string(delay) + "\n";
  if (!reason.empty()) text += reason + "\n" + (notice ? "notice\n" : "");
  return text;
}

ExpectedEnd finished(int status, std::vector<std::string> log_lines) {
  ExpectedEnd e;
  e.end_file = kFinishFile;
  e.end_text = finish_text(status);
  // A process's exit status keeps only the low eight bits, so a status of -1 is expected as 255
  // and 256 as 0, while end_text holds the full number.
  e.exit_status = status & 0xff;
  e.log_lines = std::move(log_lines);
  return e;
}

// A temporary exit is expected to end with status 0 and to leave the VM registered, ready for a
// later run.
ExpectedEnd temporary(const std::string& text, std::vector<std::string> log_lines) {
  ExpectedEnd e;
  e.end_file = kTemporaryExitFile;
  e.end_text = text;
  e.exit_status = 0;
  e.log_lines = std::move(log_lines);
  e.vm_left = true;
  return e;
}

// Messages without the element are skipped, so the values keep their order but an index here need
// not be the index of the message.
std::vector<double> status_values(const std::string& report_json, const std::string& element) {
  std::vector<double> values;
  for (const std::string& message : json_strings(report_json, "status_messages")) {
    double value = element_number(message, element);
    if (value >= 0) values.push_back(value);
  }
  return values;
}

// Takes the first match only. -1 means the element is absent or empty, so this suits values that
// are never negative; text that is not a number reads as 0. `element` goes into the pattern
// unescaped.
double element_number(const std::string& xml, const std::string& element) {
  std::smatch m;
  std::regex pattern("<" + element + ">([^<]+)</" + element + ">");
  return std::regex_search(xml, m, pattern) ? atof(m[1].str().c_str()) : -1;
}

void expect_end(const JobResult& r, const ExpectedEnd& e, const std::string& vm) {
  // Attaches the log, commands and client output to every failure below. The checks are EXPECTs,
  // so one mismatch does not hide the others.
  SCOPED_TRACE("stderr.txt:\n" + r.log + "\ncommands:\n" + r.commands + "\nclient:\n" + r.client_out);
  EXPECT_EQ(0, r.client_status);
  EXPECT_EQ("exited", r.outcome);
  EXPECT_EQ(e.exit_status, r.exit_status);
  EXPECT_EQ(e.end_file, r.end_file);
  EXPECT_EQ(e.end_text, r.end_text);
  for (const std::string& line : e.log_lines) {
    EXPECT_NE(std::string::npos, r.log.find(line)) << "missing from the log: " << line;
  }
  EXPECT_EQ(e.vm_left, r.registered.find("\"" + vm + "\"") != std::string::npos) << r.registered;
}

// The other paths are derived from root_, and members are initialised in the order the class
// declares them, so root_ has to be declared first.
JobHarness::JobHarness(const std::string& slot_name)
    : root_("gk-e2e-job"),
      slot_(root_.file(slot_name)),
      project_(root_.file("project")),
      vbox_home_(root_.file("virtualbox")) {
  make_dirs(slot_);
  make_dirs(project_);
  make_dirs(vbox_home_);
}

JobHarness::~JobHarness() {
  if (typed_fd_ >= 0) close(typed_fd_);
  // The client is killed and reaped before the slot's processes, so it cannot start the job again
  // while they are being ended. After finish() background_ is -1 and this is skipped.
  if (background_ > 0) {
    kill(background_, SIGKILL);
    waitpid(background_, nullptr, 0);
    kill_processes_in(slot_);
  }
  kill_vm_processes();
  // A VM under the QEMU controller runs QEMU in the VM folder, of a session
  // of its own: a test that failed before its end may have left one.
  kill_processes_in(slot_, true);
}

// PATH decides which hypervisor a run can find. without_qemu_ leaves the testbed folder alone on
// it; the QEMU controller gets the host's PATH minus folders with a VBoxManage; otherwise the
// testbed folder goes in front, ahead of an installed VBoxManage, unless without_virtualbox_ is
// set. The flags come from prepare(), so a call before it sees their initial values.
std::vector<std::string> JobHarness::environment() const {
  if (without_qemu_) return {"PATH=" + testbed_bin_dir(), "VBOX_USER_HOME=" + vbox_home_};
  const char* given = getenv("PATH");
  std::string path = given ? given : "/usr/bin:/bin";
  if (controller_ == VM_CONTROLLER::QEMU) {
    path = path_without_vboxmanage(path);
  } else if (!without_virtualbox_) {
    path = testbed_bin_dir() + ":" + path;
  }
  return {"PATH=" + path, "VBOX_USER_HOME=" + vbox_home_};
}

std::string JobHarness::qemu_vm_folder(const std::string& vm) const { return slot_ + "/" + vm; }

RunResult JobHarness::status(bool json) const {
  std::vector<std::string> argv = {program_path("guestkeeper"), "--status"};
  if (json) argv.push_back("--json");
  argv.push_back(slot_);
  return run_program(argv, root_.path(), environment());
}

// Queries at least once, even with no time given, and returns the last answer after a timeout too,
// so the caller still has to check it for the parts.
RunResult JobHarness::wait_for_status(const std::vector<std::string>& parts, double seconds) const {
  const double deadline = wall_clock() + seconds;
  for (;;) {
    RunResult r = status(true);
    bool all = true;
    for (const std::string& part : parts) all = all && r.out.find(part) != std::string::npos;
    if (all || wall_clock() >= deadline) return r;
    sleep_seconds(0.2);
  }
}

// Calls the testbed's VBoxManage by its full path, so it is reached even in runs whose PATH leaves
// it out.
RunResult JobHarness::vboxmanage(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {testbed_bin_dir() + "/VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, root_.path(), environment());
}

// The two controllers use different vocabularies: QEMU's run state names on one side, VMState
// values on the other. An empty string means no state could be read, which wait_for_state() treats
// as not there yet.
std::string JobHarness::vm_state(const std::string& vm) const {
  if (controller_ == VM_CONTROLLER::QEMU) return qemu_run_state(qemu_vm_folder(vm));
  RunResult r = vboxmanage({"showvminfo", vm, "--machinereadable"});
  std::smatch m;
  static const std::regex state("VMState=\"([a-z]+)\"");
  return std::regex_search(r.out, m, state) ? m[1].str() : "";
}

bool JobHarness::wait_for_state(const std::string& vm, const std::string& state, double seconds) const {
  double until = wall_clock() + seconds;
  for (;;) {
    if (vm_state(vm) == state) return true;
    if (wall_clock() > until) return false;
    sleep_seconds(0.1);
  }
}

// Leaves no VM process behind, whatever the test did: the stand-in kills the
// process of every VM still registered (faults cleared first), and every
// QEMU of the slot is killed (the QEMU controller's run in sessions of their
// own).
void JobHarness::kill_vm_processes() const {
  remove_tree(vbox_home_ + "/standin-faults.txt");
  vboxmanage({"standin-killvms"});
  for (long pid : qemu_processes_under(slot_)) kill(static_cast<pid_t>(pid), SIGKILL);
}

void JobHarness::prepare(const JobSetup& setup) {
  // These are set before anything else because environment(), vboxmanage() and vm_state() depend
  // on them, and the before_start hook below may call those.
  without_virtualbox_ = setup.without_virtualbox;
  controller_ = setup.controller;
  without_qemu_ = setup.without_qemu;
  if (!setup.job_xml.empty()) write_file(slot_file("vbox_job.xml"), setup.job_xml);
  if (!setup.scenario.empty()) write_file(slot_file("vm_image.vdi"), "#guest-scenario\n" + setup.scenario);
  if (!setup.faults.empty()) write_faults(setup.faults);
  for (const auto& file : setup.slot_files) write_file(slot_file(file.first), file.second);
  // The hook runs after the slot's files are written, so it can alter them, for example their
  // times, before the client starts.
  if (setup.before_start) setup.before_start(*this);
  write_file(root_.file("init_data.xml"), "<app_init_data>\n<project_dir>" + project_ +
                                              "</project_dir>\n<wu_name>test_wu</wu_name>\n" +
                                              setup.init_data + "<global_preferences>\n" + setup.preferences +
                                              "</global_preferences>\n</app_init_data>\n");
}

std::vector<std::string> JobHarness::client_argv(const JobSetup& setup) const {
  std::vector<std::string> argv = {client_path(), "--slot",
                                   slot_,         "--no-progress",
                                   "--json",      report_file(slot_),
                                   "--init-data", root_.file("init_data.xml"),
                                   "--timeout",   std::to_string(setup.timeout)};
  argv.insert(argv.end(), setup.client_args.begin(), setup.client_args.end());
  // What follows "--" is the job's own command line; the client's options, including those from
  // the setup, must come before it.
  argv.push_back("--");
  argv.push_back(program_path("guestkeeper"));
  if (setup.controller == VM_CONTROLLER::QEMU && !names_hypervisor(setup.job_xml)) {
    argv.insert(argv.end(), {"--hypervisor", "qemu"});
  }
  argv.insert(argv.end(), setup.job_args.begin(), setup.job_args.end());
  return argv;
}

JobResult JobHarness::run(const JobSetup& setup) {
  // With nothing to do during the run, one blocking call is enough. An address space limit also
  // needs start(), whose child process sets it before the client is executed.
  if (setup.once_running.empty() && !setup.once_started && setup.address_space_limit == 0) {
    prepare(setup);
    RunResult r = run_program(client_argv(setup), root_.path(), environment());
    return collect(r.exit_status, r.out + r.err);
  }
  start(setup, true);
  if (setup.once_started) setup.once_started(*this);
  // If the marker never appears the steps are skipped without a failure here; finish() still
  // collects the run, and the test's own checks show what went wrong.
  if (!setup.once_running.empty() && wait_for_log(kFirstPassMarker, setup.timeout)) {
    for (const LateStep& step : setup.once_running) {
      // Each delay counts from the end of the step before it, not from the start of the run.
      sleep_seconds(step.after);
      if (!step.state.empty() && !wait_for_state(vm_name_for("test_wu"), step.state, setup.timeout)) {
        ADD_FAILURE() << "the VM never reached \"" << step.state << "\" before \"" << step.action << "\"";
      }
      if (!step.faults.empty()) write_faults(step.faults);
      if (!step.action.empty()) type(step.action);
    }
  }
  return finish();
}

std::string JobHarness::channel_text(int index) const {
  std::string area = read_file(slot_file("zemlo_mmap_file"));
  size_t start = static_cast<size_t>(index) * SHM_CHANNEL_SIZE;
  // A file that is missing or still too short to hold the whole channel reads as no text.
  if (area.size() < start + SHM_CHANNEL_SIZE) return "";
  // The channel's first byte is its flag, so the text begins one byte in and runs up to its first
  // NUL.
  std::string text = area.substr(start + 1, SHM_TEXT_SIZE);
  return text.substr(0, text.find('\0'));
}

bool JobHarness::wait_for_control_taken(const std::string& message, double seconds) const {
  double until = wall_clock() + seconds;
  for (;;) {
    // Taking a message clears only the channel's first byte: the text stays.
    std::string area = read_file(slot_file("zemlo_mmap_file"));
    // A zero flag alone could also be a channel nobody has written to yet; finding the message's
    // text beside it shows that it was posted and then taken.
    if (!area.empty() && area[CHANNEL_CONTROL * SHM_CHANNEL_SIZE] == 0 &&
        channel_text(CHANNEL_CONTROL).find(message) != std::string::npos) {
      return true;
    }
    if (wall_clock() > until) return false;
    sleep_seconds(0.02);
  }
}

void JobHarness::release(const std::string& name) const { write_file(vbox_home_ + "/" + name, ""); }

// Counts from the beginning of the log, which goes on across restarts: waiting for a second run's
// line takes `times` = 2, as the first run's line still counts.
bool JobHarness::wait_for_log(const std::string& text, double seconds, int times) const {
  double until = wall_clock() + seconds;
  while (occurrences(read_file(slot_file("stderr.txt")), text) < times) {
    if (wall_clock() > until) return false;
    sleep_seconds(0.1);
  }
  return true;
}

void JobHarness::write_faults(const std::string& faults) const {
  // Renamed into place, so that no command reads half a file.
  std::string path = vbox_home_ + "/standin-faults.txt";
  write_file(path + ".new", faults);
  // The new file lies in the same folder, so the rename stays within one filesystem and replaces
  // the old file in a single step.
  rename((path + ".new").c_str(), path.c_str());
}

void JobHarness::type(const std::string& action) {
  std::string line = action + "\n";
  // typed_fd_ is open only between an interactive start() and finish(); at other times this
  // throws, as it does when the client has closed its end of the pipe.
  if (typed_fd_ < 0 || write(typed_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::logic_error("the client is not reading typed actions");
  }
}

// Returns as soon as the client is forked. finish() has to be called before the next start(), as
// it reaps the process and clears background_.
void JobHarness::start(const JobSetup& setup, bool interactive) {
  if (background_ > 0) throw std::logic_error("a background run is still going");
  prepare(setup);
  std::vector<std::string> argv = client_argv(setup);
  // Goes right after the program's path, so that it is among the client's options and not behind
  // the "--".
  if (interactive) argv.insert(argv.begin() + 1, "--interactive");
  std::vector<std::string> env = environment();
  std::string out = client_output_file(slot_);
  int typed[2] = {-1, -1};
  if (interactive && pipe(typed) != 0) throw std::runtime_error("pipe failed");
  signal(SIGPIPE, SIG_IGN);  // a client that has ended makes type() throw instead
  background_ = fork();
  if (background_ == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = interactive ? typed[0] : open("/dev/null", O_RDONLY);
    // Without this the client would itself hold the pipe's write end and never see the end of its
    // input.
    if (interactive) close(typed[1]);
    // A failure in the child leaves by _exit, so that the test program's exit handlers and
    // buffered output do not run twice. 126 marks a failed preparation and 127 a failed execv;
    // finish() returns them as client_status.
    if (fd < 0 || in < 0 || chdir(root_.path().c_str()) != 0) _exit(126);
    // The limit carries over execv and to child processes, so it binds the job as well as the
    // client. The hard limit is set equal to the soft one, so an unprivileged process cannot raise
    // it again.
    if (setup.address_space_limit != 0) {
      struct rlimit limit = {static_cast<rlim_t>(setup.address_space_limit),
                             static_cast<rlim_t>(setup.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // putenv keeps the pointer it is given, hence the copy. Only the variables listed are
    // replaced; the rest of the test's environment is passed on.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (interactive) {
    // With the parent's read end closed, the client holds the only one, so writing after it has
    // ended fails instead of filling the pipe.
    close(typed[0]);
    typed_fd_ = typed[1];
  }
}

JobResult JobHarness::finish() {
  int status = 0;
  // A signal can interrupt the wait before the client has ended; only that case is retried.
  while (waitpid(background_, &status, 0) < 0 && errno == EINTR) {
  }
  background_ = -1;
  // Closed only after the client has ended, so a running interactive client does not see its input
  // end early.
  if (typed_fd_ >= 0) close(typed_fd_);
  typed_fd_ = -1;
  // A client ended by a signal is reported as a shell would: SIGKILL, signal 9, gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return collect(code, read_file(client_output_file(slot_)));
}

JobResult JobHarness::collect(int client_status, const std::string& client_out) const {
  JobResult r;
  r.client_status = client_status;
  r.client_out = client_out;
  r.report = read_file(report_file(slot_));
  r.outcome = json_value(r.report, "outcome");
  std::string status = json_value(r.report, "exit_status");
  // -1 tells a report without an exit status apart from a job that exited with 0.
  r.exit_status = status.empty() ? -1 : atoi(status.c_str());
  // The finish file is looked for first and ends the search, so it wins if both exist; with
  // neither, the end fields stay as they were initialised.
  for (const char* name : {kFinishFile, kTemporaryExitFile}) {
    if (path_exists(slot_file(name))) {
      r.end_file = name;
      r.end_text = read_file(slot_file(name));
      break;
    }
  }
  r.log = read_file(slot_file("stderr.txt"));
  r.commands = read_file(vbox_home_ + "/standin-commands.log");
  // Under the QEMU controller the stand-in is not asked, so that its command
  // log holds what the job ran and nothing else.
  r.registered =
      controller_ == VM_CONTROLLER::QEMU ? qemu_vm_folders(slot_) : vboxmanage({"list", "vms"}).out;
  return r;
}

}  // namespace gk_test
