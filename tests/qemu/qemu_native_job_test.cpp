// The sample job under the QEMU controller itself: guestkeeper runs
// qemu-system-x86_64 with no VBoxManage anywhere on PATH (neither
// VirtualBox nor its stand-in). Slow (software emulation): label "qemu".
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/qemu/qemu_guest_helpers.h"

namespace gk_test {
namespace {

JobSetup native_job(int steps, int step_kib) {
  JobSetup setup = guest_job(steps, step_kib);
  setup.without_virtualbox = true;
  setup.job_args = {"--hypervisor", "qemu"};
  return setup;
}

std::string vm_folder(const JobHarness& h) { return h.slot_file(test_vm()); }

// Nothing of the VM outlives the job: no QEMU process, no VM folder.
void expect_nothing_left(const JobHarness& h, const JobResult& r) {
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "a QEMU process outlived the job";
  EXPECT_FALSE(path_exists(vm_folder(h))) << r.log;
  EXPECT_EQ("", r.commands) << "VBoxManage ran";
}

TEST(QemuNativeJob, CompletesWithNoVBoxManageOnPath) {
  const int kSteps = 4, kKib = 512;
  JobHarness h;
  JobResult r = h.run(native_job(kSteps, kKib));
  // The guest's serial console became the guest log lines of stderr.txt.
  expect_sample_job_completed(h, r, kSteps, kKib);
  EXPECT_NE(std::string::npos, r.log.find("Detected: QEMU (version ")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("Detected: VirtualBox")) << r.log;
  expect_nothing_left(h, r);
}

TEST(QemuNativeJob, SuspendStopsTheGuestResumeContinuesItAbortLeavesNothing) {
  const int kSteps = 400, kKib = 256;
  JobHarness h;
  h.start(native_job(kSteps, kKib), true);
  const std::string progress = h.slot_file("shared/progress");
  ASSERT_TRUE(wait_for_count(progress, "\n", 1, 300)) << read_file(h.slot_file("stderr.txt"));
  h.type("suspend");
  ASSERT_TRUE(h.wait_for_log("new = 'paused'", 60));
  // A step under way when the guest stopped may still land; after that, none.
  sleep_seconds(1);
  const int frozen = occurrences(read_file(progress), "\n");
  sleep_seconds(6);
  EXPECT_EQ(frozen, occurrences(read_file(progress), "\n"));
  h.type("resume");
  ASSERT_TRUE(h.wait_for_log("new = 'running'", 60, 2));
  EXPECT_TRUE(wait_for_count(progress, "\n", frozen + 1, 120));
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  // One boot: the steps after the resume come from the same guest.
  std::vector<GUEST_STEP> steps = guest_steps(r.log);
  ASSERT_GE(steps.size(), 2u) << r.log;
  for (const GUEST_STEP& s : steps) EXPECT_EQ(steps.front().boot, s.boot);
  expect_nothing_left(h, r);
}

}  // namespace
}  // namespace gk_test
