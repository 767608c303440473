// A job's life across interruptions: quit and restarted from its snapshot
// with its times, and suspended and resumed by the client.
#include <utime.h>

#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/shmem.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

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

// The stand-in's command log as it is now.
std::string commands_of(const JobHarness& h) { return read_file(h.vbox_home() + "/standin-commands.log"); }

// Waits until the stand-in has received a command holding `command` after
// the first `from` bytes of its log; returns where it is, or npos.
size_t wait_for_command(const JobHarness& h, const std::string& command, size_t from = 0) {
  size_t at = std::string::npos;
  double until = wall_clock() + 120;
  while ((at = commands_of(h).find(command, from)) == std::string::npos && wall_clock() < until)
    sleep_seconds(0.05);
  return at;
}

// Four slots whose images have the same time, started at once, as a client
// starts the jobs of a host: each must draw its own first-checkpoint offset
// (the offset is there so that they do not snapshot together). With the
// kernel's randomness four equal offsets have a chance of one in 600^3.
TEST(JobStartUp, JobsStartedTogetherDrawTheirOwnCheckpointOffsets) {
  const int kSlots = 4;
  std::vector<std::unique_ptr<JobHarness>> harnesses;
  for (int i = 0; i < kSlots; ++i) harnesses.emplace_back(new JobHarness());
  std::vector<JobResult> results(kSlots);
  std::vector<std::thread> jobs;
  for (int i = 0; i < kSlots; ++i) {
    jobs.emplace_back([&, i] {
      JobSetup setup;
      setup.job_xml = standard_job();
      setup.scenario = kIdleGuest;
      setup.job_args = {"--register_only"};
      setup.client_args = {"--slot-number", std::to_string(i)};
      setup.before_start = [](JobHarness& h) {
        struct utimbuf same = {1700000000, 1700000000};
        ASSERT_EQ(0, utime(h.slot_file("vm_image.vdi").c_str(), &same));
      };
      results[i] = harnesses[i]->run(setup);
    });
  }
  for (std::thread& t : jobs) t.join();
  const std::regex offset_line("Feature: Checkpoint interval offset \\(([0-9]+) seconds\\)");
  std::set<int> offsets;
  for (const JobResult& result : results) {
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.log, found, offset_line)) << result.log;
    const int offset = std::stoi(found[1]);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 600);
    offsets.insert(offset);
  }
  EXPECT_GT(offsets.size(), 1u) << "every slot drew the same offset";
}

// Run 1 is quit after its CPU time has been measured and saves its state
// with a snapshot; the client starts it again, it restores the snapshot and
// the checkpoint's times, the guest carries on where it was, and completes.
// The guest waits for "carry_on" until run 2 is under way, so it cannot
// complete in run 1, nor before run 2 reports, however slow the host.
TEST(JobRestart, QuitJobResumesFromItsSnapshotWithItsTimesAndCompletes) {
  JobHarness h;
  JobSetup setup;
  // The fixed duration only scales the fraction done, which then shows the
  // elapsed time; the guest completes long before it.
  setup.job_xml = standard_job("<enable_vm_savestate_usage/>\n<job_duration>100</job_duration>\n");
  setup.scenario =
      "append boots up\nrun 3 cpu=0.3\nlog before the quit\nwait carry_on\nlog after the restart\n"
      "run 3 cpu=0.3\ncomplete zemlo_finished 0\n";
  setup.client_args = {"--restart-after-temporary-exit", "1", "--delay-factor", "0.00001"};
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 120));
  // Every tenth pass measures the CPU time; the status the job posts in
  // that pass carries it.
  double until = wall_clock() + 120;
  while (element_number(h.channel_text(CHANNEL_STATUS), "current_cpu_time") <= 0 && wall_clock() < until) {
    sleep_seconds(0.1);
  }
  h.type("quit");
  // Run 2 restores the snapshot once run 1 has ended; the guest carries on
  // once run 2's main loop runs (its first pass reads the preferences), so
  // that run reports for as long as the guest's last step, however long
  // its bring-up took.
  EXPECT_NE(std::string::npos, wait_for_command(h, " snapshot " + test_vm() + " restorecurrent"));
  EXPECT_TRUE(h.wait_for_log("Preference change detected", 120, 2));
  write_file(h.slot_file("shared/carry_on"), "");
  JobResult r = h.finish();
  expect_end(r, finished(0, {"VM Completion File Detected."}), test_vm());

  std::vector<std::string> runs = json_runs(r.report);
  ASSERT_EQ(2u, runs.size()) << r.report;
  EXPECT_EQ("true", json_value(runs[0], "temporary_exit"));
  EXPECT_EQ("86400", json_value(runs[0], "temporary_delay"));
  // The second run restored the snapshot before it started the VM again.
  size_t second_start = r.commands.rfind(" startvm " + test_vm());
  size_t restore = r.commands.find(" snapshot " + test_vm() + " restorecurrent");
  EXPECT_LT(restore, second_start) << r.commands;
  EXPECT_EQ(1, occurrences(r.commands, " createvm "));
  // The guest was not booted again.
  EXPECT_EQ("up\n", read_file(h.slot_file("shared/boots")));
  // Run 2's VM process logs afresh from its own start, stamped lower than
  // run 1's last guest line, which run 2 relays again from the old log as it
  // comes up; the new guest line still reaches the job's log, once.
  EXPECT_EQ(1, occurrences(r.log, "Guest Log: after the restart\n")) << r.log;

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
  // (Status messages carry seven significant digits.)
  for (size_t i = 1; i < fractions.size(); i++) EXPECT_GE(fractions[i], elapsed / 100 - 1e-6) << i;
  for (double t : cpu_times) EXPECT_GE(t, cpu - 1e-6);
}

