// End-to-end job runs: the real guestkeeper started by the client stand-in
// zemlo-client in a fresh slot, driving the VBoxManage stand-in in a fresh
// VirtualBox home, or (VM_CONTROLLER::QEMU) QEMU through its own controller
// with no VBoxManage anywhere on PATH. Test-only; main thread.
//
// Each JobHarness owns one scratch folder holding
//   slot/         the job's slot directory
//   project/      the init data's project_dir
//   virtualbox/   the VirtualBox home (VBOX_USER_HOME); also where the driver
//                 itself points VirtualBox in a sandboxed set-up
// so tests can run in parallel. On destruction the process of every VM still
// registered there is killed, so no VM process outlives the test.
//
// The client is given a base init_data.xml holding project_dir and the work
// unit name "test_wu" (so the VM is vm_name_for("test_wu") unless a test
// passes "--wu-name"); with such a base the client overrides only the values
// of the options a test passes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/test_util.h"

namespace gk_test {

class JobHarness;

// What guestkeeper drives for a job.
enum class VM_CONTROLLER {
  STANDIN,  // VirtualBox: the VBoxManage stand-in, first on PATH
  // guestkeeper's own QEMU controller: every folder holding a VBoxManage is
  // taken off PATH, and "--hypervisor qemu" is passed unless the job
  // description names its hypervisor itself
  QEMU,
};
// "StandIn" or "Qemu", for the names of parameterised tests.
const char* controller_name(VM_CONTROLLER controller);

// Something done to a running job: `after` seconds after the previous step
// (the first: after the driver's first main-loop pass, which logs "Preference
// change detected") and, when `state` is given, once the job's VM
// (vm_name_for("test_wu")) is in that state, type `action` to the client
// (e.g. "suspend", "quit") and/or replace the stand-in's fault file with
// `faults`. A step that must follow what an earlier one brought about waits
// for its `state` rather than for time.
struct LateStep {
  double after = 0;
  std::string action;
  std::string faults;
  std::string state;
};

// What to run. Empty texts are not written.
struct JobSetup {
  std::string job_xml;  // vbox_job.xml, in full (see job_xml() below)
  std::string scenario;  // the guest's steps; the header line is added and the
                         // result written as the boot disk vm_image.vdi
  std::string faults;  // standin-faults.txt
  std::string init_data;  // extra elements inside <app_init_data>
  std::string preferences;  // elements inside <global_preferences>
  std::vector<std::pair<std::string, std::string>> slot_files;  // written into the slot first
  std::vector<std::string> client_args;  // more zemlo-client options
  std::vector<std::string> job_args;  // guestkeeper's command line
  bool without_virtualbox = false;  // PATH leads to no VBoxManage, as on a host without VirtualBox
  VM_CONTROLLER controller = VM_CONTROLLER::STANDIN;
  // PATH is the test bed's folder alone: no QEMU, as on a host without it.
  bool without_qemu = false;
  double timeout = 90;  // the client kills the job after this many seconds of one run
  // RLIMIT_AS (bytes) of zemlo-client and so of everything it starts; 0 for
  // none. Not for the sanitizer builds, whose shadow memory needs far more.
  unsigned long long address_space_limit = 0;
  std::vector<LateStep> once_running;  // steps while the job runs
  std::function<void(JobHarness&)> before_start;  // e.g. leave a VM behind first
  // Run by the test once the job has started (before any once_running step),
  // e.g. to release a command the faults hold until some event.
  std::function<void(JobHarness&)> once_started;
};

struct JobResult {
  int client_status = -1;  // zemlo-client's own exit status
  std::string client_out;  // its summary (and, for a background run, its errors)
  std::string report;  // its JSON report
  std::string outcome;  // report "outcome": "exited", "signaled", "timeout", ...
  int exit_status = -1;  // report "exit_status": the job's exit code
  std::string end_file;  // "zemlo_finish_called", "zemlo_temporary_exit" or "" for none
  std::string end_text;  // that file's content
  std::string log;  // the slot's stderr.txt
  std::string commands;  // the stand-in's command log ("" under the QEMU controller)
  // `VBoxManage -q list vms` afterwards; under the QEMU controller, which
  // registers nothing, the VM folders left in the slot in the same form
  // ("NAME" {}, one a line)
  std::string registered;
};

// "<vbox_job>\n" + body + "</vbox_job>\n".
std::string job_xml(const std::string& body);

// A job body most tests start from: a Linux guest of 256 MB with the shared
// directory and the usual trigger files ("zemlo_finished",
// "zemlo_temporary_exit_request", "fraction_done"); `extra` is appended.
std::string standard_job(const std::string& extra = "");

// The VM name guestkeeper gives a work unit: "zemlo_" and the first 16 hex
// digits of the MD5 digest of its name.
std::string vm_name_for(const std::string& wu_name);
// The VM of the harness's work unit: vm_name_for("test_wu").
std::string test_vm();

// A guest scenario that does nothing until something else ends the job.
extern const char kIdleGuest[];

// The files the runtime leaves for the client: zemlo_finish(status),
// finish_with_message(status, message, notice), and
// zemlo_temporary_exit(delay, reason or none, notice).
std::string finish_text(int status);
std::string finish_text(int status, const std::string& message, bool notice);
std::string temporary_text(int delay, const std::string& reason = "", bool notice = false);

// How a job should have ended.
struct ExpectedEnd {
  std::string end_file;  // "zemlo_finish_called", "zemlo_temporary_exit" or ""
  std::string end_text;  // its exact content
  int exit_status = 0;  // the job process's exit code
  std::vector<std::string> log_lines;  // each somewhere in stderr.txt
  bool vm_left = false;  // the VM `vm` is still registered afterwards
};
ExpectedEnd finished(int status, std::vector<std::string> log_lines = {});
ExpectedEnd temporary(const std::string& text, std::vector<std::string> log_lines = {});

// The numbers in element `element` of each status message of a report (or
// of one run of it), in order.
std::vector<double> status_values(const std::string& report_json, const std::string& element);

// The number in the first <element> of an XML text, or -1.
double element_number(const std::string& xml, const std::string& element);

// SIGKILL for every process working in `folder`: a job and the VBoxManage
// commands it runs, all at once, as a power cut ends them. With `below_too`
// also those working in a folder inside it (a QEMU in its VM folder).
void kill_processes_in(const std::string& folder, bool below_too = false);

// Process ids of qemu-system-x86_64 processes whose command line mentions
// `folder` (a slot names one job's QEMU), as it stands or as QEMU's option
// lists spell it (commas doubled).
std::vector<long> qemu_processes_under(const std::string& folder);

// Checks the end with EXPECTs (a failed one shows the log and the commands).
void expect_end(const JobResult& result, const ExpectedEnd& expected, const std::string& vm);

class JobHarness {
 public:
  // `slot_name`: the slot's folder in the scratch folder (a name with a
  // comma, say, to see that nothing takes the comma for a separator).
  explicit JobHarness(const std::string& slot_name = "slot");
  ~JobHarness();
  JobHarness(const JobHarness&) = delete;
  JobHarness& operator=(const JobHarness&) = delete;

