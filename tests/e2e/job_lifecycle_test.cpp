// A job's life across interruptions: quit and restarted from its snapshot
// with its times, and suspended and resumed by the client.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

std::string vm() { return vm_name_for("test_wu"); }

// Seconds since the epoch of the first log line holding `text`, or -1.
double log_time_of(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  struct tm tm = {};
  if (!strptime(log.c_str() + start, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm));
}

// Run 1 is quit after its CPU time has been measured and saves its state
// with a snapshot; the client starts it again, it restores the snapshot and
// the checkpoint's times, the guest carries on where it was, and completes.
TEST(JobRestart, QuitJobResumesFromItsSnapshotWithItsTimesAndCompletes) {
  JobHarness h;
  JobSetup setup;
  // The fixed duration only scales the fraction done, which then shows the
  // elapsed time; the guest completes long before it.
  setup.job_xml = standard_job("<enable_vm_savestate_usage/>\n<job_duration>100</job_duration>\n");
  setup.scenario = "append boots up\nrun 18 cpu=0.3\ncomplete zemlo_finished 0\n";
  setup.client_args = {"--restart-after-temporary-exit", "1", "--delay-factor", "0.00001"};
  setup.once_running = {{11, "quit", "", ""}};
  JobResult r = h.run(setup);
  expect_end(r, finished(0, {"VM Completion File Detected."}), vm());

  std::vector<std::string> runs = json_runs(r.report);
  ASSERT_EQ(2u, runs.size()) << r.report;
  EXPECT_EQ("true", json_value(runs[0], "temporary_exit"));
  EXPECT_EQ("86400", json_value(runs[0], "temporary_delay"));
  // The second run restored the snapshot before it started the VM again.
  size_t second_start = r.commands.rfind(" startvm " + vm());
  size_t restore = r.commands.find(" snapshot " + vm() + " restorecurrent");
  EXPECT_LT(restore, second_start) << r.commands;
  EXPECT_EQ(1, occurrences(r.commands, " createvm "));
  // The guest was not booted again.
  EXPECT_EQ("up\n", read_file(h.slot_file("shared/boots")));

  // The checkpoint of the first run (written again, unchanged, after the
  // second bring-up) holds at least the ten passes it took to measure CPU time.
  std::string checkpoint = read_file(h.slot_file("vbox_checkpoint.xml"));
  double elapsed = element_number(checkpoint, "elapsed_time");
  double cpu = element_number(checkpoint, "cpu_time");
  EXPECT_GE(elapsed, 10) << checkpoint;
  EXPECT_GT(cpu, 0) << checkpoint;
  // Every report of the second run starts from those times: the first main
  // loop pass reports the restored elapsed time as its fraction of 100 s.
  std::vector<double> fractions = status_values(runs[1], "fraction_done");
  std::vector<double> cpu_times = status_values(runs[1], "current_cpu_time");
  ASSERT_GE(fractions.size(), 2u) << runs[1];
  for (size_t i = 1; i < fractions.size(); i++) EXPECT_GE(fractions[i], elapsed / 100 - 1e-9) << i;
  for (double t : cpu_times) EXPECT_GE(t, cpu - 1e-6);
}

// The VM pauses within about a second of "<suspend/>", the guest and the
// job's elapsed time stand still while it is paused, and it resumes.
TEST(JobSuspend, PausesPromptlyFreezesTimeAndResumes) {
  const double kSuspended = 5;
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job("<job_duration>6</job_duration>\n");
  setup.scenario = "run 300 cpu=0\n";
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 60));
  sleep_seconds(1);

  h.type("suspend");
  double asked = wall_clock();
  ASSERT_TRUE(h.wait_for_state(vm(), "paused", 3));
  EXPECT_LT(wall_clock() - asked, 2.0);
  auto guest_seconds = [&] {
    RunResult info = h.vboxmanage({"showvminfo", vm(), "--machinereadable"});
    std::smatch m;
    static const std::regex seconds("GuestSeconds=\"?([0-9.]+)");
    return std::regex_search(info.out, m, seconds) ? m[1].str() : "?";
  };
  std::string frozen = guest_seconds();
  ASSERT_NE("?", frozen);
  sleep_seconds(kSuspended - 1);
  EXPECT_EQ("paused", h.vm_state(vm()));
  EXPECT_EQ(frozen, guest_seconds());

  h.type("resume");
  double resumed = wall_clock();
  ASSERT_TRUE(h.wait_for_state(vm(), "running", 3));
  EXPECT_LT(wall_clock() - resumed, 2.0);

  JobResult r = h.finish();
  expect_end(r, finished(0), vm());
  EXPECT_EQ(1, occurrences(r.commands, " controlvm " + vm() + " pause"));
  EXPECT_EQ(1, occurrences(r.commands, " controlvm " + vm() + " resume"));
  // Six seconds of elapsed time took the six passes plus the pause (log
  // stamps are whole seconds).
  double first_pass = log_time_of(r.log, "Preference change detected");
  double end = log_time_of(r.log, "Powering off VM.");
  ASSERT_GT(first_pass, 0);
  EXPECT_GE(end - first_pass, 6 + kSuspended - 1) << r.log;
}

}  // namespace
}  // namespace gk_test
