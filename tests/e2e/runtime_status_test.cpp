// The test job under the client stand-in: status messages with their exact
// formats and the fraction scaling, over both kinds of shared area.
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/test_util.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

class RuntimeStatus : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir_{"gk-e2e-status"};
  std::string slot_ = dir_.file("slot");
  std::vector<std::string> shm_ = {"--shm", GetParam()};
};

TEST_P(RuntimeStatus, ReportedStatusIsExactAndUnscaled) {
  std::vector<std::string> client = shm_;
  client.insert(client.end(), {"--fraction-done-start", "0.5"});
  ClientResult r =
      run_client(slot_, client, {"report:1.5:1.25:0.5:4321:1000:2000", "report:2:2:0.75", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_EQ("0", json_value(r.report, "exit_status"));
  EXPECT_EQ((std::vector<std::string>{"<current_cpu_time>1.500000e+00</current_cpu_time>\n"
                                      "<checkpoint_cpu_time>1.250000e+00</checkpoint_cpu_time>\n"
                                      "<fraction_done>5.000000e-01</fraction_done>\n"
                                      "<other_pid>4321</other_pid>\n"
                                      "<bytes_sent>1000.000000</bytes_sent>\n"
                                      "<bytes_received>2000.000000</bytes_received>\n",
                                      // pid 0 and no traffic: exactly three lines
                                      "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
                                      "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
                                      "<fraction_done>7.500000e-01</fraction_done>\n"}),
            json_strings(r.report, "status_messages"));
}

TEST_P(RuntimeStatus, TimerMessagesScaleTheFractionAndCarryTraffic) {
  std::vector<std::string> client = shm_;
  client.insert(client.end(),
                {"--fraction-done-start", "0.2", "--fraction-done-end", "0.6", "--wu-cpu-time", "100"});
  ClientResult r = run_client(slot_, client,
                              {"--timer-status", "sleep:1.5", "fraction:0.5", "network_usage:300:400",
                               "want_network", "sleep:1.5", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  std::vector<std::string> messages = json_strings(r.report, "status_messages");
  ASSERT_GE(messages.size(), 3u) << r.report;
  // Every timer message starts with the CPU pair: the time this run used on
  // top of the 100 s of earlier runs, and the last checkpoint's 100 s.
  const std::string cpu_end =
      "</current_cpu_time>\n<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n";
  std::vector<std::string> rests;
  for (const auto& m : messages) {
    ASSERT_EQ(0u, m.find("<current_cpu_time>")) << m;
    size_t end = m.find(cpu_end);
    ASSERT_NE(std::string::npos, end) << m;
    double cpu = std::stod(m.substr(18, end - 18));
    EXPECT_GE(cpu, 100.0);
    EXPECT_LT(cpu, 110.0);
    EXPECT_NE(std::string::npos, m.find("e+02</current_cpu_time>")) << m;  // "%e"
    rests.push_back(m.substr(end + cpu_end.size()));
  }
  // Before any fraction is set the timer leaves the fraction out.
  EXPECT_EQ("", rests.front());
  const std::string scaled_rest =
      "<want_network>1</want_network>\n"
      "<fraction_done>4.000000e-01</fraction_done>\n"
      "<bytes_sent>300.000000</bytes_sent>\n"
      "<bytes_received>400.000000</bytes_received>\n";
  int scaled = 0;
  for (const auto& rest : rests) scaled += rest == scaled_rest;
  EXPECT_GE(scaled, 1) << r.report;
  // The last message, sent at finish, reports the whole range done.
  EXPECT_NE(std::string::npos, messages.back().find("<fraction_done>6.000000e-01</fraction_done>\n"))
      << messages.back();
}

TEST_P(RuntimeStatus, StatusChannelHeldFullReportsWriteFailure) {
  std::vector<std::string> client = shm_;
  client.insert(client.end(), {"--hold-status", "30"});
  // The first report fills the channel; the second finds it full for its
  // whole 5 s of retries.
  ClientResult r = run_client(slot_, client, {"report:1:1:0.1", "report:2:2:0.2", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_NE(std::string::npos, r.log.find("test_job: report_job_status 0\n"));
  EXPECT_NE(std::string::npos, r.log.find("test_job: report_job_status -103\n")) << r.log;
  // Taken at the end: only the first one ever reached the channel.
  std::vector<std::string> messages = json_strings(r.report, "status_messages");
  ASSERT_EQ(1u, messages.size());
  EXPECT_NE(std::string::npos, messages[0].find("<fraction_done>1.000000e-01"));
}

INSTANTIATE_TEST_SUITE_P(SharedArea, RuntimeStatus, ::testing::Values("mmap", "sysv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST(RuntimeInitData, ClientValuesReachTheJob) {
  TempDir dir("gk-e2e-init");
  std::string slot = dir.file("slot");
  ClientResult r =
      run_client(slot,
                 {"--wu-name", "wu_42", "--slot-number", "3", "--checkpoint-period", "120", "--ncpus", "2"},
                 {"show_init_data", "finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  EXPECT_NE(std::string::npos,
            r.log.find(
                "test_job: standalone 0 wu_name wu_42 slot 3 shm_key -1 checkpoint_interval 120 ncpus 2\n"))
      << r.log;
  EXPECT_EQ("0", read_file(slot + "/zemlo_finish_called").substr(0, 1));
  EXPECT_FALSE(path_exists(slot + "/zemlo_lockfile"));
}

// The first "flags" line of /proc/cpuinfo, after its colon.
std::string host_processor_flags() {
  std::string cpuinfo = read_file("/proc/cpuinfo");
  std::smatch m;
  return std::regex_search(cpuinfo, m, std::regex("(^|\n)flags\t*: *([^\n]*)")) ? m[2].str() : "";
}

// Without a base file the client speaks for this host as a current client
// does: its processor features (so a job can use hardware acceleration) and
// a version later than 7.2.16, the last one the job treats as old.
TEST(RuntimeInitData, ClientDefaultsDescribeThisHostAndACurrentClient) {
  TempDir dir("gk-e2e-init");
  std::string slot = dir.file("slot");
  ClientResult r = run_client(slot, {}, {"finish:0"});
  ASSERT_EQ(0, r.run.exit_status) << r.run.err;
  std::string init_data = read_file(slot + "/init_data.xml");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(init_data, m, std::regex("<p_features>([^<]*)</p_features>"))) << init_data;
  std::string flags = host_processor_flags();
  ASSERT_FALSE(flags.empty()) << "no flags in /proc/cpuinfo";
  EXPECT_EQ(flags.substr(0, flags.find_last_not_of(' ') + 1), m[1].str());
  std::vector<int> version;
  for (const char* part : {"major_version", "minor_version", "release"}) {
    ASSERT_TRUE(std::regex_search(init_data, m, std::regex(std::string("<") + part + ">(\\d+)<"))) << part;
    version.push_back(std::stoi(m[1].str()));
  }
  EXPECT_GT(version, (std::vector<int>{7, 2, 16})) << init_data;
}

}  // namespace
}  // namespace gk_test
