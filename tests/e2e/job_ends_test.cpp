// Every way a job can end, each run for real: guestkeeper under the client
// stand-in, driving the VBoxManage stand-in, with the guest, the client or an
// injected VirtualBox fault bringing the end about. The cases are those of
// the table of ends in docs/job-life.md: each proves its row, and every row
// is run here, in job_bring_up_test.cpp, or named below with the test that
// checks it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/documented_ends.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"

namespace gk_test {
namespace {

// The reason the client is shown for each retry that vm_failure_ends expects. Lost communication,
// a refused pause, a refused resume and a failed checkpoint snapshot all end with this text and
// the 86400-second delay, and only their log lines tell them apart.
const char kUnmanageable[] = "VM job unmanageable, restarting later.";

// One run for the JobEnd suite: the harness consumes setup, expect_end checks end, and also runs
// last. The name does double duty. It becomes the gtest parameter name, so it must be unique and
// hold only letters, digits and underscores, and its beginning selects the documented row through
// kRowOfCase.
struct EndCase {
  std::string name;
  JobSetup setup;
  ExpectedEnd end;
  // Checks beyond the common ones; may be empty.
  std::function<void(const JobHarness&, const JobResult&)> also;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of EndCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Builds a case that the client brings about: the guest idles, so the single step in once_running
// is what ends the job. A second step has to be appended by the caller afterwards, as the
// suspended cases do.
EndCase with_client_action(const std::string& name, const std::string& job, const std::string& action,
                           const ExpectedEnd& end) {
  EndCase c{name, {}, end, nullptr};
  c.setup.job_xml = job;
  c.setup.scenario = kIdleGuest;
  c.setup.once_running = {{1, action, "", ""}};
  return c;
}

// Builds a case with no client step, so the end must come from the guest's scenario, from the job
// description, or from whatever the caller adds to setup afterwards.
EndCase with_guest(const std::string& name, const std::string& job, const std::string& scenario,
                   const ExpectedEnd& end) {
  EndCase c{name, {}, end, nullptr};
  c.setup.job_xml = job;
  c.setup.scenario = scenario;
  return c;
}

// Sets the faults before the run starts, so they already apply to the first VBoxManage call. Each
// fault line needs its own newline. A fault meant to strike only once the VM runs goes into
// once_running instead, as LostCommunication does.
EndCase with_faults(const std::string& name, const std::string& faults, const ExpectedEnd& end) {
  EndCase c = with_guest(name, standard_job(), kIdleGuest, end);
  c.setup.faults = faults;
  return c;
}

// The end shared by the four refused versions. The text sent with the exit and the line in the log
// are worded differently, so both are spelled out here, and no VM may be left because the refusal
// comes before one is created.
ExpectedEnd refused_version() {
  ExpectedEnd e =
      temporary(temporary_text(86400, "Incompatible version of VirtualBox detected; please upgrade.", true),
                {"Incompatible version of VirtualBox detected. Please upgrade to a later version."});
  e.vm_left = false;
  return e;
}

// Takes the end by value and returns the changed copy, so a case can wrap temporary(...) inline
// without a named variable.
ExpectedEnd with_vm(ExpectedEnd e, bool left) {
  e.vm_left = left;
  return e;
}

// A plain substring search in everything VBoxManage was asked during the run, so it proves neither
// order nor count. Callers put spaces around a command so that it matches as a whole word; with
// present set to false the command must not appear at all.
void expect_command(const JobResult& r, const std::string& command, bool present = true) {
  EXPECT_EQ(present, r.commands.find(command) != std::string::npos) << command;
}

// Has the signature of EndCase::also so that it can be assigned directly. It shows that the job
// ended before it tried to create a VM.
void expect_no_vm_work(const JobHarness&, const JobResult& r) { expect_command(r, " createvm ", false); }

std::vector<EndCase> start_up_ends() {
  std::vector<EndCase> cases;
  EndCase none = with_guest(
      "NoVirtualBox", standard_job(), kIdleGuest,
      with_vm(temporary(temporary_text(86400, "Detection of VM Hypervisor failed."),
                        {"VirtualBox is not installed: no VBoxManage program was found on PATH.",
                         "Could not detect VM Hypervisor. Rescheduling execution for a later date."}),
              false));
  none.setup.without_virtualbox = true;
  none.also = [](const JobHarness&, const JobResult& r) {
    EXPECT_EQ(std::string::npos, r.log.find("Detected: VirtualBox")) << "no version was found";
    EXPECT_EQ("", r.commands) << "no VBoxManage ran";
  };
  cases.push_back(none);
  cases.push_back(with_faults(
      "SetupFails", "fail match=--version\n",
      with_vm(temporary(temporary_text(86400, "Detection of VM Hypervisor failed."),
                        {"Could not detect VM Hypervisor. Rescheduling execution for a later date."}),
              false)));
  cases.back().also = expect_no_vm_work;

  EndCase sandbox =
      with_guest("SandboxWithWindow", standard_job(), kIdleGuest,
                 with_vm(temporary(temporary_text(86400, "Incompatible configuration detected."),
                                   {"Detected: Sandbox Configuration Enabled",
                                    "Invalid configuration detected.",
                                    "NOTE: ZEMLO cannot be installed as a service and run VirtualBox in "
                                    "headfull mode at the same time."}),
                         false));
  sandbox.setup.init_data = "<using_sandbox>1</using_sandbox>\n<vbox_window>1</vbox_window>\n";
  sandbox.also = expect_no_vm_work;
  cases.push_back(sandbox);

  for (const char* version : {"4.2.6", "4.2.18", "4.3.0", "4.2.60"}) {
    std::string name = std::string("RefusedVersion_") + version;
    for (char& ch : name) ch = ch == '.' ? '_' : ch;
    cases.push_back(with_faults(name, std::string("version text=") + version + "\n", refused_version()));
    cases.back().also = expect_no_vm_work;
  }
  EndCase accepted = with_guest("AcceptedVersion_4_3_10", standard_job(), "complete zemlo_finished 0\n",
                                finished(0, {"Detected: VirtualBox VboxManage Interface (Version: 4.3.10)",
                                             "VM Completion File Detected."}));
  accepted.setup.faults = "version text=4.3.10\n";
  cases.push_back(accepted);

  cases.push_back(with_faults(
      "HypervisorNotAnswering", "fail match=\"list hostinfo\"\n",
      with_vm(
          temporary(temporary_text(86400, "Communication with VM Hypervisor failed."),
                    {"WARNING: Communication with VM Hypervisor failed.",
                     "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."}),
          false)));
  // An empty answer: one warning, and the retry gives its reason in full.
  cases.push_back(with_faults(
      "HypervisorSilent", "silent match=\"list hostinfo\"\n",
      with_vm(temporary(
                  temporary_text(86400, "Communication with VM Hypervisor failed. (Possibly Out of Memory)."),
                  {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
                   "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."}),
              false)));
  cases.back().also = [](const JobHarness&, const JobResult& r) {
    EXPECT_EQ(1, occurrences(r.log, "WARNING: Communication with VM Hypervisor failed.")) << r.log;
  };
  cases.push_back(with_faults(
      "KernelDriverMissing", "vboxdrv-missing\n",
      with_vm(
          temporary(temporary_text(86400, "Please update/recompile VirtualBox kernel drivers."),
                    {"WARNING: The vboxdrv kernel module is not loaded.",
                     "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."}),
          false)));

  cases.push_back(with_guest("JobDescriptionBroken", "<vbox_job>\n<os_name>Linux26</os_name>\n", kIdleGuest,
                             finished(-112, {"ERROR: Cannot parse job file: -112"})));
  cases.back().also = expect_no_vm_work;
  EndCase missing = with_guest("JobDescriptionMissing", "", kIdleGuest,
                               finished(-108, {"VBOX_JOB::parse(): can't open job file vbox_job.xml",
                                               "ERROR: Cannot parse job file: -108"}));
  missing.also = expect_no_vm_work;
  cases.push_back(missing);

  // A hypervisor name that is none of ours breaks the description: the job
  // ends at once, before VirtualBox is even looked for (its detection would
  // fail here and end the job as a retry instead).
  auto unknown_hypervisor = [](const std::string& name, const std::string& job, std::vector<std::string> args,
                               const std::string& shown) {
    EndCase c = with_faults(name, "fail match=--version\n",
                            finished(-112, {"ERROR: Unknown hypervisor '" + shown +
                                            "' (expected virtualbox, qemu or auto)"}));
    c.setup.job_xml = job;
    c.setup.job_args = std::move(args);
    c.also = [](const JobHarness&, const JobResult& r) { expect_command(r, "--version", false); };
    return c;
  };
  cases.push_back(unknown_hypervisor("UnknownHypervisorInTheJob",
                                     standard_job("<hypervisor>xen</hypervisor>\n"), {}, "xen"));
  cases.push_back(
      unknown_hypervisor("EmptyHypervisorInTheJob", standard_job("<hypervisor></hypervisor>\n"), {}, ""));
  cases.push_back(unknown_hypervisor("UnknownHypervisorOption", standard_job(),
                                     {"--hypervisor", "VirtualBox"}, "VirtualBox"));
  cases.push_back(unknown_hypervisor("OptionOverridesTheJobsHypervisor",
                                     standard_job("<hypervisor>virtualbox</hypervisor>\n"),
                                     {"--hypervisor", "kvm"}, "kvm"));
  // A job for QEMU never falls through to VirtualBox: on a host without
  // QEMU it is retried as on one without a hypervisor, and VBoxManage is not
  // asked.
  EndCase qemu = with_guest(
      "QemuNotInstalled", standard_job("<hypervisor>qemu</hypervisor>\n"), kIdleGuest,
      with_vm(temporary(temporary_text(86400, "Detection of VM Hypervisor failed."),
                        {"QEMU is not installed: no qemu-system-x86_64 program was found on PATH.",
                         "Could not detect VM Hypervisor. Rescheduling execution for a later date."}),
              false));
  qemu.setup.without_qemu = true;
  qemu.also = [](const JobHarness&, const JobResult& r) { EXPECT_EQ("", r.commands) << "no VBoxManage ran"; };
  cases.push_back(qemu);
  // The option wins over the job's name, so a job naming an unknown one runs.
  EndCase overridden =
      with_guest("HypervisorOptionRunsTheJob", standard_job("<hypervisor>xen</hypervisor>\n"),
                 "complete zemlo_finished 0\n", finished(0, {"VM Completion File Detected."}));
  overridden.setup.job_args = {"--hypervisor", "virtualbox"};
  cases.push_back(overridden);
  // "auto" takes VirtualBox where VBoxManage answers (the stand-in does).
  cases.push_back(
      with_guest("AutoChoosesAnsweringVirtualBox", standard_job("<hypervisor>auto</hypervisor>\n"),
                 "complete zemlo_finished 0\n",
                 finished(0, {"Detected: VirtualBox VboxManage Interface", "VM Completion File Detected."})));

  ExpectedEnd past_duration;
  past_duration.exit_status = 197;
  EndCase past = with_guest("PastTheFixedDuration", standard_job("<job_duration>50</job_duration>\n"),
                            kIdleGuest, past_duration);
  past.setup.slot_files = {{"vbox_checkpoint.xml",
                            "<vbox_checkpoint>\n<elapsed_time>50.5</elapsed_time>\n<cpu_time>20</cpu_time>\n"
                            "</vbox_checkpoint>\n"}};
  past.also = [](const JobHarness& h, const JobResult& r) {
    expect_no_vm_work(h, r);
    EXPECT_EQ(std::string::npos, r.log.find("Starting VM"));
  };
  cases.push_back(past);
  return cases;
}

// Ends that the client asks for or causes by falling silent. Each kind of stop is tried with the
// standard job, which powers the VM off, and with the savestate option, which takes a snapshot and
// then saves the VM's state.
std::vector<EndCase> client_ends() {
  std::vector<EndCase> cases;
  std::string saving = standard_job("<enable_vm_savestate_usage/>\n");
  // A retry after 86400 seconds with no reason text. The heartbeat cases start from the same end,
  // so a silent client must leave the job just as a quit does.
  ExpectedEnd quit_end = temporary(temporary_text(86400));

  EndCase quit = with_client_action("QuitPowersOff", standard_job(), "quit", quit_end);
  // Without the savestate option nothing of the running machine is kept: the VM is powered off, no
  // snapshot is taken, and the VM stays registered in the powered-off state.
  quit.also = [](const JobHarness& h, const JobResult& r) {
    expect_command(r, " controlvm " + test_vm() + " poweroff");
    expect_command(r, " snapshot " + test_vm() + " take", false);
    EXPECT_EQ("poweroff", h.vm_state(test_vm()));
  };
  cases.push_back(quit);

  auto saved_with_snapshot = [](const JobHarness& h, const JobResult& r) {
    expect_command(r, " snapshot " + test_vm() + " take");
    expect_command(r, " controlvm " + test_vm() + " savestate");
    EXPECT_EQ("saved", h.vm_state(test_vm()));
    // The snapshot's checkpoint holds the time run since the first pass.
    EXPECT_GE(element_number(read_file(h.slot_file("vbox_checkpoint.xml")), "elapsed_time"), 1);
  };
  EndCase quit_saving = with_client_action("QuitSavesWithSnapshot", saving, "quit", quit_end);
  quit_saving.also = saved_with_snapshot;
  cases.push_back(quit_saving);

  // The runtime gives up on a silent client after 30 seconds.
  ExpectedEnd silent_end = quit_end;
  silent_end.log_lines = {"No heartbeat from client for 30 sec"};
  EndCase silent = with_client_action("NoHeartbeatPowersOff", standard_job(), "stop_heartbeat", silent_end);
  // push_back copied quit into the list, so the local variable still holds its check and can lend
  // it here.
  silent.also = quit.also;
  cases.push_back(silent);
  EndCase silent_saving =
      with_client_action("NoHeartbeatSavesWithSnapshot", saving, "stop_heartbeat", silent_end);
  silent_saving.also = saved_with_snapshot;
  cases.push_back(silent_saving);

  // A paused VM is saved or removed the same way.
  EndCase paused_quit =
      with_client_action("QuitWhileSuspendedSavesWithSnapshot", saving, "suspend", quit_end);
  // The suspend from with_client_action is the first step and this quit the second, tied to the
  // paused state. Swapping them would end the job before it was ever paused.
  paused_quit.setup.once_running.push_back({0, "quit", "", "paused"});
  paused_quit.also = saved_with_snapshot;
  cases.push_back(paused_quit);
  EndCase paused_abort =
      with_client_action("AbortWhileSuspendedTearsDown", standard_job(), "suspend", finished(194));
  paused_abort.setup.once_running.push_back({0, "abort", "", "paused"});
  // An abort is final, so the VM is unregistered and its files deleted, unlike after a quit, which
  // leaves the VM for the next run.
  paused_abort.also = [](const JobHarness&, const JobResult& r) {
    expect_command(r, " unregistervm " + test_vm() + " --delete");
  };
  cases.push_back(paused_abort);

  EndCase abort = with_client_action("AbortTearsDown", standard_job(), "abort", finished(194));
  abort.also = [](const JobHarness&, const JobResult& r) {
    expect_command(r, " unregistervm " + test_vm() + " --delete");
  };
  cases.push_back(abort);
  return cases;
}

// A guest that ends the job by itself, held until the driver's first
// main-loop pass so that the driver has seen it online, however slow the
// host; it then works `scenario`.
EndCase with_stopping_guest(const std::string& name, const std::string& job, const std::string& scenario,
                            const ExpectedEnd& end) {
  // The guest blocks on the file online_seen in the shared folder before it does anything else.
  // The once_started hook below creates that file; the two names must agree or the guest never
  // goes on.
  EndCase c = with_guest(name, job, "wait online_seen\n" + scenario, end);
  c.setup.once_started = [](JobHarness& h) {
    // EXPECT and not ASSERT: if the log line never comes, the failure is recorded but the file is
    // still written, so the guest is released and the run can end.
    EXPECT_TRUE(h.wait_for_log("Preference change detected", 120));
    write_file(h.slot_file("shared/online_seen"), "");
  };
  return c;
}

std::vector<EndCase> guest_ends() {
  std::vector<EndCase> cases;
  cases.push_back(with_stopping_guest("CompletionFile", standard_job(), "run 1\ncomplete zemlo_finished 0\n",
                                      finished(0, {"VM Completion File Detected."})));
  cases.push_back(with_stopping_guest("CompletionFileNonZeroStatus", standard_job(),
                                      "run 1\ncomplete zemlo_finished 7\n",
                                      finished(1, {"VM Completion File Detected."})));
  // The log line ends with its full stop; no line of its own holds it.
  ExpectedEnd notice = finished(0, {"VM Completion File Detected.", "VM Completion Message: All done.\n"});
  // The message keeps the newline that ends its line in the file.
  notice.end_text = finish_text(0, "All done\n", true);
  cases.push_back(with_stopping_guest("CompletionFileWithNotice", standard_job(),
                                      "run 1\ncomplete zemlo_finished 0 All done\n", notice));

  // The slot's image is a link to a file outside the slot: tearing the VM
  // down removes the link, never the file it points to.
  EndCase linked = with_stopping_guest("LinkedImage", standard_job(), "run 1\ncomplete zemlo_finished 0\n",
                                       finished(0, {"VM Completion File Detected."}));
  linked.setup.before_start = [](JobHarness& h) {
    const std::string outside = h.slot() + "/../outside_image.vdi";
    ASSERT_EQ(0, rename(h.slot_file("vm_image.vdi").c_str(), outside.c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), h.slot_file("vm_image.vdi").c_str()));
  };
  linked.also = [](const JobHarness& h, const JobResult&) {
    EXPECT_NE(std::string::npos, read_file(h.slot() + "/../outside_image.vdi").find("#guest-scenario"))
        << "the file the slot's link pointed to was deleted";
    struct stat link;
    EXPECT_NE(0, lstat(h.slot_file("vm_image.vdi").c_str(), &link)) << "the slot's link is still there";
  };
  cases.push_back(linked);

