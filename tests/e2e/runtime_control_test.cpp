// Control messages from the client stand-in to the test job: flags for a job
// that polls them (act_directly clear, as the job driver runs), and the
// runtime's own actions with act_directly set.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

// Position of `needle` in `log` after `from`, npos when missing.
size_t find_after(const std::string& log, const std::string& needle, size_t from = 0) {
  return from == std::string::npos ? from : log.find(needle, from);
}

// One typed action and the log line the job then writes; the next action is
// typed only once that line is there, so no message can overtake the job. An
// empty action only waits for the line.
struct FlagStep {
  const char* action;
  const char* line;
};

struct FlagCase {
  const char* name;
  const char* shm;
  std::vector<FlagStep> steps;
  int exit_status;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// Where `line` shows in the slot's log after `from`, waiting for it; npos
// when it never does.
size_t wait_for_line(const std::string& slot, const std::string& line, size_t from) {
  double until = wall_clock() + 60;
  for (;;) {
    size_t at = find_after(read_file(slot + "/stderr.txt"), line, from);
    if (at != std::string::npos || wall_clock() > until) return at;
    sleep_seconds(0.05);
  }
}

class RuntimeControlFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(RuntimeControlFlags, JobSeesFlagsInOrder) {
  const FlagCase& c = GetParam();
  TempDir dir("gk-e2e-ctl");
  std::string slot = dir.file("slot");
  int typed = -1;
  pid_t client = start_client(slot, {"--shm", c.shm, "--timeout", "60"}, {"sleep:40", "finish:0"}, &typed);
  ASSERT_GT(client, 0);
  size_t at = 0;
  for (const FlagStep& step : c.steps) {
    if (*step.action) {
      EXPECT_TRUE(type_action(typed, step.action)) << step.action;
    }
    at = wait_for_line(slot, step.line, at);
    EXPECT_NE(std::string::npos, at) << "missing in order: " << step.line << "\n"
                                     << read_file(slot + "/stderr.txt");
  }
  close(typed);
  ClientResult r = wait_client(client, slot);
  ASSERT_EQ(0, r.run.exit_status) << r.run.out;
  EXPECT_EQ("exited", json_value(r.report, "outcome"));
  EXPECT_EQ(std::to_string(c.exit_status), json_value(r.report, "exit_status")) << r.log;
  EXPECT_EQ(std::to_string(c.exit_status), json_value(r.report, "finish_status"));
}

INSTANTIATE_TEST_SUITE_P(
    ActDirectlyClear, RuntimeControlFlags,
    ::testing::Values(FlagCase{"SuspendResumeQuit",
                               "mmap",
                               {{"suspend", "test_job: suspended 1"},
                                {"resume", "test_job: suspended 0"},
                                {"quit", "test_job: quit_request 1"}},
                               50},
                      FlagCase{"AbortSysv", "sysv", {{"abort", "test_job: abort_request 1"}}, 51},
                      // Both tags in one message both take effect.
                      FlagCase{"SuspendAndQuitInOneMessage",
                               "mmap",
                               {{"suspend+quit", "test_job: suspended 1"}, {"", "test_job: quit_request 1"}},
                               50},
                      FlagCase{"RereadSysv",
                               "sysv",
                               {{"reread", "test_job: reread_requested 1"},
                                {"quit", "test_job: quit_request 1"}},
                               50},
                      FlagCase{"NetworkSuspendedByHeartbeat",
                               "mmap",
                               {{"suspend_network", "test_job: network_suspended 1"},
                                {"resume_network", "test_job: network_suspended 0"},
                                {"quit", "test_job: quit_request 1"}},
                               50}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(RuntimeControl, ResumeWithoutSuspendLeavesTheJobRunning) {
  TempDir dir("gk-e2e-ctl");
  ClientResult r = run_client(dir.file("slot"), {"--schedule", "resume@0.5"}, {"sleep:1.5", "finish:0"});
  EXPECT_EQ("0", json_value(r.report, "exit_status"));
  EXPECT_EQ(std::string::npos, r.log.find("test_job: suspended")) << r.log;
}

TEST(RuntimeControl, SuspendedJobStandsStill) {
  TempDir dir("gk-e2e-ctl");
  ClientResult r =
      run_client(dir.file("slot"), {"--schedule", "suspend@0.5,resume@3.5"}, {"sleep:2", "finish:0"});
  EXPECT_EQ("0", json_value(r.report, "exit_status"));
  // 2 s of running time, 3 s suspended, 2 s of finish.
  EXPECT_GT(std::stod(json_value(r.report, "elapsed")), 6.5) << r.log;
}

TEST(RuntimeControl, NetworkAvailableAnswersARequest) {
  TempDir dir("gk-e2e-ctl");
  ClientResult r = run_client(dir.file("slot"), {"--schedule", "network_available@1.5"},
                              {"want_network", "wait_network:10", "finish:0"});
  EXPECT_EQ("0", json_value(r.report, "exit_status"));
  EXPECT_NE(std::string::npos, r.log.find("test_job: poll_network 0\n")) << r.log;
}

struct DirectCase {
  const char* name;
  const char* shm;
  const char* schedule;
  int exit_status;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class RuntimeControlDirect : public ::testing::TestWithParam<DirectCase> {};

// With act_directly set the runtime ends the job itself, without the job's
// zemlo_finish: no "zemlo_finish_called", and the lock file is removed.
TEST_P(RuntimeControlDirect, RuntimeEndsTheJob) {
  const DirectCase& c = GetParam();
  TempDir dir("gk-e2e-direct");
  std::string slot = dir.file("slot");
  ClientResult r = run_client(slot, {"--shm", c.shm, "--schedule", c.schedule, "--timeout", "40"},
                              {"--act-directly", "spin:30", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ(std::to_string(c.exit_status), json_value(r.report, "exit_status")) << r.log;
  EXPECT_LT(std::stod(json_value(r.report, "elapsed")), 10.0);
  EXPECT_EQ("false", json_value(r.report, "finish_called"));
  EXPECT_FALSE(path_exists(slot + "/zemlo_lockfile"));
}

INSTANTIATE_TEST_SUITE_P(ActDirectlySet, RuntimeControlDirect,
                         ::testing::Values(DirectCase{"QuitMmap", "mmap", "quit@1", 0},
                                           DirectCase{"QuitSysv", "sysv", "quit@1", 0},
                                           DirectCase{"AbortMmap", "mmap", "abort@1", 194},
                                           DirectCase{"AbortSysv", "sysv", "abort@1", 194}),
                         [](const ::testing::TestParamInfo<DirectCase>& info) {
                           return std::string(info.param.name);
                         });

// A directly acting runtime holds the main thread while suspended: a job that
// never looks at the flags burns no CPU until resumed.
TEST(RuntimeControlDirectSuspend, MainThreadIsHeldWhileSuspended) {
  TempDir dir("gk-e2e-direct");
  ClientResult r = run_client(dir.file("slot"), {"--schedule", "suspend@0.5,resume@3.5"},
                              {"--act-directly", "spin:1.5", "finish:0"});
  EXPECT_EQ("0", json_value(r.report, "exit_status")) << r.log;
  // 1.5 s of CPU, 3 s held, 2 s of finish.
  EXPECT_GT(std::stod(json_value(r.report, "elapsed")), 6.0) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("test_job: suspended")) << r.log;
}

}  // namespace
}  // namespace gk_test
