// What guestkeeper relays between the guest, the client and VirtualBox while
// a job runs: progress, trickles, uploads, the addresses of the guest's web
// application and remote desktop, network access and the preferences' caps.
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/shmem.h"
#include "support/base.h"
#include "support/mfile_digest_net.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

bool contains_value(const std::vector<double>& values, double wanted) {
  for (double v : values) {
    if (v > wanted - 1e-9 && v < wanted + 1e-9) return true;
  }
  return false;
}

void expect_non_decreasing(const std::vector<double>& values) {
  for (size_t i = 1; i < values.size(); i++) EXPECT_LE(values[i - 1], values[i]) << "message " << i;
}

// Index of `part` in the command log after the VM was started (npos if absent).
size_t command_after_start(const JobResult& r, const std::string& part) {
  size_t start = r.commands.find(" startvm ");
  return start == std::string::npos ? start : r.commands.find(part, start);
}

// The guest writes each fraction and waits until the job has reported it
// before it goes on, so no fraction can be overwritten unseen on a slow host.
TEST(JobProgress, FractionDoneFollowsTheGuestsFile) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario =
      "fraction fraction_done 0.25\nwait quarter_seen\nfraction fraction_done 0.5\nwait half_seen\n"
      "complete zemlo_finished 0\n";
  h.start(setup);
  for (const auto& step : {std::make_pair(0.25, "quarter_seen"), std::make_pair(0.5, "half_seen")}) {
    double until = wall_clock() + 120;
    while (element_number(h.channel_text(CHANNEL_STATUS), "fraction_done") != step.first &&
           wall_clock() < until) {
      sleep_seconds(0.1);
    }
    write_file(h.slot_file(std::string("shared/") + step.second), "");
  }
  JobResult r = h.finish();
  expect_end(r, finished(0), test_vm());
  std::vector<double> fractions = status_values(r.report, "fraction_done");
  EXPECT_TRUE(contains_value(fractions, 0.25)) << r.report;
  EXPECT_TRUE(contains_value(fractions, 0.5)) << r.report;
  expect_non_decreasing(fractions);
}

TEST(JobProgress, FractionDoneFollowsTheFixedDuration) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job("<job_duration>4</job_duration>\n");
  // The guest's own file is ignored when the job has a fixed duration.
  setup.scenario = "fraction fraction_done 0.9\nrun 300 cpu=0\n";
  JobResult r = h.run(setup);
  expect_end(r, finished(0), test_vm());
  std::vector<double> fractions = status_values(r.report, "fraction_done");
  EXPECT_FALSE(contains_value(fractions, 0.9)) << r.report;
  expect_non_decreasing(fractions);
  // Each pass adds its length to the elapsed time: one second, or more when
  // a busy host made the pass longer (the main loop's own tests time that
  // with a fake clock). So the fraction of four seconds moves in steps of a
  // quarter or more, is seen along the way, and ends at 1 (the job's end
  // reports 1 whatever fraction the last pass left).
  std::vector<double> seen;
  for (double f : fractions) {
    if (f > 0 && (seen.empty() || f > seen.back())) seen.push_back(f);
  }
  ASSERT_GE(seen.size(), 2u) << r.report;
  EXPECT_NEAR(1.0, seen.back(), 1e-9) << r.report;
  for (size_t i = 0; i + 1 < seen.size(); i++) {
    EXPECT_GE(seen[i] - (i ? seen[i - 1] : 0), 0.25 - 1e-6) << i << "\n" << r.report;
  }
}

// The guest's trickle file is sent and deleted and its upload requested once
// and settled, both on the tenth-pass relay; "--trickle" adds periodic ones.
TEST(JobRelay, TricklesSentAndDeletedUploadRequestedOnceAndSettled) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job(
      "<trickle_trigger_file>progress_note</trickle_trigger_file>\n"
      "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n");
  setup.scenario = "write progress_note halfway there\nwrite partial.dat early results\nrun 300 cpu=0\n";
  setup.client_args = {"--answer-uploads", "0"};
  setup.job_args = {"--trickle", "4"};
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Intermediate file uploaded. (partial.dat)", 60));
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r,
             temporary(temporary_text(86400),
                       {"Feature: Enabling trickle-ups (Interval: 4.000000)",
                        "Reporting a trickle. (progress_note)", "Status Report: Trickle-Up Event."}),
             test_vm());

  std::vector<std::string> trickles = json_strings(r.report, "trickle_ups");
  int guest_trickles = 0;
  std::vector<double> periodic;  // the elapsed time each periodic one carries
  for (const std::string& t : trickles) {
    if (t.find("<variety>progress_note</variety>") != std::string::npos) {
      guest_trickles++;
      EXPECT_NE(std::string::npos, t.find("halfway there")) << t;
    }
    if (t.find("<variety>cpu_time</variety>") != std::string::npos)
      periodic.push_back(element_number(t, "cpu_time"));
  }
  EXPECT_EQ(1, guest_trickles) << r.report;
  ASSERT_GE(periodic.size(), 2u) << r.report;
  // One every four seconds of elapsed time (whole seconds on an idle host,
  // a pass's longer length on a busy one).
  for (size_t i = 0; i < periodic.size(); i++) {
    EXPECT_GE(periodic[i] - (i ? periodic[i - 1] : 0), 4 - 1e-6) << r.report;
  }
  EXPECT_FALSE(path_exists(h.slot_file("shared/progress_note")));

  EXPECT_EQ(std::vector<std::string>{"partial.dat"}, json_strings(r.report, "upload_requests"));
  EXPECT_EQ(1, occurrences(r.log, "Reporting an intermediate file. (partial.dat)"));
  EXPECT_EQ(1, occurrences(r.log, "Intermediate file uploaded. (partial.dat)"));
  // The file itself stays for the client to send.
  EXPECT_EQ("early results", read_file(h.slot_file("shared/partial.dat")));
}

