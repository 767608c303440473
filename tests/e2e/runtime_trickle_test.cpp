// Trickles, uploads, trickle-down files and graphics addresses between the
// test job and the client stand-in.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

class RuntimeTrickle : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir_{"gk-e2e-trickle"};
  std::string slot_ = dir_.file("slot");
  std::vector<std::string> with_shm(std::vector<std::string> args) {
    args.insert(args.begin(), {"--shm", GetParam()});
    return args;
  }
};

TEST_P(RuntimeTrickle, NoticesWaitWhileTheChannelIsFullThenTravelTogether) {
  // The client leaves the trickle-up channel alone for 3 s: the trickle's
  // notice is posted at once and stays there; the upload's is retried each
  // second and joins it once the channel is free.
  ClientResult r =
      run_client(slot_, with_shm({"--hold-trickle-up", "3"}),
                 {"trickle:result:<n>1</n>", "sleep:1.5", "upload:out.dat", "sleep:3", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ((std::vector<std::string>{"<have_new_trickle_up/>\n", "<have_new_upload_file/>\n"}),
            json_strings(r.report, "trickle_notices"))
      << r.report;
  EXPECT_EQ((std::vector<std::string>{"<variety>result</variety>\n<n>1</n>"}),
            json_strings(r.report, "trickle_ups"));
  EXPECT_EQ((std::vector<std::string>{"out.dat"}), json_strings(r.report, "upload_requests"));
}

TEST_P(RuntimeTrickle, PendingNoticesGoInOneMessage) {
  ClientResult r = run_client(slot_, with_shm({"--hold-trickle-up", "2"}),
                              {"upload:a.dat", "trickle:empty", "sleep:3", "finish:0"});
  // Both queued within the same second: one message with both, the trickle first.
  EXPECT_EQ((std::vector<std::string>{"<have_new_trickle_up/>\n<have_new_upload_file/>\n"}),
            json_strings(r.report, "trickle_notices"))
      << r.report;
  // An empty message writes only the variety line.
  EXPECT_EQ((std::vector<std::string>{"<variety>empty</variety>\n"}), json_strings(r.report, "trickle_ups"));
}

TEST_P(RuntimeTrickle, UploadStatusScanFindsTheClientsAnswers) {
  // A status file the runtime cannot parse sits in the slot from the start.
  write_file(dir_.file("zemlo_ufs_broken"), "no status here\n");
  ClientResult r = run_client(slot_,
                              with_shm({"--answer-uploads", "0", "--copy", dir_.file("zemlo_ufs_broken"),
                                        "--schedule", "upload_status=other.dat:0x10@1"}),
                              {"wait_upload:other.dat:2.5", "upload:result.dat", "wait_upload:other.dat:10",
                               "wait_upload:result.dat:10", "wait_upload:never.dat:0.5", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  // Until the job asks for an upload it does not listen: the client's notice
  // waits in the channel, and is taken once the job's own request is made.
  size_t before = r.log.find("test_job: upload other.dat status -161\n");
  size_t after = r.log.find("test_job: upload other.dat status 16\n");
  EXPECT_NE(std::string::npos, before) << r.log;
  EXPECT_NE(std::string::npos, after) << r.log;
  EXPECT_LT(before, after);
  EXPECT_NE(std::string::npos, r.log.find("test_job: upload result.dat status 0\n")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("test_job: upload never.dat status -161\n")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find(" handle_upload_file_status: can't parse zemlo_ufs_broken\n"))
      << r.log;
  EXPECT_EQ((std::vector<std::string>{"result.dat"}), json_strings(r.report, "upload_requests"));
}

TEST_P(RuntimeTrickle, TrickleDownIsFoundAfterTheNotice) {
  ClientResult r =
      run_client(slot_, with_shm({"--schedule", "trickle_down@1.5"}), {"wait_trickle_down:10", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_NE(std::string::npos, r.log.find("test_job: trickle down trickle_down_1.xml\n")) << r.log;
  EXPECT_EQ((std::vector<std::string>{"<have_trickle_down/>"}), json_strings(r.report, "sent"));
}

TEST_P(RuntimeTrickle, GraphicsAddressFollowsTheUrlOnceTaken) {
  ClientResult r =
      run_client(slot_, with_shm({}),
                 {"graphics_url:vm.example/screen", "remote_desktop:5901", "sleep:3", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ((std::vector<std::string>{"<web_graphics_url>vm.example/screen</web_graphics_url>",
                                      "<remote_desktop_addr>5901</remote_desktop_addr>"}),
            json_strings(r.report, "graphics_messages"));
}

INSTANTIATE_TEST_SUITE_P(SharedArea, RuntimeTrickle, ::testing::Values("mmap", "sysv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace gk_test
