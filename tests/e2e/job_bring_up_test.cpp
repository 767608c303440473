// Every way bringing the VM up can fail, each brought about for real in the
// VBoxManage stand-in, with the note the volunteer reads and how the client
// is told: try again tomorrow, or finish with an error. Each case proves its
// row of the table of ends in docs/job-life.md.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/documented_ends.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace {

const char kCleanUp[] = "VM environment needed to be cleaned up.";
// VirtualBox's E_FAIL, the result of a failed power-up, as the job's status.
const int kPowerUpFailed = static_cast<int>(0x80004005u);

struct BringUpCase {
  std::string name;
  JobSetup setup;
  ExpectedEnd end;
  bool started;  // a startvm reached the stand-in
  std::string row;  // the start of its row's trigger in the table of ends
};

void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

BringUpCase failing(const std::string& name, const std::string& faults, ExpectedEnd end, bool vm_left,
                    bool started = true) {
  BringUpCase c{name, {}, std::move(end), started, ""};
  c.setup.job_xml = standard_job();
  c.setup.scenario = kIdleGuest;
  c.setup.faults = faults;
  c.end.vm_left = vm_left;
  return c;
}

ExpectedEnd retry_later(const std::string& reason, std::vector<std::string> lines) {
  return temporary(temporary_text(86400, reason), std::move(lines));
}

std::string power_up_failure(const std::string& status) { return "powerup-fail text=" + status + "\n"; }

// A VM of the job's name, registered and running before the job starts, as
// an earlier run that was killed would leave it.
void leave_running_vm(JobHarness& h) {
  h.vboxmanage({"createvm", "--name", test_vm(), "--basefolder", h.slot(), "--register"});
  h.vboxmanage({"startvm", test_vm(), "--type", "headless"});
  remove_tree(h.vbox_home() + "/standin-commands.log");  // only the job's own commands count
}

// The row of the table of ends each case proves.
const struct {
  const char* name;
  const char* row;
} kBringUpRows[] = {
    {"CleanUpNeeded", "bring-up: VirtualBox must be cleaned up"},
    {"AlreadyRunning", "bring-up: the VM was already running"},
    {"ClientTooOld", "bring-up: the VM's settings are invalid"},
    {"ServiceCrashed", "bring-up: VirtualBox's service crashed"},
    {"SessionLocked", "bring-up: session lock error"},
    {"HardwareAccelerationDisabled", "bring-up: VT-x/AMD-V disabled"},
    {"HardwareAccelerationMissing", "bring-up: the VM needs hardware acceleration"},
    {"HardwareAccelerationInUse", "bring-up: another hypervisor"},
    {"HostOutOfMemory", "bring-up: the host is out of memory"},
    {"OtherPowerUpFailure", "bring-up: any other failure"},
    {"RegisterOnly", "bring-up: `--register_only`"},
};