// Two trickle files written at once: the second is relayed only once the
// client has collected the first, so neither message replaces the other.
TEST(JobRelay, TwoTricklesAtOnceBothReachTheClient) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job(
      "<trickle_trigger_file>note_a</trickle_trigger_file>\n"
      "<trickle_trigger_file>note_b</trickle_trigger_file>\n");
  setup.scenario = "write note_a first\nwrite note_b second\nrun 300 cpu=0\n";
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Reporting a trickle. (note_b)", 60));
  for (double until = wall_clock() + 30;
       path_exists(h.slot_file("trickle_up.xml")) && wall_clock() < until;) {
    sleep_seconds(0.1);
  }
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r, temporary(temporary_text(86400)), test_vm());
  const std::vector<std::string> trickles = json_strings(r.report, "trickle_ups");
  ASSERT_EQ(2u, trickles.size()) << r.report;
  EXPECT_EQ("<variety>note_a</variety>\nfirst", trickles[0]);
  EXPECT_EQ("<variety>note_b</variety>\nsecond", trickles[1]);
  EXPECT_FALSE(path_exists(h.slot_file("shared/note_a")));
  EXPECT_FALSE(path_exists(h.slot_file("shared/note_b")));
}

TEST(JobRelay, WebApplicationAndRemoteDesktopAnnounced) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml =
      standard_job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n");
  setup.scenario = "run 3\ncomplete zemlo_finished 0\n";
  JobResult r = h.run(setup);
  expect_end(r, finished(0), test_vm());

  std::smatch web, desktop;
  std::string webapi = read_file(h.slot_file("vbox_webapi.xml"));
  std::string rdp = read_file(h.slot_file("vbox_remote_desktop.xml"));
  ASSERT_TRUE(std::regex_search(webapi, web, std::regex("<host_port>([1-9][0-9]*)</host_port>"))) << webapi;
  ASSERT_TRUE(std::regex_search(rdp, desktop, std::regex("<host_port>([1-9][0-9]*)</host_port>"))) << rdp;
  std::string url = "http://localhost:" + web[1].str();
  std::string address = "localhost:" + desktop[1].str();
  EXPECT_NE(std::string::npos, r.log.find("Detected: Web Application Enabled (" + url + ")")) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("Detected: Remote Desktop Enabled (" + address + ")")) << r.log;
  std::string messages;
  for (const std::string& m : json_strings(r.report, "graphics_messages")) messages += m;
  EXPECT_NE(std::string::npos, messages.find("<web_graphics_url>" + url + "</web_graphics_url>")) << messages;
  EXPECT_NE(std::string::npos, messages.find("<remote_desktop_addr>" + address + "</remote_desktop_addr>"))
      << messages;
  // The guest's port is forwarded from that host port, and the desktop
  // server listens on the other.
  EXPECT_NE(std::string::npos, r.commands.find("," + web[1].str() + ",,80")) << r.commands;
  EXPECT_NE(std::string::npos, r.commands.find("--vrdeport " + desktop[1].str())) << r.commands;
}

// A host port named in the job is used on the first run, when the
// checkpoint has none yet, and kept in the checkpoint.
TEST(JobRelay, HostPortNamedInTheJobIsForwardedAndAnnounced) {
  int port = 0;
  ASSERT_EQ(0, find_free_port(false, port));
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<pf_host_port>" +
                               std::to_string(port) + "</pf_host_port>\n");
  setup.scenario = "run 3\ncomplete zemlo_finished 0\n";
  JobResult r = h.run(setup);
  expect_end(r, finished(0), test_vm());
  const std::string url = "http://localhost:" + std::to_string(port);
  EXPECT_NE(std::string::npos, r.log.find("Detected: Web Application Enabled (" + url + ")")) << r.log;
  EXPECT_NE(std::string::npos, r.commands.find("," + std::to_string(port) + ",,80")) << r.commands;
  EXPECT_NE(std::string::npos,
            read_file(h.slot_file("vbox_webapi.xml")).find("<host_port>" + std::to_string(port) + "<"));
}

