// The sample job under the QEMU controller itself: guestkeeper runs
// qemu-system-x86_64 with no VBoxManage anywhere on PATH (neither
// VirtualBox nor its stand-in). Slow (software emulation): label "qemu".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <set>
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
  // The stand-in's command log holds at most the harness's own question
  // of what is registered, asked after the job.
  std::string commands = r.commands;
  for (size_t at; (at = commands.find("VBoxManage -q list vms\n")) != std::string::npos;) {
    commands.erase(at, std::string("VBoxManage -q list vms\n").size());
  }
  EXPECT_EQ("", commands) << "VBoxManage ran";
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

// The guestkeeper process of the job: the one working in the slot whose
// program is guestkeeper; 0 when there is none.
pid_t guestkeeper_in(const std::string& slot) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* item = readdir(proc)) {
    const std::string entry = item->d_name;
    if (found || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    char link[4096];
    ssize_t n = readlink(("/proc/" + entry + "/cwd").c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != slot) continue;
    n = readlink(("/proc/" + entry + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)).find("/guestkeeper") != std::string::npos) {
      found = static_cast<pid_t>(std::stol(entry));
    }
  }
  closedir(proc);
  return found;
}

// guestkeeper killed with SIGKILL mid-job: its QEMU runs on (a session of
// its own), and the restarted job takes it over, the guest going on in the
// same boot, rather than powering it off or starting a second QEMU.
TEST(QemuNativeJob, AfterAKillTheRestartTakesOverTheSameQemu) {
  const int kSteps = 400, kKib = 256;
  JobHarness h;
  JobSetup setup = native_job(kSteps, kKib);
  h.start(setup);
  const std::string progress = h.slot_file("shared/progress");
  ASSERT_TRUE(wait_for_count(progress, "\n", 1, 300)) << read_file(h.slot_file("stderr.txt"));
  const std::vector<long> before = qemu_processes_under(h.slot());
  ASSERT_EQ(1u, before.size());
  const pid_t keeper = guestkeeper_in(h.slot());
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(0, kill(keeper, SIGKILL));
  JobResult cut = h.finish();
  EXPECT_EQ(before, qemu_processes_under(h.slot())) << "QEMU did not outlive the killed guestkeeper";

  JobSetup again = setup;
  again.slot_files.clear();
  h.start(again, true);
  ASSERT_TRUE(h.wait_for_log("Taking over the VM an earlier run left running.", 120));
  const int lines = occurrences(read_file(progress), "\n");
  EXPECT_TRUE(wait_for_count(progress, "\n", lines + 1, 120)) << "the guest did not go on";
  EXPECT_EQ(before, qemu_processes_under(h.slot())) << "a second QEMU was started";
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  const std::string restart_log = r.log.substr(cut.log.size());
  EXPECT_EQ(std::string::npos, restart_log.find("Starting VM.")) << restart_log;
  std::vector<GUEST_STEP> steps = guest_steps(r.log);
  ASSERT_GE(steps.size(), 2u) << r.log;
  for (const GUEST_STEP& s : steps) EXPECT_EQ(steps.front().boot, s.boot);
  expect_nothing_left(h, r);
}

// Quit with the shared folder mounted: QEMU cannot save the guest's memory
// then, so the controller powers the VM off after a snapshot of its disk
// (and says so), and the restart boots again from that disk: the guest goes
// on from a step its own disk held, and the job completes.
TEST(QemuNativeJob, QuitPowersOffAfterADiskSnapshotAndTheRestartGoesOnFromIt) {
  const int kSteps = 40, kKib = 2048, kHeldStep = 4;
  JobHarness h;
  JobSetup setup = native_job(kSteps, kKib);
  setup.job_xml.insert(setup.job_xml.rfind("</vbox_job>"), "<enable_vm_savestate_usage/>\n");
  setup.client_args = {"--restart-after-temporary-exit", "1", "--delay-factor", "0.00001"};
  h.start(setup, true);
  const std::string progress = h.slot_file("shared/progress");
  ASSERT_TRUE(wait_for_count(progress, "\n", kHeldStep - 1, 300)) << read_file(h.slot_file("stderr.txt"));
  h.type("quit");
  JobResult r = h.finish();
  expect_sample_job_completed(h, r, kSteps, kKib, true);
  EXPECT_NE(std::string::npos, r.log.find("NOTE: QEMU cannot save the guest's memory")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("Restore from previously saved snapshot.")) << r.log;
  // Two boots, the second going on from its own disk, not from step 0.
  std::set<std::string> boots;
  for (const GUEST_STEP& step : guest_steps(r.log)) boots.insert(step.boot);
  EXPECT_EQ(2u, boots.size()) << r.log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.log, m, std::regex("going on from step ([0-9]+) saved on the own disk")))
      << r.log;
  EXPECT_GE(std::stoi(m[1].str()), kHeldStep - 1) << r.log;
  expect_nothing_left(h, r);
}

// The client gives up a job whose guestkeeper was killed and deletes its
// slot: no guestkeeper comes back, and the QEMU it left must end by itself,
// within a minute.
TEST(QemuNativeJob, AQemuWhoseSlotIsGoneEndsItselfWithinAMinute) {
  JobHarness h;
  h.start(native_job(400, 256));
  ASSERT_TRUE(wait_for_count(h.slot_file("shared/progress"), "\n", 0, 300))
      << read_file(h.slot_file("stderr.txt"));
  ASSERT_EQ(1u, qemu_processes_under(h.slot()).size());
  const pid_t keeper = guestkeeper_in(h.slot());
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(0, kill(keeper, SIGKILL));
  (void)h.finish();
  ASSERT_EQ(1u, qemu_processes_under(h.slot()).size()) << "QEMU did not outlive the killed guestkeeper";
  remove_tree(h.slot());
  const double deadline = monotonic_clock() + 60;
  while (!qemu_processes_under(h.slot()).empty() && monotonic_clock() < deadline) sleep_seconds(0.5);
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "QEMU outlived its slot by a minute";
}

}  // namespace
}  // namespace gk_test