// Types `action` and returns how many of the driver's state queries (one a
// main-loop pass) came between the job taking the message and the stand-in
// receiving `command`, or -1 when that never happened. The test issues no
// VirtualBox command meanwhile, so every query counted is the driver's, and
// a slow host can only lower the count (the take is seen late, never early).
int passes_until(JobHarness& h, const std::string& action, const std::string& command) {
  h.type(action);
  if (!h.wait_for_control_taken("<" + action + "/>", 60)) return -1;
  size_t mark = commands_of(h).size();
  size_t at = wait_for_command(h, command, mark);
  if (at == std::string::npos) return -1;
  return occurrences(commands_of(h).substr(mark, at - mark), " showvminfo " + test_vm() + " ");
}

// The VM pauses at the driver's next pass after "<suspend/>", the guest and
// the job's elapsed time stand still while it is paused, and it resumes at
// the next pass after "<resume/>".
TEST(JobSuspend, PausesPromptlyFreezesTimeAndResumes) {
  const double kSuspended = 5;
  JobHarness h;
  JobSetup setup;
  // Long enough for a slow test to ask for the pause before the job ends.
  const double kDuration = 10;
  setup.job_xml = standard_job("<job_duration>10</job_duration>\n");
  setup.scenario = "run 300 cpu=0\n";
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 60));

  // The pass under way when the message came, and the next one.
  int passes = passes_until(h, "suspend", " controlvm " + test_vm() + " pause");
  EXPECT_GE(passes, 0) << "the VM was never paused";
  EXPECT_LE(passes, 2) << commands_of(h);
  ASSERT_TRUE(h.wait_for_state(test_vm(), "paused", 30));
  auto guest_seconds = [&] {
    RunResult info = h.vboxmanage({"showvminfo", test_vm(), "--machinereadable"});
    std::smatch m;
    static const std::regex seconds("GuestSeconds=\"?([0-9.]+)");
    return std::regex_search(info.out, m, seconds) ? m[1].str() : "?";
  };
  std::string frozen = guest_seconds();
  ASSERT_NE("?", frozen);
  sleep_seconds(kSuspended - 1);
  EXPECT_EQ("paused", h.vm_state(test_vm()));
  EXPECT_EQ(frozen, guest_seconds());

  passes = passes_until(h, "resume", " controlvm " + test_vm() + " resume");
  EXPECT_GE(passes, 0) << "the VM was never resumed";
  EXPECT_LE(passes, 2) << commands_of(h);
  ASSERT_TRUE(h.wait_for_state(test_vm(), "running", 30));

  JobResult r = h.finish();
  expect_end(r, finished(0), test_vm());
  EXPECT_EQ(1, occurrences(r.commands, " controlvm " + test_vm() + " pause"));
  EXPECT_EQ(1, occurrences(r.commands, " controlvm " + test_vm() + " resume"));
  // The fixed duration's elapsed time took its passes plus the pause (log
  // stamps are whole seconds).
  double first_pass = log_time_of(r.log, "Preference change detected");
  double end = log_time_of(r.log, "Powering off VM.");
  ASSERT_GT(first_pass, 0);
  EXPECT_GE(end - first_pass, kDuration + kSuspended - 1) << r.log;
}

}  // namespace
}  // namespace gk_test