  auto request_removed = [](const JobHarness& h, const JobResult& r) {
    EXPECT_FALSE(path_exists(h.slot_file("shared/zemlo_temporary_exit_request")));
    expect_command(r, " snapshot " + test_vm() + " take");
    expect_command(r, " controlvm " + test_vm() + " poweroff");
  };
  EndCase later = with_stopping_guest("TemporaryExitFile", standard_job(),
                                      "run 1\ntemporary-exit zemlo_temporary_exit_request 3600\n",
                                      temporary(temporary_text(3600), {"VM Temporary Exit File Detected."}));
  later.also = request_removed;
  cases.push_back(later);
  EndCase later_notice =
      with_stopping_guest("TemporaryExitFileWithNotice", standard_job(),
                          "run 1\ntemporary-exit zemlo_temporary_exit_request 600 Back soon\n",
                          temporary(temporary_text(600, "Back soon\n", true),
                                    {"VM Temporary Exit Message: Back soon.\n"}));
  later_notice.also = request_removed;
  cases.push_back(later_notice);

  cases.push_back(with_stopping_guest(
      "HostOutOfMemory", standard_job(), "run 3\nvmlog VERR_NO_MEMORY\ncrash\n",
      temporary(temporary_text(86400, "VM Hypervisor was unable to allocate enough memory."),
                {"NOTE: VirtualBox has failed to allocate enough memory to continue."})));
  cases.push_back(with_stopping_guest("PrematureShutdown", standard_job("<job_duration>200</job_duration>\n"),
                                      "run 3\npoweroff\n",
                                      finished(194, {"VM Premature Shutdown Detected."})));
  cases.push_back(with_stopping_guest("Crash", standard_job(), "run 3\ncrash\n",
                                      finished(194, {"VM Premature Shutdown Detected."})));
  // A guru meditation leaves the VM process frozen, but alive: the tear-down
  // must power it off, or the VM stays registered, its disks held.
  EndCase guru = with_stopping_guest("GuruMeditation", standard_job(), "run 3\nguru\n",
                                     finished(194, {"VM Premature Shutdown Detected.", "Powering off VM."}));
  guru.also = [](const JobHarness& h, const JobResult& r) {
    expect_command(r, " controlvm " + test_vm() + " poweroff");
    EXPECT_EQ(std::string::npos, r.log.find("Keeping the VM's files")) << "its disks could not be detached";
    EXPECT_TRUE(vm_processes(h.slot()).empty()) << "the VM process outlived its job";
  };
  cases.push_back(guru);
  cases.push_back(with_stopping_guest("NormalExit", standard_job(), "run 3\npoweroff\n",
                                      finished(0, {"Virtual machine exited."})));
  cases.push_back(with_stopping_guest(
      "GuestOutOfMemory", standard_job(), "run 1\nvmlog EXIT_OUT_OF_MEMORY\nrun 300 cpu=0\n",
      finished(205, {"ERROR: VM reports there is not enough memory to finish the task."})));
  return cases;
}

std::vector<EndCase> vm_failure_ends() {
  std::vector<EndCase> cases;
  ExpectedEnd unmanageable = temporary(temporary_text(86400, kUnmanageable));

  EndCase lost = with_client_action("LostCommunication", standard_job(), "", unmanageable);
  lost.setup.once_running = {{1, "", "fail command=showvminfo times=1\n", ""}};
  lost.end.log_lines = {
      "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a later time."};
  cases.push_back(lost);
  // From some pass on VirtualBox no longer answers for the state: the entry
  // of the failure precedes the line, and the VM is powered off without
  // waiting on a state nobody can read (its process's end shows it is off).
  EndCase lost_for_good = with_client_action("LostCommunicationForGood", standard_job(), "", unmanageable);
  lost_for_good.setup.once_running = {{1, "", "fail command=showvminfo\n", ""}};
  lost_for_good.end.log_lines = {
      "Error in VM state for VM",
      "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a later time.",
      "Successfully stopped VM."};
  lost_for_good.also = [](const JobHarness& h, const JobResult& r) {
    expect_command(r, " controlvm " + test_vm() + " poweroff");
    EXPECT_EQ(std::string::npos, r.log.find("VM did not power off when requested")) << "the VM was off";
    EXPECT_TRUE(vm_processes(h.slot()).empty()) << "the VM process outlived its job";
  };
  cases.push_back(lost_for_good);

  // VirtualBox's own callers retry a lock error for half a minute first.
  EndCase pause = with_client_action("PauseRefused", standard_job(), "suspend", unmanageable);
  pause.setup.faults = "fail match=\" pause\" code=0x80bb0007 text=\"locked\"\n";
  pause.end.log_lines = {"ERROR: VM task failed to pause, rescheduling task for a later time."};
  cases.push_back(pause);
  EndCase resume = with_client_action("ResumeRefused", standard_job(), "suspend", unmanageable);
  resume.setup.faults = "fail match=\" resume\" code=0x80bb0007 text=\"locked\"\n";
  resume.setup.once_running.push_back({0, "resume", "", "paused"});
  resume.end.log_lines = {"ERROR: VM task failed to resume, rescheduling task for a later time."};
  cases.push_back(resume);

  // A negative interval makes every pass in which the client allows a
  // checkpoint take one, whatever the random offset.
  EndCase snapshot =
      with_guest("CheckpointSnapshotFails",
                 standard_job("<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n"),
                 kIdleGuest, unmanageable);
  snapshot.setup.faults = "fail match=\"take\"\n";
  snapshot.setup.client_args = {"--checkpoint-period", "1"};
  snapshot.end.log_lines = {
      "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2147467259)"};
  cases.push_back(snapshot);

  EndCase duration =
      with_guest("FixedDuration", standard_job("<job_duration>3</job_duration>\n"), kIdleGuest, finished(0));
  duration.also = [](const JobHarness& h, const JobResult&) {
    EXPECT_FALSE(path_exists(h.slot_file("output")));
  };
  cases.push_back(duration);
  EndCase output = with_guest("FixedDurationWithOutputFile",
                              standard_job("<job_duration>3</job_duration>\n<enable_vemo_dataformat/>\n"),
                              kIdleGuest, finished(0));
  output.also = [](const JobHarness& h, const JobResult&) {
    EXPECT_EQ("Work Unit completed!\n", read_file(h.slot_file("output")));
  };
  cases.push_back(output);
  return cases;
}

// The row of the table of ends each case brings about, by the start of
// the case's name and of the row's trigger.
const struct {
  // Compared with the start of the case's name. The first entry that fits wins, so a prefix must
  // not also begin the name of a case that proves another row. "JobDescription" covers both the
  // broken and the missing file.
  const char* case_prefix;
  // Needs only the beginning of the trigger's text in the table, but enough of it to tell that row
  // from the others.
  const char* row;
} kRowOfCase[] = {
    {"NoVirtualBox", "VirtualBox not installed"},
    {"SetupFails", "VirtualBox not installed"},
    {"SandboxWithWindow", "sandbox and a visible window"},
    {"RefusedVersion_", "VirtualBox 4.2.6"},
    {"AcceptedVersion_", "the guest writes the completion file"},
    {"HypervisorNotAnswering", "`VBoxManage list hostinfo` fails"},
    {"KernelDriverMissing", "`VBoxManage list hostinfo` fails"},
    {"HypervisorSilent", "`VBoxManage list hostinfo` fails"},
    {"JobDescription", "job description missing or malformed"},
    {"UnknownHypervisor", "job description or `--hypervisor` names an unknown hypervisor"},
    {"EmptyHypervisor", "job description or `--hypervisor` names an unknown hypervisor"},
    {"OptionOverridesTheJobsHypervisor", "job description or `--hypervisor` names an unknown hypervisor"},
    {"QemuNotInstalled", "QEMU not installed"},
    {"HypervisorOptionRunsTheJob", "the guest writes the completion file"},
    {"AutoChoosesAnsweringVirtualBox", "the guest writes the completion file"},
    {"PastTheFixedDuration", "restarted past `job_duration`"},
    {"Quit", "the client quits the job"},
    {"NoHeartbeat", "the client quits the job"},
    {"Abort", "the client aborts the job"},
    {"CompletionFile", "the guest writes the completion file"},
    {"LinkedImage", "the guest writes the completion file"},
    {"TemporaryExitFile", "the guest writes the temporary-exit file"},
    {"HostOutOfMemory", "the VM stopped and VirtualBox ran out of host memory"},
    {"PrematureShutdown", "the VM stopped before `job_duration`"},
    {"Crash", "the VM stopped before `job_duration`"},
    {"GuruMeditation", "the VM stopped before `job_duration`"},
    {"NormalExit", "the VM stopped otherwise"},
    {"GuestOutOfMemory", "the guest ran out of memory"},
    {"LostCommunication", "`VBoxManage showvminfo` fails in the loop"},
    {"PauseRefused", "pausing refused"},
    {"ResumeRefused", "resuming refused"},
    {"CheckpointSnapshotFails", "a checkpoint snapshot fails"},
    {"FixedDuration", "`job_duration` reached"},
};

// Rows no case of these two suites runs, and the test that checks each.
const struct {
  // Matched like the rows above, by the beginning of the trigger. An entry that no longer fits any
  // documented row fails the table test.
  const char* row;
  const char* checked_by;
} kRowsCheckedElsewhere[] = {
    {"another guestkeeper still holds the slot's lock file",
     "RuntimeLock.SecondCopyWaits35SecondsThenExitsTemporarily (tests/e2e/runtime_lifecycle_test.cpp): the "
     "35-second wait is the runtime's, run with the test job"},
    {"the VM does not run within 300 s",
     "JobOnlineTimeout.GivesUpAfterFiveMinutes (below), run in the asan stage only: it waits five minutes"},
};

// rfind with position 0 tests for a prefix without searching further: "RefusedVersion_4_2_6"
// begins with "RefusedVersion_" and gives "VirtualBox 4.2.6". A name without an entry gives an
// empty string, which JobEnd rejects and the table test leaves out.
std::string row_of(const std::string& case_name) {
  for (const auto& entry : kRowOfCase) {
    if (case_name.rfind(entry.case_prefix, 0) == 0) return entry.row;
  }
  return "";
}

std::vector<EndCase> all_ends() {
  std::vector<EndCase> cases;
  // The four builders have the same signature, so the list holds plain function pointers. A new
  // group of cases must be added here, or it is neither run nor counted as covering a row.
  for (auto part : {start_up_ends, client_ends, guest_ends, vm_failure_ends}) {
    std::vector<EndCase> more = part();
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

class JobEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(JobEnd, EndsAsExpected) {
  const EndCase& c = GetParam();
  const std::string row = row_of(c.name);
  // Checked before the harness starts, so a case without a documented row fails at once instead of
  // after a full run.
  ASSERT_FALSE(row.empty()) << c.name << " proves no row of the table of ends";
  const DocumentedEnd* documented = documented_end(row);
  ASSERT_NE(nullptr, documented);
  JobHarness harness;
  // The harness has to outlive the checks below, since they still read the slot's files and the
  // VM's state through it.
  JobResult r = harness.run(c.setup);
  expect_end(r, c.end, test_vm());
  // The run is compared twice, with what the case expects and with what the document says, so
  // changing only one of the two shows up as a failure.
  expect_documented_end(harness, r, *documented);
  if (c.also) c.also(harness, r);
}

// Every row of the table is run by a case here or in the bring-up suite, or
// named above with the test that checks it; a new row without either fails.
TEST(JobEndTable, EveryRowIsRunOrNamedWithItsTest) {
  std::vector<std::string> run = bring_up_rows();
  for (const EndCase& c : all_ends()) run.push_back(row_of(c.name));
  std::vector<DocumentedEnd> rows = documented_ends();
  // With an empty list the loop below would check nothing and pass. The lower bound catches a
  // moved document or a table that could not be read.
  ASSERT_GT(rows.size(), 20u) << "the table of ends was not found in docs/job-life.md";
  for (const DocumentedEnd& end : rows) {
    int covered = 0;
    // The test for an empty row is essential: an empty string is a prefix of every trigger, so one
    // case without a row would make the whole table look covered.
    for (const std::string& row : run) covered += !row.empty() && end.trigger.rfind(row, 0) == 0;
    for (const auto& elsewhere : kRowsCheckedElsewhere) covered += end.trigger.rfind(elsewhere.row, 0) == 0;
    EXPECT_GT(covered, 0) << "no case runs this row of the table of ends, nor is it named with its test: "
                          << end.trigger;
  }
  // The check in the other direction: the loop above finds rows without a test, this one finds
  // entries whose row has gone from the table.
  for (const auto& elsewhere : kRowsCheckedElsewhere) EXPECT_NE(nullptr, documented_end(elsewhere.row));
}

INSTANTIATE_TEST_SUITE_P(Table, JobEnd, ::testing::ValuesIn(all_ends()),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// The VM never comes online (its guest freezes at once): guestkeeper gives up
// after its 300 seconds. Nothing shortens that wait, so this one test takes
// five minutes.
// A temporary exit whose file cannot be written (here a folder holds its
// name, as a full disk or quota would refuse it): the run must end without
// tearing the VM down or reporting the unfinished job as done, so that the
// client's next run finds the VM and the checkpoint.
struct UnwritableExitCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> client_args;
  bool quit;  // the client asks the job to quit once it runs
};

void PrintTo(const UnwritableExitCase& c, std::ostream* os) { *os << c.name; }

class UnwritableTemporaryExit : public ::testing::TestWithParam<UnwritableExitCase> {};

// Uses start and finish instead of run, because the quit has to be typed while the job is running.
TEST_P(UnwritableTemporaryExit, EndsWithTheVmAndCheckpointKept) {
  const UnwritableExitCase& c = GetParam();
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = c.scenario;
  setup.client_args = c.client_args;
  // Makes zemlo_temporary_exit a folder with another folder inside. It can then neither be opened
  // for writing nor be removed like a file or an empty folder.
  setup.before_start = [](JobHarness& harness) { make_dirs(harness.slot_file("zemlo_temporary_exit/held")); };
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Successfully started VM", 60));
  if (c.quit) {
    // The same log line that with_stopping_guest waits for, so the quit reaches a driver that is
    // already in its main loop.
    ASSERT_TRUE(h.wait_for_log("Preference change detected", 60));
    h.type("quit");
  }
  JobResult r = h.finish();
  EXPECT_EQ("exited", r.outcome) << r.client_out;
  // The exit status is 0 although the job is not done. What keeps it from counting as finished is
  // the absence of zemlo_finish_called, checked next.
  EXPECT_EQ(0, r.exit_status) << r.log;
  EXPECT_FALSE(path_exists(h.slot_file("zemlo_finish_called"))) << r.log;
  EXPECT_NE(std::string::npos,
            r.log.find(
                "ERROR: cannot ask to be run again later; ending with the VM and the checkpoint kept."))
      << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("Removing VM from VirtualBox.")) << r.log;
  // The log line above only shows that no removal was announced. These checks look at what the
  // next run needs: the registration, the image and the checkpoint.
  EXPECT_NE(std::string::npos, r.registered.find(test_vm())) << r.registered;
  EXPECT_TRUE(path_exists(h.slot_file("vm_image.vdi")));
  EXPECT_TRUE(path_exists(h.slot_file("vbox_checkpoint.xml")));
}

// Three ways to the same failed request: a typed quit, a client whose heartbeat stops, and a guest
// asking for a 60-second pause. The guest then runs on for 300 seconds, so it does not end the job
// by stopping.
INSTANTIATE_TEST_SUITE_P(
    Triggers, UnwritableTemporaryExit,
    ::testing::Values(
        UnwritableExitCase{"client_quit", kIdleGuest, {}, true},
        UnwritableExitCase{"lost_heartbeat", kIdleGuest, {"--no-heartbeat-after", "3"}, false},
        UnwritableExitCase{"guest_request",
                           "run 2 cpu=0\ntemporary-exit zemlo_temporary_exit_request 60\nrun 300 cpu=0\n",
                           {},
                           false}),
    [](const ::testing::TestParamInfo<UnwritableExitCase>& info) { return info.param.name; });

// kRowsCheckedElsewhere gives this test by name as the proof of its row, so a new name has to be
// entered there too.
TEST(JobOnlineTimeout, GivesUpAfterFiveMinutes) {
  JobHarness harness;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "guru\n";
  // Leaves 100 seconds beyond the 300 that guestkeeper waits, so that the job's own limit ends the
  // run and not the harness.
  setup.timeout = 400;
  JobResult r = harness.run(setup);
  ExpectedEnd end = temporary(
      temporary_text(86400, "VM Hypervisor failed to enter an online state in a timely fashion."),
      {"NOTE: VM failed to enter an online state within the timeout period.",
       "  This might be a temporary problem and so this job will be rescheduled for another time."});
  expect_end(r, end, test_vm());
}

}  // namespace
}  // namespace gk_test
