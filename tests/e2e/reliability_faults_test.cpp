// Injected VirtualBox failures at each command of a job's bring-up, main loop
// and tear-down: each must end the job as the job's end tables say (finish
// with a code, or a temporary exit), no VM may be left running, and a job that
// exited temporarily must complete when the client starts it again.
//
// The cases run at once, each its own job in its own slot and VirtualBox home.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"

namespace gk_test {
namespace {

const int kGeneric = static_cast<int>(0x80004005u);  // NS_ERROR_FAILURE
const int kNotFound = static_cast<int>(0x80bb0001u);  // VBOX_E_OBJECT_NOT_FOUND
const int kExecFailed = -148;  // VirtualBox's service unreachable at bring-up
const char kCleanUp[] = "VM environment needed to be cleaned up.";
const char kUnmanageable[] = "VM job unmanageable, restarting later.";
const char kLock[] = "code=0x80bb0007 text=\"The machine is already locked by a session\"";

enum class When { kBringUp, kMainLoop, kTearDown };

struct FAULT_CASE {
  std::string name;
  std::string rule;  // one line of standin-faults.txt
  When when;
  ExpectedEnd end;
};

// Ends expected for a case; vm_left as the harness's helpers set it (a
// temporary exit leaves the VM registered for the next run).
ExpectedEnd ends_finished(int status, bool vm_left = false) {
  ExpectedEnd e = finished(status);
  e.vm_left = vm_left;
  return e;
}
ExpectedEnd ends_temporary(const std::string& reason) { return temporary(temporary_text(86400, reason)); }

std::vector<FAULT_CASE> fault_table() {
  const When b = When::kBringUp, m = When::kMainLoop, t = When::kTearDown;
  return {
      // Bring-up: a failure is permanent unless VirtualBox says the VM is locked.
      {"registration check", "fail command=showvminfo times=1", b, ends_finished(kNotFound)},
      {"disk registration check", "fail command=showhdinfo", b, ends_finished(0)},
      {"createvm", "fail command=createvm", b, ends_finished(kGeneric)},
      {"createvm locked, then free", "fail command=createvm times=3 " + std::string(kLock), b,
       ends_finished(0)},
      {"modifyvm memory", "fail match=\"--memory\"", b, ends_finished(kGeneric)},
      {"storagectl add", "fail match=\"--add ide\"", b, ends_finished(kGeneric)},
      {"storageattach disk", "fail match=\"--type hdd\"", b, ends_finished(kGeneric)},
      {"storageattach disk locked", "fail match=\"--type hdd\" " + std::string(kLock), b,
       ends_temporary(kCleanUp)},
      {"bandwidthctl add", "fail match=\"bandwidthctl\"", b, ends_finished(kGeneric)},
      {"sharedfolder add", "fail command=sharedfolder", b, ends_finished(kGeneric)},
      {"startvm", "fail command=startvm", b, ends_finished(kGeneric)},
      {"startvm locked", "fail command=startvm " + std::string(kLock), b, ends_temporary(kCleanUp)},
      {"startvm service gone", "rpc command=startvm", b, ends_finished(kExecFailed, true)},
      // Main loop: a failed state query or checkpoint is a temporary exit;
      // pause, resume and throttle failures are ridden out.
      {"state query", "fail command=showvminfo times=1", m, ends_temporary(kUnmanageable)},
      {"snapshot take", "fail match=\" take \"", m, ends_temporary(kUnmanageable)},
      {"snapshot list", "fail command=snapshot match=\" list\" times=1", m, ends_temporary(kUnmanageable)},
      // A command that dies by a signal, or prints without end, has failed.
      {"snapshot take killed", "killed match=\" take \"", m, ends_temporary(kUnmanageable)},
      {"state query flooding", "flood command=showvminfo times=1", m, ends_temporary(kUnmanageable)},
      {"pause for the snapshot", "fail match=\" pause\" times=1", m, ends_finished(0)},
      {"resume after the snapshot", "fail match=\" resume\" times=1", m, ends_finished(0)},
      {"CPU cap", "fail match=\"cpuexecutioncap\"", b, ends_finished(0)},
      // Tear-down: failures there cannot keep the job from finishing.
      {"poweroff", "fail match=\" poweroff\"", t,
       finished(0, {"VM did not power off when requested.", "VM was successfully terminated."})},
      {"bandwidthctl remove", "fail command=bandwidthctl match=\" remove \"", t, ends_finished(0)},
      {"storagectl remove", "fail match=\"--remove\"", t, ends_finished(0)},
      {"unregistervm locked, then free", "fail command=unregistervm times=2 " + std::string(kLock), t,
       ends_finished(0)},
      {"closemedium", "fail command=closemedium", t, ends_finished(0)},
  };
}

// A checkpoint every pass (so the main loop's snapshot commands run at once)
// and a guest that completes after a few seconds. For a fault injected into
// the main loop the guest first stands still at `wait go`, which the test
// releases only once the fault has had its effect, so the fault comes first
// however slow the machine.
JobSetup fault_job(When when) {
  JobSetup setup;
  setup.job_xml = standard_job("<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n");
  setup.scenario = std::string(when == When::kMainLoop ? "wait go\nrun 1 cpu=0\n" : "run 3 cpu=0\n") +
                   "complete zemlo_finished 0\n";
  setup.client_args = {"--checkpoint-period", "1"};
  setup.timeout = 120;
  return setup;
}

// Writes a main-loop fault once the job's first pass has run, then holds the
// guest until the fault has had its effect: the job has ended on it, or, for
// a fault the job rides out, the rule has fired. Then the guest may go on
// (also in the run that restarts the job).
void inject_in_main_loop(JobHarness& h, const std::string& rule, bool job_ends_on_it) {
  EXPECT_TRUE(h.wait_for_log("Preference change detected", 120)) << "no first pass";
  h.write_faults(rule);
  const std::string counts = h.vbox_home() + "/standin-fault-counts.txt";
  auto had_effect = [&] {
    if (job_ends_on_it) return path_exists(h.slot_file("zemlo_temporary_exit"));
    return atoi(read_file(counts).c_str()) > 0;
  };
  for (double until = wall_clock() + 120; !had_effect() && wall_clock() < until;) sleep_seconds(0.1);
  write_file(h.slot_file("shared/go"), "");
}

void run_case(const FAULT_CASE& c, FIGURES& figures) {
  JobHarness harness;
  JobSetup setup = fault_job(c.when);
  const std::string rule = c.rule + "\n";
  // Bring-up and tear-down rules match only commands of their own phase,
  // so they are in place from the start.
  if (c.when == When::kMainLoop) {
    const bool ends_temporarily = c.end.end_file == "zemlo_temporary_exit";
    setup.once_started = [rule, ends_temporarily](JobHarness& h) {
      inject_in_main_loop(h, rule, ends_temporarily);
    };
  } else {
    setup.faults = rule;
  }
  JobResult r = harness.run(setup);
  figures.rounds++;
  figures.faults++;
  const std::string vm = vm_name_for("test_wu");
  const std::string where = "fault at " + c.name;
  bool failed = !check_end(r, c.end, vm, where);
  if (!vm_processes(harness.slot()).empty()) {
    failed = true;
    ADD_FAILURE() << where << ": a VM process is still running";
  }
  if (c.end.end_file == "zemlo_temporary_exit") {
    // The client starts the job again later, VirtualBox working again.
    harness.write_faults("");
    JobResult again = harness.run(restart_of(setup));
    failed = !check_end(again, finished(0), vm, where + ", run again") || failed;
    if (!vm_processes(harness.slot()).empty()) {
      failed = true;
      ADD_FAILURE() << where << ": a VM process outlived the job";
    }
  }
  if (failed) figures.failures++;
}

TEST(ReliabilityFaults, EachInjectedFailureEndsTheJobAsItShould) {
  // GK_FAULT_CASE=TEXT runs only the cases whose name holds TEXT.
  const char* only = getenv("GK_FAULT_CASE");
  std::vector<FAULT_CASE> cases;
  for (const FAULT_CASE& c : fault_table()) {
    if (!only || c.name.find(only) != std::string::npos) cases.push_back(c);
  }
  FIGURES figures;
  // A few cases at a time: two dozen jobs at once starve a small machine
  // until its timings mean nothing.
  const size_t kAtOnce = 8;
  for (size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::thread> workers;
    for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
      workers.emplace_back([&cases, i, &figures] { run_case(cases[i], figures); });
    }
    for (std::thread& worker : workers) worker.join();
  }
  figures.print("faults");
  EXPECT_EQ(static_cast<int>(cases.size()), figures.rounds.load());
  EXPECT_EQ(0, figures.failures.load());
}

// A "snapshot take" that leaves no snapshot and says nothing of it: it
// reports success and takes nothing, or it dies by a signal before it
// prints. No checkpoint may be recorded for it (no "Checkpoint completed.",
// no CPU time in the checkpoint), the job exits to be tried again, and the
// retry completes.
class SilentSnapshotFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(SilentSnapshotFailure, IsNoCheckpointAndTheRetryCompletes) {
  const std::string rule = GetParam();
  JobHarness harness;
  JobSetup first;
  first.job_xml = standard_job("<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n");
  first.client_args = {"--checkpoint-period", "1"};
  first.scenario = "run 15 cpu=0.2\ncomplete zemlo_finished 0\n";
  first.faults = rule + " match=\"snapshot " + test_vm() + " take\"\n";
  JobResult cut = harness.run(first);
  ExpectedEnd unmanageable =
      temporary(temporary_text(86400, kUnmanageable),
                {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time."});
  expect_end(cut, unmanageable, test_vm());
  EXPECT_EQ(std::string::npos, cut.log.find("Checkpoint completed.")) << cut.log;
  EXPECT_EQ(0, read_checkpoint(harness.slot()).cpu);
  const std::string info = harness.vboxmanage({"showvminfo", test_vm(), "--machinereadable"}).out;
  EXPECT_NE(std::string::npos, info.find("SnapshotCount=0")) << info;

  harness.write_faults("");
  JobResult r = harness.run(restart_of(first));
  expect_end(r, finished(0, {"VM Completion File Detected."}), test_vm());
}

INSTANTIATE_TEST_SUITE_P(Rules, SilentSnapshotFailure, ::testing::Values("skip", "killed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A checkpoint that holds CPU time but a VM without any snapshot (its last
// one lost, or deleted by a clean-up that was cut off): the restore finds
// nothing, and the job goes on from the disk with the checkpoint's times
// instead of failing for good.
TEST(ReliabilityFaults, ARestoreThatFindsNoSnapshotStartsFromTheDisk) {
  JobHarness harness;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 2 cpu=0.2\ncomplete zemlo_finished 0\n";
  setup.slot_files = {{"vbox_checkpoint.xml",
                       "<vbox_checkpoint>\n    <elapsed_time>500.000000</elapsed_time>\n"
                       "    <cpu_time>40.000000</cpu_time>\n</vbox_checkpoint>\n"}};
  JobResult r = harness.run(setup);
  expect_end(r,
             finished(0, {"Restore from previously saved snapshot.",
                          "No snapshot to restore: the VM starts afresh from its disk.", "Starting VM."}),
             test_vm());
  CHECKPOINT_SEEN seen = read_checkpoint(harness.slot());
  EXPECT_GE(seen.elapsed, 500);
  EXPECT_GE(seen.cpu, 40);
}

}  // namespace
}  // namespace gk_test