TEST(JobRelay, NetworkCutWhileTheClientSuspendsItAndRestored) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job("<enable_network/>\n");
  setup.scenario = "run 300 cpu=0\n";
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 60));
  auto cable = [&] {
    RunResult info = h.vboxmanage({"showvminfo", test_vm(), "--machinereadable"});
    std::smatch m;
    static const std::regex connected("cableconnected1=\"(on|off)\"");
    return std::regex_search(info.out, m, connected) ? m[1].str() : "?";
  };
  // The cable follows the log line once the command has run.
  auto cable_becomes = [&](const std::string& state) {
    double until = wall_clock() + 30;
    while (cable() != state && wall_clock() < until) sleep_seconds(0.1);
    return cable();
  };
  EXPECT_EQ("on", cable());
  h.type("suspend_network");
  ASSERT_TRUE(h.wait_for_log("Disabling network access for VM.", 60));
  EXPECT_EQ("off", cable_becomes("off"));
  h.type("resume_network");
  ASSERT_TRUE(h.wait_for_log("Enabling network access for VM.", 60));
  EXPECT_EQ("on", cable_becomes("on"));
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r, temporary(temporary_text(86400)), test_vm());
  size_t off = command_after_start(r, " modifyvm " + test_vm() + " --cableconnected1 off");
  size_t on = command_after_start(r, " modifyvm " + test_vm() + " --cableconnected1 on");
  EXPECT_NE(std::string::npos, off) << r.commands;
  EXPECT_NE(std::string::npos, on) << r.commands;
  EXPECT_LT(off, on) << r.commands;
}

// The caps come from the preferences in the first pass and again when the
// client says they changed; the bandwidth is the smaller non-zero limit.
// A restarted run relays only what the guest writes in its own time: the
// earlier boot's lines, which the earlier run relayed, are not logged again
// before the VM starts anew.
TEST(JobRelay, RestartedRunDoesNotRelayTheEarlierBootAgain) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "log boot line\nwait go\ncomplete zemlo_finished 0\n";
  setup.client_args = {"--restart-after-temporary-exit", "1", "--delay-factor", "0"};
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Guest Log: boot line", 60));
  h.type("quit");
  ASSERT_TRUE(h.wait_for_log("Starting VM.", 60, 2));
  ASSERT_TRUE(h.wait_for_log("Guest Log: boot line", 60, 2));
  write_file(h.slot_file("shared/go"), "");
  JobResult r = h.finish();
  expect_end(r, finished(0, {"VM Completion File Detected."}), test_vm());
  EXPECT_EQ(2, occurrences(r.log, "Guest Log: boot line")) << "one line a boot\n" << r.log;
  const size_t second_run = r.log.find("starting", r.log.find("Powering off VM."));
  const size_t second_start = r.log.find("Starting VM.", second_run);
  ASSERT_NE(std::string::npos, second_start) << r.log;
  EXPECT_EQ(std::string::npos, r.log.substr(second_run, second_start - second_run).find("Guest Log:"))
      << "the earlier boot relayed again\n"
      << r.log;
}

TEST(JobRelay, CpuAndBandwidthCapsFollowThePreferences) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 300 cpu=0\n";
  setup.preferences =
      "<cpu_usage_limit>40</cpu_usage_limit>\n<max_bytes_sec_up>204800</max_bytes_sec_up>\n"
      "<max_bytes_sec_down>102400</max_bytes_sec_down>\n";
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Checkpoint Interval is now", 60));

  std::string init_data = read_file(h.slot_file("init_data.xml"));
  std::string changed = std::regex_replace(init_data, std::regex("<cpu_usage_limit>[^<]*</cpu_usage_limit>"),
                                           "<cpu_usage_limit>75</cpu_usage_limit>");
  changed = std::regex_replace(changed, std::regex("<max_bytes_sec_down>[^<]*</max_bytes_sec_down>"),
                               "<max_bytes_sec_down>0</max_bytes_sec_down>");
  ASSERT_NE(init_data, changed) << init_data;
  write_file(h.slot_file("init_data.xml"), changed);
  h.type("reread");
  ASSERT_TRUE(h.wait_for_log("Setting CPU throttle for VM. (75%)", 60));
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r,
             temporary(temporary_text(86400),
                       {"Setting CPU throttle for VM. (40%)", "Setting network throttle for VM. (100KB)",
                        "Setting network throttle for VM. (200KB)",
                        // the client sends no period: the runtime's 300 s apply
                        "Checkpoint Interval is now 300 seconds."}),
             test_vm());
  size_t first = command_after_start(r, " controlvm " + test_vm() + " cpuexecutioncap 40");
  size_t first_net =
      command_after_start(r, " bandwidthctl " + test_vm() + " set " + test_vm() + "_net --limit 100K");
  size_t second = command_after_start(r, " controlvm " + test_vm() + " cpuexecutioncap 75");
  size_t second_net =
      command_after_start(r, " bandwidthctl " + test_vm() + " set " + test_vm() + "_net --limit 200K");
  EXPECT_NE(std::string::npos, first) << r.commands;
  EXPECT_NE(std::string::npos, first_net) << r.commands;
  EXPECT_NE(std::string::npos, second) << r.commands;
  EXPECT_NE(std::string::npos, second_net) << r.commands;
  EXPECT_LT(first, second);
  EXPECT_LT(first_net, second_net);
}

}  // namespace
}  // namespace gk_test