  const std::string& slot() const { return slot_; }
  const std::string& vbox_home() const { return vbox_home_; }
  const std::string& project_dir() const { return project_; }
  std::string slot_file(const std::string& name) const { return slot_ + "/" + name; }

  // Prepares the slot and the home from `setup`, runs zemlo-client to its end
  // (taking the once_running steps) and collects everything.
  JobResult run(const JobSetup& setup);
  // The same in the background: start() returns at once, finish() waits for
  // the client and collects. One background run at a time; with
  // `interactive` the client reads actions from type().
  void start(const JobSetup& setup, bool interactive = false);
  void type(const std::string& action);
  JobResult finish();
  // Waits until the slot's stderr.txt holds `text` (`times` times: a
  // restarted job logs into the same file).
  bool wait_for_log(const std::string& text, double seconds, int times = 1) const;
  // Waits until the job has taken a control message holding `message` (e.g.
  // "<quit/>") that the client posted: the control channel of the slot's
  // mapped area holds it and is no longer marked full. Mapped areas only
  // (the client's default).
  bool wait_for_control_taken(const std::string& message, double seconds) const;
  // The text last posted on channel `index` of the slot's mapped area (a
  // message stays there once taken; see runtime/shmem.h), "" when none.
  std::string channel_text(int index) const;
  // Creates the file `name` in the VirtualBox home: the release of commands
  // held by a "delay ... until=name" fault.
  void release(const std::string& name) const;
  void write_faults(const std::string& faults) const;

  // `guestkeeper --status [--json] SLOT` of this job, in the programs'
  // environment, run from the harness's own folder (not the slot).
  RunResult status(bool json) const;
  // Runs status(true) until its output holds every one of `parts` or
  // `seconds` have passed; the last output either way.
  RunResult wait_for_status(const std::vector<std::string>& parts, double seconds) const;

  // VBoxManage -q <args> against this harness's home.
  RunResult vboxmanage(const std::vector<std::string>& args) const;
  // The VM's "VMState" as showvminfo --machinereadable prints it ("" when
  // unknown); under the QEMU controller QEMU's own run state, asked through
  // the VM's monitor socket ("running", "paused", ...).
  std::string vm_state(const std::string& vm) const;
  // Polls vm_state() until it equals `state` or `seconds` have passed.
  bool wait_for_state(const std::string& vm, const std::string& state, double seconds) const;

  // Environment entries for the programs: PATH with the stand-ins first
  // (none for a setup `without_virtualbox`; no VBoxManage at all under the
  // QEMU controller), VBOX_USER_HOME.
  std::vector<std::string> environment() const;
  // The folder of a VM of this job under the QEMU controller (which may not
  // exist).
  std::string qemu_vm_folder(const std::string& vm) const;

 private:
  void prepare(const JobSetup& setup);
  std::vector<std::string> client_argv(const JobSetup& setup) const;
  JobResult collect(int client_status, const std::string& client_out) const;
  void kill_vm_processes() const;

  TempDir root_;
  std::string slot_;
  std::string project_;
  std::string vbox_home_;
  bool without_virtualbox_ = false;
  VM_CONTROLLER controller_ = VM_CONTROLLER::STANDIN;
  bool without_qemu_ = false;
  pid_t background_ = -1;
  int typed_fd_ = -1;
};

}  // namespace gk_test
