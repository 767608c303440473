// The test job notices a client that is gone: 30 seconds without a heartbeat
// when the client's pid is unknown, or a client process that no longer
// exists. These tests wait for the real 30 and 10 second limits.
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

struct LostCase {
  const char* name;
  bool act_directly;
  int exit_status;  // 52: the job's own end for no_heartbeat; 0: the runtime's
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class RuntimeHeartbeatLost : public ::testing::TestWithParam<LostCase> {};

TEST_P(RuntimeHeartbeatLost, JobEndsAbout30SecondsAfterTheLastHeartbeat) {
  const LostCase& c = GetParam();
  TempDir dir("gk-e2e-hb");
  std::vector<std::string> job = {"sleep:60", "finish:0"};
  if (c.act_directly) job.insert(job.begin(), "--act-directly");
  ClientResult r = run_client(dir.file("slot"), {"--no-heartbeat-after", "2", "--timeout", "50"}, job);
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ("exited", json_value(r.report, "outcome")) << r.log;
  EXPECT_EQ(std::to_string(c.exit_status), json_value(r.report, "exit_status")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find(" No heartbeat from client for 30 sec - exiting\n")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("timer handler: client dead, exiting\n")) << r.log;
  double elapsed = std::stod(json_value(r.report, "elapsed"));
  // Last heartbeat at about 1 s; the deadline of 300 ticks passes at about
  // 31 s and is seen at the next once-a-second check.
  EXPECT_GT(elapsed, 30.0);
  EXPECT_LT(elapsed, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Flags, RuntimeHeartbeatLost,
                         ::testing::Values(LostCase{"JobActsOnFlag", false, 52},
                                           LostCase{"RuntimeActs", true, 0}),
                         [](const ::testing::TestParamInfo<LostCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RuntimeClientGone, ExitedClientProcessEndsTheJob) {
  TempDir dir("gk-e2e-gone");
  std::string slot = dir.file("slot");
  double start = wall_clock();
  // The client names itself in client_pid and exits after 1 s, leaving the job.
  ClientResult r =
      run_client(slot, {"--client-pid", "self", "--schedule", "exit@1"}, {"sleep:60", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ("client_exit", json_value(r.report, "outcome"));
  // The probe runs every 10 s; the job then ends through its own finish.
  ASSERT_TRUE(wait_for_file(slot + "/zemlo_finish_called", 25)) << read_file(slot + "/stderr.txt");
  EXPECT_LT(wall_clock() - start, 20.0);  // a probe every 10 s, then 2 s of finish
  std::string log = read_file(slot + "/stderr.txt");
  EXPECT_NE(std::string::npos, log.find(" ZEMLO client no longer exists - exiting\n")) << log;
  EXPECT_EQ("52\n", read_file(slot + "/zemlo_finish_called"));
  // With a live client_pid the missing heartbeats did not matter.
  EXPECT_EQ(std::string::npos, log.find("No heartbeat")) << log;
}

}  // namespace
}  // namespace gk_test