std::vector<BringUpCase> bring_up_failures() {
  std::vector<BringUpCase> cases;

  // The client asks to stop before the VM is started: every VirtualBox
  // command is held until the job has taken the quit message.
  BringUpCase stop =
      failing("CleanUpNeeded", "delay seconds=300 until=quit_taken\n",
              retry_later(kCleanUp, {"    ZEMLO will be notified that it needs to clean up the environment.",
                                     "    This is a temporary problem and so this job will be rescheduled "
                                     "for another time."}),
              true, false);
  stop.setup.client_args = {"--schedule", "quit@0"};
  stop.setup.once_started = [](JobHarness& h) {
    EXPECT_TRUE(h.wait_for_control_taken("<quit/>", 120)) << "the job never took the quit message";
    h.release("quit_taken");
  };
  cases.push_back(stop);

  BringUpCase running =
      failing("AlreadyRunning", "fail match=poweroff\n",
              retry_later(kCleanUp, {"   NOTE: VM was already running.",
                                     "    This might be a temporary problem and so this job will be "
                                     "rescheduled for another time."}),
              true, false);
  running.setup.before_start = leave_running_vm;
  cases.push_back(running);

  // A 64-bit guest on a client too old to allow hardware acceleration.
  BringUpCase old_client = failing(
      "ClientTooOld", "",
      retry_later(
          "Please upgrade ZEMLO to the latest version.",
          {"ERROR: Invalid configuration.  VM type requires acceleration but the current configuration "
           "cannot support it."}),
      true, false);
  old_client.setup.job_xml = standard_job("<os_name>Ubuntu_64</os_name>\n");
  cases.push_back(old_client);

  cases.push_back(
      failing("ServiceCrashed", "rpc command=startvm\n",
              finished(-148, {"    VboxSvc crashed while attempting to restore the current snapshot.  "
                              "This is a critical",
                              "    operation and this job cannot be recovered."}),
              true));
  // VirtualBox's own callers retry a lock error for half a minute first.
  cases.push_back(failing("SessionLocked", "fail command=startvm code=0x80bb0007 text=\"locked\"\n",
                          retry_later(kCleanUp, {"   NOTE: VM session lock error encountered."}), true));
  cases.push_back(failing(
      "HardwareAccelerationDisabled", power_up_failure("VERR_VMX_MSR_LOCKED_OR_DISABLED"),
      finished(
          -148,
          {"   NOTE: ZEMLO has detected that your computer's processor supports hardware acceleration for",
           "    Intel calls it 'VT-x'", "    AMD calls it 'AMD-V'",
           "    More information can be found here: https://",
           "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"}),
      false));
  cases.push_back(
      failing("HardwareAccelerationMissing", power_up_failure("VERR_VMX_NO_VMX"),
              finished(kPowerUpFailed, {"   NOTE: VirtualBox has reported an improperly configured virtual "
                                        "machine. It was configured to require",
                                        "    Please report this issue to the project so that it can be "
                                        "addresssed."}),
              false));
  cases.push_back(
      failing("HardwareAccelerationInUse", power_up_failure("VERR_VMX_IN_VMX_ROOT_MODE"),
              retry_later("Forign VM Hypervisor locked hardware acceleration features.",
                          {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked "
                           "the hardware acceleration"}),
              true));
  cases.push_back(
      failing("HostOutOfMemory", power_up_failure("VERR_NO_MEMORY"),
              retry_later("VM Hypervisor was unable to allocate enough memory to start VM.",
                          {"   NOTE: VirtualBox has failed to allocate enough memory to start the "
                           "configured virtual machine."}),
              true));
  cases.push_back(failing("OtherPowerUpFailure", power_up_failure("VERR_PDM_DEVICE_NOT_FOUND"),
                          finished(kPowerUpFailed, {"VM failed to start.", "Hypervisor System Log:"}),
                          false));

  // The VM is built and registered, and stays so: registering it is all
  // that was asked.
  BringUpCase register_only = failing("RegisterOnly", "", finished(-108), true, false);
  register_only.setup.job_args = {"--register_only"};
  cases.push_back(register_only);
  for (BringUpCase& c : cases) {
    for (const auto& entry : kBringUpRows) {
      if (c.name == entry.name) c.row = entry.row;
    }
  }
  return cases;
}

class JobBringUp : public ::testing::TestWithParam<BringUpCase> {};

TEST_P(JobBringUp, FailsAsExpected) {
  const BringUpCase& c = GetParam();
  ASSERT_FALSE(c.row.empty()) << c.name << " proves no row of the table of ends";
  const DocumentedEnd* documented = documented_end(c.row);
  ASSERT_NE(nullptr, documented);
  JobHarness harness;
  JobResult r = harness.run(c.setup);
  expect_end(r, c.end, test_vm());
  expect_documented_end(harness, r, *documented);
  EXPECT_EQ(c.started, r.commands.find(" startvm " + test_vm() + " --type headless") != std::string::npos);
  // The main loop never ran.
  EXPECT_EQ(std::string::npos, r.log.find("Preference change detected"));
}

INSTANTIATE_TEST_SUITE_P(Table, JobBringUp, ::testing::ValuesIn(bring_up_failures()),
                         [](const ::testing::TestParamInfo<BringUpCase>& info) { return info.param.name; });

}  // namespace

std::vector<std::string> bring_up_rows() {
  std::vector<std::string> rows;
  for (const BringUpCase& c : bring_up_failures()) rows.push_back(c.row);
  return rows;
}

}  // namespace gk_test
