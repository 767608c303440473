// Start and end of the test job under the client stand-in: the slot's lock
// file, standalone mode, the crash handler and temporary exits.
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

// The first copy must hold the lock during the second one's whole 35 s wait, so its quit comes
// only at 45 s, and both its sleep and the client's timeout are longer still.
TEST(RuntimeLock, SecondCopyWaits35SecondsThenExitsTemporarily) {
  TempDir dir("gk-e2e-lock");
  std::string slot = dir.file("slot");
  pid_t first = start_client(slot, {"--schedule", "quit@45", "--timeout", "60"}, {"sleep:60", "finish:0"});
  // Without this wait the second copy could start first and take the lock itself.
  ASSERT_TRUE(wait_for_file(slot + "/zemlo_lockfile", 60));
  // The second copy runs in the same slot, outside any client.
  double start = wall_clock();
  RunResult second = run_program({test_job_path(), "finish:7"}, slot);
  double waited = wall_clock() - start;
  EXPECT_EQ(0, second.exit_status);
  // The lower bound allows half a second of timing slack under 35 s; the upper one leaves 7 s for
  // starting and ending the process.
  EXPECT_GE(waited, 34.5);
  EXPECT_LT(waited, 42.0);
  // The first line is the delay in seconds, the second the reason.
  EXPECT_EQ("600\nWaiting to acquire lock\n", read_file(slot + "/zemlo_temporary_exit"));
  std::string log = read_file(slot + "/stderr.txt");
  EXPECT_NE(std::string::npos, log.find(" Can't acquire lockfile (-154) - waiting 35s\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" Can't acquire lockfile (-154) - exiting\n")) << log;
  // The second copy never got as far as its finish:7 step, which also fits its exit status of 0
  // rather than 7.
  EXPECT_EQ(std::string::npos, log.find("called zemlo_finish(7)")) << log;

  ClientResult r = wait_client(first, slot);
  // Status 50 is how the job ends on a quit request; its own finish:0 would have given 0.
  EXPECT_EQ("50", json_value(r.report, "exit_status")) << r.log;  // the first copy ran on until quit
  EXPECT_FALSE(path_exists(slot + "/zemlo_lockfile"));
}

// client_args takes away one thing the job needs to talk to the client, and message is the log
// line the job must write about it.
struct StandaloneCase {
  const char* name;
  std::vector<std::string> client_args;
  const char* message;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const StandaloneCase& c, std::ostream* os) { *os << c.name; }

class RuntimeStandalone : public ::testing::TestWithParam<StandaloneCase> {};

// The job is given steps that would normally reach the client, a status report and a trickle, so
// the empty lists below show that nothing was sent. Finishing with 3 rather than 0 shows that the
// job's own status still comes through.
TEST_P(RuntimeStandalone, JobRunsAloneAndSendsNothing) {
  const StandaloneCase& c = GetParam();
  TempDir dir("gk-e2e-alone");
  std::string slot = dir.file("slot");
  ClientResult r = run_client(slot, c.client_args,
                              {"--timer-status", "show_init_data", "fraction:0.5", "report:1:1:0.5",
                               "trickle:alone:x", "sleep:1.5", "finish:3"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ("3", json_value(r.report, "exit_status"));
  EXPECT_NE(std::string::npos, r.log.find(c.message)) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("test_job: standalone 1 ")) << r.log;
  // json_strings also returns an empty list when the field is absent, so this checks only that no
  // message was listed.
  EXPECT_TRUE(json_strings(r.report, "status_messages").empty());
  EXPECT_TRUE(json_strings(r.report, "trickle_notices").empty());
  // The job's files are still written: the client may collect them later.
  EXPECT_EQ("<variety>alone</variety>\nx", read_file(slot + "/trickle_up.xml"));
  EXPECT_EQ("3\n", read_file(slot + "/zemlo_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RuntimeStandalone,
    ::testing::Values(StandaloneCase{"NoInitData",
                                     {"--no-init-data"},
                                     " Can't open init data file - running in standalone mode\n"},
                      StandaloneCase{"NoSharedArea",
                                     {"--shm", "none"},
                                     " Can't set up shared mem: -1. Will run in standalone mode.\n"}),
    [](const ::testing::TestParamInfo<StandaloneCase>& info) { return std::string(info.param.name); });

// The outcome is "exited" and not death by a signal: after writing its trace the job ends itself
// with status 193.
TEST(RuntimeCrash, SegfaultLeavesTraceAndStatus193) {
  TempDir dir("gk-e2e-crash");
  std::string slot = dir.file("slot");
  ClientResult r = run_client(slot, {}, {"fraction:0.1", "segfault"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ("exited", json_value(r.report, "outcome"));
  EXPECT_EQ("193", json_value(r.report, "exit_status"));
  size_t line = r.log.find("SIGSEGV: segmentation violation\n");
  // Each search starts where the one before matched, so the three texts must come in this order. A
  // missing text gives npos, and searching from npos finds nothing, so the later checks fail as
  // well.
  size_t trace = r.log.find("Stack trace (", line);
  size_t end = r.log.find("\nExiting...\n", trace);
  EXPECT_NE(std::string::npos, line) << r.log;
  EXPECT_NE(std::string::npos, trace) << r.log;
  EXPECT_NE(std::string::npos, end) << r.log;
  // The symbolised frames name the program.
  EXPECT_NE(std::string::npos, r.log.find("test_job", trace)) << r.log;
  EXPECT_EQ("false", json_value(r.report, "finish_called"));
}

// The first run leaves with a temporary exit and the second goes on to finish:0. The factor of
// 0.01 cuts the 300 s delay to about 3 s, while the report still gives the 300 the job asked for.
TEST(RuntimeTemporaryExit, ClientRestartsTheJobAfterTheShortenedDelay) {
  TempDir dir("gk-e2e-temp");
  std::string slot = dir.file("slot");
  ClientResult r = run_client(slot, {"--restart-after-temporary-exit", "2", "--delay-factor", "0.01"},
                              {"temporary_exit_once:300:VM busy", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  std::vector<std::string> runs = json_runs(r.report);
  // Must be an ASSERT, because the checks below index both runs.
  ASSERT_EQ(2u, runs.size()) << r.report;
  EXPECT_EQ("true", json_value(runs[0], "temporary_exit"));
  EXPECT_EQ("300", json_value(runs[0], "temporary_delay"));
  EXPECT_EQ("VM busy", json_value(runs[0], "temporary_reason"));
  // A temporary exit also has status 0, so only temporary_exit and finish_called tell it from a
  // normal end.
  EXPECT_EQ("0", json_value(runs[0], "exit_status"));
  EXPECT_EQ("false", json_value(runs[0], "finish_called"));
  EXPECT_EQ("true", json_value(runs[1], "finish_called"));
  EXPECT_EQ("false", json_value(runs[1], "temporary_exit"));
  EXPECT_EQ("0", json_value(r.report, "exit_status"));
  // The first run wrote this file; it must be gone once the second has finished, or the job would
  // still look temporarily stopped.
  EXPECT_FALSE(path_exists(slot + "/zemlo_temporary_exit"));
}

TEST(RuntimeTemporaryExit, NoticeAndNoRestart) {
  TempDir dir("gk-e2e-temp");
  std::string slot = dir.file("slot");
  // The step's fields are delay, reason and the notice mark. No restart option is given, so a
  // single run is expected.
  ClientResult r = run_client(slot, {}, {"temporary_exit:86400:Come back tomorrow:notice"});
  EXPECT_EQ(1u, json_runs(r.report).size());
  // The third line appears only with the notice mark; the lock test's file has just two.
  EXPECT_EQ("86400\nCome back tomorrow\nnotice\n", read_file(slot + "/zemlo_temporary_exit"));
  EXPECT_EQ("true", json_value(r.report, "temporary_notice"));
  EXPECT_FALSE(path_exists(slot + "/zemlo_lockfile"));
}

TEST(RuntimeClientOptions, BadOptionsAreRefusedBeforeAnythingStarts) {
  TempDir dir("gk-e2e-opts");
  std::string slot = dir.file("slot");
  // Each row spoils one option: a time that is no number, an unknown action, a name with a path in
  // it, an unknown kind of shared area, a negative pid, a missing value and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--schedule", "suspend@soon"},
      {"--schedule", "explode@1"},
      {"--schedule", "upload_status=../x:0@1"},
      {"--shm", "pipe"},
      {"--client-pid", "-5"},
      {"--timeout"},
      {"--frobnicate", "1"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {client_path(), "--slot", slot};
    argv.insert(argv.end(), args.begin(), args.end());
    // For the bare "--timeout" row, "--" follows at once, so the option has no value of its own.
    argv.insert(argv.end(), {"--", test_job_path()});
    RunResult r = run_program(argv);
    EXPECT_EQ(2, r.exit_status) << args[0];
    EXPECT_NE(std::string::npos, r.err.find("usage: zemlo-client")) << r.err;
  }
  EXPECT_EQ(2, run_program({client_path(), "--slot", slot}).exit_status);  // no program
  // Every case used the same slot path, so this one check at the end covers them all.
  EXPECT_FALSE(path_exists(slot));
}

}  // namespace
}  // namespace gk_test
