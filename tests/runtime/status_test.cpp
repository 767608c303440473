/*
 * Checks what the runtime tells its client and leaves in the slot folder: status lines, network
 * wishes, trickles, upload requests, soft links and the files written when a process ends. Tests
 * call a runtime function, then empty a channel with take, read a slot file back or look at
 * state(). A channel holds one message, so a second send is refused until the first is taken.
 * Calls that end the process surface here as a ProcessEnded exception carrying the exit status,
 * which is why a plain return is a failure.
 */
#include "runtime/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/base.h"
#include "support/file_helpers.h"
#include "tests/runtime/runtime_test_helpers.h"

namespace {

using gk_test::path_exists;
using gk_test::read_file;
using gk_test::write_file;

using StatusTest = RuntimeTest;

TEST_F(StatusTest, ReportJobStatusExactLines) {
  attach(driver_options());
  ASSERT_EQ(report_progress(12.5, 10, 0.25), 0);
  EXPECT_EQ(take(CHANNEL_STATUS),
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n");

  state().fraction_done_start = 0.5;  // never scaled, no want_network here
  state().want_network = 1;
  // Times and the fraction are printed in exponent form, the two byte counts in fixed form with
  // six decimals, so 1500 becomes 1500.000000.
  ASSERT_EQ(report_job_status(1, 2, 0.5, 4321, 1500, 0.5), 0);
  EXPECT_EQ(take(CHANNEL_STATUS),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n"
            "<other_pid>4321</other_pid>\n"
            "<bytes_sent>1500.000000</bytes_sent>\n"
            "<bytes_received>0.500000</bytes_received>\n");

  // Nothing is taken between these two reports, so the second finds the channel full and must
  // leave the waiting text alone.
  ASSERT_EQ(report_progress(1, 1, 0), 0);
  EXPECT_EQ(report_progress(2, 2, 0), ERR_WRITE) << "the client has not taken the last one";
  EXPECT_NE(take(CHANNEL_STATUS).find("1.000000e+00"), std::string::npos) << "first one kept";
}

TEST_F(StatusTest, TimerStatusScalesTheFractionIntoTheClientsRange) {
  attach(driver_options());
  state().fraction_done_start = 0.5;
  state().fraction_done_end = 1;
  // -1 stands for no fraction reported yet; it is not scaled, and its line is left out.
  ASSERT_EQ(current_fraction_done(), -1);
  ASSERT_TRUE(send_status_message(3, 2));
  EXPECT_EQ(take(CHANNEL_STATUS),
            "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n")
      << "no fraction line before the first report";

  (void)set_fraction_done(0.5);
  request_network();
  // A count of zero gets no line, so only bytes_received shows up below.
  set_network_usage(0, 2048);
  ASSERT_TRUE(send_status_message(3, 2));
  // The reported 0.5 is mapped into the range 0.5 to 1: 0.5 + 0.5 * (1 - 0.5) = 0.75.
  EXPECT_EQ(take(CHANNEL_STATUS),
            "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n"
            "<fraction_done>7.500000e-01</fraction_done>\n"
            "<bytes_received>2048.000000</bytes_received>\n");
  release_network();
  ASSERT_TRUE(send_status_message(3, 2));
  EXPECT_EQ(take(CHANNEL_STATUS).find("want_network"), std::string::npos);

  // A huge byte count is cut, never written past the message.
  set_network_usage(1e300, 1e300);
  ASSERT_TRUE(send_status_message(3, 2));
  std::string message = take(CHANNEL_STATUS);
  EXPECT_LE(message.size(), 1022u);
  EXPECT_EQ(message.compare(0, 18, "<current_cpu_time>"), 0);
  ASSERT_TRUE(send_status_message(3, 2));
  EXPECT_FALSE(send_status_message(3, 2)) << "full channel";
}

TEST_F(StatusTest, NetworkRequestWaitsForTheClient) {
  attach(driver_options());
  EXPECT_EQ(poll_network(), 0);
  request_network();
  // 1 means the request still waits. 0 covers both other cases: nothing was requested, or the
  // client has granted it.
  EXPECT_EQ(poll_network(), 1);
  post(CHANNEL_CONTROL, "<network_available/>");
  // The grant is only seen when a timer tick reads the control channel.
  run_ticks(1);
  EXPECT_EQ(poll_network(), 0);
}

TEST_F(StatusTest, StandaloneSendsNothing) {
  // With no client to talk to, reports succeed without posting, and the URL is not kept as pending
  // either.
  state().standalone = true;
  EXPECT_EQ(report_progress(1, 1, 0.5), 0);
  EXPECT_TRUE(send_status_message(1, 1));
  announce_web_graphics_url("http://x/");
  EXPECT_FALSE(state().url_pending);
  for (const SHM_CHANNEL& c : area_.channels) EXPECT_FALSE(c.is_full());
}

TEST_F(StatusTest, TrickleUpFileAndNotice) {
  // The file is written at once, even with no client attached; the notice is only flagged here and
  // goes out later from the timer.
  ASSERT_EQ(zemlo_send_trickle_up("progress", "<p>half</p>\n"), 0);
  EXPECT_EQ(read_file(slot_file("trickle_up.xml")), "<variety>progress</variety>\n<p>half</p>\n");
  EXPECT_TRUE(state().trickle_up_pending);
  ASSERT_EQ(zemlo_send_trickle_up("empty", ""), 0);
  EXPECT_EQ(read_file(slot_file("trickle_up.xml")), "<variety>empty</variety>\n")
      << "a second trickle replaces the file";

  attach(driver_options());
  run_ticks(10);
  // Two trickles were sent but one notice arrives, because pending is a flag and not a count.
  EXPECT_EQ(take(CHANNEL_TRICKLE_UP), "<have_new_trickle_up/>\n");
}

TEST_F(StatusTest, TrickleUpFileThatCannotBeWritten) {
  ASSERT_EQ(mkdir(slot_file("trickle_up.xml").c_str(), 0755), 0);  // a folder in the way
  EXPECT_EQ(zemlo_send_trickle_up("v", "text"), ERR_FOPEN);
  EXPECT_FALSE(state().trickle_up_pending);
  // Opening /dev/full works but writing to it fails, which reaches the error path after a
  // successful open. Systems without the device skip this part.
  if (access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(rmdir(slot_file("trickle_up.xml").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", slot_file("trickle_up.xml").c_str()), 0);
    EXPECT_EQ(zemlo_send_trickle_up("v", "text"), ERR_WRITE) << "a lost write is no trickle";
    EXPECT_FALSE(state().trickle_up_pending);
  }
}

TEST_F(StatusTest, UploadRequestFile) {
  // The request is an empty file whose name carries the upload name. The call also turns on
  // listening to the trickle-down channel, where the client announces upload results.
  ASSERT_EQ(zemlo_upload_file("result_1.tgz"), 0);
  EXPECT_TRUE(path_exists(slot_file("zemlo_ufr_result_1.tgz")));
  EXPECT_EQ(read_file(slot_file("zemlo_ufr_result_1.tgz")), "");
  EXPECT_TRUE(state().upload_request_pending);
  EXPECT_TRUE(state().listen_trickle_down);
  EXPECT_EQ(zemlo_upload_file("no_such_dir/x"), ERR_FOPEN);
}

TEST_F(StatusTest, TrickleDownIsLookedForOnlyAfterANotice) {
  attach(driver_options());
  char name[64];
  // The first look needs no notice. Finding nothing switches further looks off until the client
  // posts one, so the file written next goes unnoticed at first.
  EXPECT_FALSE(fetch_trickle_down(name, sizeof(name))) << "first look finds nothing";
  write_file(slot_file("trickle_down_001.xml"), "<msg/>");
  write_file(slot_file(".trickle_down_hidden"), "");
  EXPECT_FALSE(fetch_trickle_down(name, sizeof(name))) << "no notice since the empty look";
  post(CHANNEL_TRICKLE_DOWN, "<have_trickle_down/>");
  run_ticks(1);
  ASSERT_TRUE(fetch_trickle_down(name, sizeof(name)));
  EXPECT_STREQ(name, "trickle_down_001.xml");
  char small[8];
  // A successful look does not switch looking off, so no new notice is needed. Eight bytes hold
  // seven characters and the terminator, hence "trickle".
  ASSERT_TRUE(fetch_trickle_down(small, sizeof(small))) << "the file is still there";
  EXPECT_STREQ(small, "trickle");
}

TEST_F(StatusTest, SoftLinks) {
  write_file(slot_file("vbox_job.xml"), "<soft_link>../../projects/p/vbox_job_1.xml</soft_link>\n");
  write_file(slot_file("plain.xml"), "<vbox_job>\n");
  ASSERT_EQ(symlink("plain.xml", slot_file("linked.xml").c_str()), 0);
  std::string path;
  // Only a file holding the soft_link tag is followed. A plain file, a symbolic link and a missing
  // file all give the name back with result 0.
  ASSERT_EQ(resolve_soft_link("vbox_job.xml", path), 0);
  EXPECT_EQ(path, "../../projects/p/vbox_job_1.xml");
  ASSERT_EQ(resolve_soft_link("plain.xml", path), 0);
  EXPECT_EQ(path, "plain.xml");
  ASSERT_EQ(resolve_soft_link("linked.xml", path), 0);
  EXPECT_EQ(path, "linked.xml") << "a symbolic link is taken as it is";
  ASSERT_EQ(resolve_soft_link("missing.xml", path), 0);
  EXPECT_EQ(path, "missing.xml");
  // Ten bytes keep nine characters of the path plus the terminator, and the result is still 0.
  char small[10];
  ASSERT_EQ(resolve_soft_link("vbox_job.xml", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "../../pro");
  EXPECT_EQ(resolve_soft_link(nullptr, path), ERR_NULL);
}

TEST_F(StatusTest, FinishWithoutOwningTheSlotWritesNoFile) {
  try {
    zemlo_finish(0);
    FAIL() << "zemlo_finish returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
  // The single sleep is the two-second grace period before the process ends.
  EXPECT_EQ(env_.sleeps, std::vector<double>{2});
  EXPECT_FALSE(path_exists(slot_file("zemlo_finish_called")));
  EXPECT_TRUE(state().timer_quiet);
  EXPECT_EQ(current_fraction_done(), 1);
}

TEST_F(StatusTest, FinishOwningTheSlotLeavesItsFileAndFreesTheLock) {
  state().options = driver_options();
  ASSERT_EQ(state().lock_file.lock("zemlo_lockfile"), 0);
  bool finishing_seen = false;
  // The flag is sampled inside the sleep, since looking at it afterwards would not prove that it
  // was set first.
  env_.on_sleep = [&] { finishing_seen = state().finishing; };
  ::testing::internal::CaptureStderr();
  try {
    finish_with_message(3, "Guest reported an error", true);
    FAIL() << "finish_with_message returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 3);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finishing_seen) << "the timer is told before the grace sleep";
  EXPECT_NE(err.find(" called zemlo_finish(3)\n"), std::string::npos) << err;
  // Exit status, message and the word notice each take a line.
  EXPECT_EQ(read_file(slot_file("zemlo_finish_called")), "3\nGuest reported an error\nnotice\n");
  EXPECT_FALSE(path_exists(slot_file("zemlo_lockfile")));
  EXPECT_FALSE(state().lock_file.locked);
}

TEST_F(StatusTest, TemporaryExitFile) {
  // The delay comes first, then the reason with a newline added, so a reason ending in one leaves
  // a blank line. A null reason drops the notice line too.
  const struct {
    const char* reason;
    bool notice;
    const char* text;
  } cases[] = {
      {"Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
      {"VM hypervisor failed", true, "600\nVM hypervisor failed\nnotice\n"},
      {nullptr, true, "600\n"},
      {"Back soon\n", true, "600\nBack soon\n\nnotice\n"},
  };
  for (const auto& c : cases) {
    try {
      (void)zemlo_temporary_exit(600, c.reason, c.notice);
      FAIL() << "zemlo_temporary_exit returned";
    } catch (const ProcessEnded& e) {
      // The process ends with 0; the delay of 600 travels only in the file.
      EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(read_file(slot_file("zemlo_temporary_exit")), c.text);
  }
  // The last case left its file behind, and mkdir would fail on an existing name.
  ASSERT_EQ(unlink(slot_file("zemlo_temporary_exit").c_str()), 0);
  ASSERT_EQ(mkdir(slot_file("zemlo_temporary_exit").c_str(), 0755), 0);
  EXPECT_EQ(zemlo_temporary_exit(86400, "x", false), ERR_FOPEN) << "the job goes on";
}

}  // namespace
