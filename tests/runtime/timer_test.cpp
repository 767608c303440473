/*
 * Plays the client and the clock for the runtime's timer: a test attaches a scratch shared area,
 * posts messages on its channels, calls timer_tick a chosen number of times and then reads the
 * runtime state or takes what the runtime posted back. No timer thread runs, so time is a count of
 * ticks, ten to the second. The operating system is the fixture's fake, which records sleeps and
 * process probes and throws instead of ending the process. A test with a second scenario calls
 * reset_runtime_state first, and must attach again before it uses a channel.
 */
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "support/base.h"
#include "tests/runtime/runtime_test_helpers.h"

namespace {

using TimerTest = RuntimeTest;

// One message and the flags it must leave when applied on its own to a fresh state.
struct ControlCase {
  const char* message;
  int suspended, quit, abort, reread, network_available;
};

// driver_options leaves act_directly unset, so quit and abort are only recorded for the job to
// read; worker_exit_requested has to stay false even for them.
TEST_F(TimerTest, ControlMessagesSetFlagsWhenNotActingDirectly) {
  // Tags are looked for anywhere in the text, so "junk <quit/> more" still quits and
  // "<suspend/><quit/>" sets two flags at once. "<suspend>" lacks the slash and sets nothing.
  const ControlCase cases[] = {
      {"<suspend/>", 1, 0, 0, 0, 0},         {"<suspend/><quit/>", 1, 1, 0, 0, 0},
      {"<resume/>", 0, 0, 0, 0, 0},          {"<abort/>", 0, 0, 1, 0, 0},
      {"<reread_app_info/>", 0, 0, 0, 1, 0}, {"<network_available/>", 0, 0, 0, 0, 1},
      {"junk <quit/> more", 0, 1, 0, 0, 0},  {"<suspend>", 0, 0, 0, 0, 0},
  };
  for (const ControlCase& c : cases) {
    reset_runtime_state();
    attach(driver_options());
    // Starts at 0 so that a 1 afterwards can only come from the message.
    state().network_available = 0;
    EXPECT_TRUE(apply_control_message(c.message)) << c.message;
    RUNTIME_STATUS st;
    read_runtime_status(st);
    EXPECT_EQ(st.suspended, c.suspended) << c.message;
    EXPECT_EQ(st.quit_request, c.quit) << c.message;
    EXPECT_EQ(st.abort_request, c.abort) << c.message;
    EXPECT_EQ(st.reread_requested, c.reread) << c.message;
    EXPECT_EQ(state().network_available.load(), c.network_available) << c.message;
    EXPECT_FALSE(state().worker_exit_requested) << c.message;
  }
}

// Each message gets a tick of its own because a channel holds one message at a time: the tick
// empties it, and without that the next post would fail its assertion.
TEST_F(TimerTest, ResumeClearsSuspendAndRequestsStay) {
  attach(driver_options());
  post(CHANNEL_CONTROL, "<suspend/>");
  run_ticks(1);
  EXPECT_EQ(state().suspended, 1);
  post(CHANNEL_CONTROL, "<quit/>");
  run_ticks(1);
  post(CHANNEL_CONTROL, "<resume/>");
  run_ticks(1);
  RUNTIME_STATUS st;
  read_runtime_status(st);
  EXPECT_EQ(st.suspended, 0);
  EXPECT_EQ(st.quit_request, 1) << "the runtime never clears a quit request";
  set_reread_requested(1);
  read_runtime_status(st);
  EXPECT_EQ(st.reread_requested, 1);
}

// When the runtime acts directly, timer_tick returns false to stop the timer and leaves the exit
// for the main thread, with its status in worker_exit_status: 194 after an abort, 0 after a quit.
TEST_F(TimerTest, ActingDirectlyQuitAndAbortEndTheThreadWithTheirStatus) {
  RUNTIME_OPTIONS options = driver_options();
  options.act_directly = 1;
  attach(options);
  post(CHANNEL_CONTROL, "<abort/>");
  EXPECT_FALSE(timer_tick());
  EXPECT_TRUE(state().worker_exit_requested);
  EXPECT_EQ(state().worker_exit_status, 194);

  // The abort left an exit request and its status 194 behind; a fresh state shows that the 0 comes
  // from the quit.
  reset_runtime_state();
  attach(options);
  post(CHANNEL_CONTROL, "<quit/>");
  EXPECT_FALSE(timer_tick());
  EXPECT_EQ(state().worker_exit_status, 0);
  // The main thread's next worker tick ends the process.
  try {
    // The fake end_process throws ProcessEnded, so a normal return from this call means that no
    // exit was carried out.
    worker_timer_tick(SIGALRM);
    FAIL() << "the worker tick should have ended the process";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
}

// Inside a critical section a direct request is only noted, a suspend in suspend_deferred and an
// abort in abort_request. leave_critical_section then acts on it in the caller's thread.
TEST_F(TimerTest, ActingDirectlyDefersRequestsInsideACriticalSection) {
  RUNTIME_OPTIONS options = driver_options();
  options.act_directly = 1;
  attach(options);
  enter_critical_section();
  EXPECT_TRUE(apply_control_message("<suspend/>"));
  EXPECT_EQ(state().suspended, 0);
  EXPECT_TRUE(state().suspend_deferred);
  // Leaving takes up the suspend and holds the caller until a resume.
  int sleeps_until_resume = 3;
  // The hook runs after each fake sleep, so the counter goes 3, 2, 1, 0 and the resume arrives
  // with the third. Without it nothing would resume the job and leave_critical_section would go on
  // sleeping.
  env_.on_sleep = [&] {
    if (--sleeps_until_resume == 0) apply_control_message("<resume/>");
  };
  leave_critical_section();
  EXPECT_EQ(state().suspended, 0);
  // The caller is held in one-second sleeps, and the resume is noticed right after the third.
  EXPECT_EQ(env_.sleeps, (std::vector<double>{1, 1, 1}));

  env_.on_sleep = nullptr;
  enter_critical_section();
  EXPECT_TRUE(apply_control_message("<abort/>"));
  // The abort is already visible as a request, but no exit is asked for while the section is open.
  EXPECT_EQ(state().abort_request, 1);
  EXPECT_FALSE(state().worker_exit_requested);
  try {
    leave_critical_section();
    FAIL() << "leaving the critical section should end the process";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 194);
  }
}

// Expected values after one heartbeat message. The test starts from wss 7 and max_wss 8, so a 7 or
// 8 here means that the message left the field alone.
struct HeartbeatCase {
  const char* message;
  double wss, max_wss;
  int network_suspended;
};

TEST_F(TimerTest, HeartbeatMessagesKeepOnlyGoodNumbers) {
  // A number is taken only when it is finite: 1e400 overflows a double, and nan and the infinities
  // are refused, each leaving the old value. Blanks before the digits are skipped. The network tag
  // counts as set when empty, with or without a space before the slash, and when it holds 1.
  const HeartbeatCase cases[] = {
      {"<heartbeat/><wss>1234.5</wss><max_wss>2e6</max_wss>", 1234.5, 2e6, 0},
      {"<wss>1e400</wss><max_wss>nan</max_wss>", 7, 8, 0},
      {"<wss>inf</wss><max_wss>-inf</max_wss>", 7, 8, 0},
      {"<wss>  12</wss>", 12, 8, 0},
      {"<suspend_network/>", 7, 8, 1},
      {"<suspend_network />", 7, 8, 1},
      {"<suspend_network>1</suspend_network>", 7, 8, 1},
      {"<suspend_network>0</suspend_network>", 7, 8, 0},
      {"<heartbeat/>", 7, 8, 0},
  };
  for (const HeartbeatCase& c : cases) {
    reset_runtime_state();
    state().wss = 7;
    state().max_wss = 8;
    // Starts at 1 so that the cases expecting 0 show that a message without the tag clears the
    // flag, just as a value of 0 does.
    state().network_suspended = 1;
    apply_heartbeat_message(c.message);
    RUNTIME_STATUS st;
    read_runtime_status(st);
    EXPECT_EQ(st.wss, c.wss) << c.message;
    EXPECT_EQ(st.max_wss, c.max_wss) << c.message;
    EXPECT_EQ(st.network_suspended, c.network_suspended) << c.message;
  }
}

TEST_F(TimerTest, HeartbeatWithoutTerminatorIsReadWithinTheChannel) {
  // A channel alone on the heap whose whole text is a number with no NUL:
  // the reader must stop inside it.
  std::unique_ptr<CLIENT_SHMEM> area(new CLIENT_SHMEM);
  // Fills the whole area, not just one channel, so that a read running past the heartbeat text
  // meets more digits instead of a chance NUL that would stop it.
  memset(static_cast<void*>(area.get()), '7', sizeof(CLIENT_SHMEM));
  SHM_CHANNEL& heartbeat = area->channel(CHANNEL_HEARTBEAT);
  // Copies 17 bytes, 12 for the first tag and 5 for the second, and leaves out the literal's NUL,
  // so the digits follow on directly.
  memcpy(heartbeat.text, "<heartbeat/><wss>", 17);
  heartbeat.full = 1;
  attach(driver_options());
  // attach has linked the fixture's own area; the heap copy takes its place.
  state().link.area = area.get();
  state().wss = 5;
  // Called directly rather than through timer_tick, which would also look at the other channels,
  // now full of digits.
  check_heartbeat_channel();
  EXPECT_FALSE(heartbeat.is_full());
  EXPECT_EQ(state().wss, 5) << "1006 digits overflow a double: the value is refused";
  // The message still counts as a heartbeat although its number was refused: the deadline moves
  // from attach's far-off value to tick 0 + 300.
  EXPECT_EQ(state().heartbeat_deadline, 300);
  // The heap area is freed when the test returns, before TearDown runs, so the state must not keep
  // pointing at it.
  state().link.area = nullptr;
}

TEST_F(TimerTest, ControlMessageWithoutTerminatorEndsInsideTheChannel) {
  std::unique_ptr<CLIENT_SHMEM> area(new CLIENT_SHMEM);
  memset(static_cast<void*>(area.get()), 'x', sizeof(CLIENT_SHMEM));
  SHM_CHANNEL& control = area->channel(CHANNEL_CONTROL);
  memcpy(control.text, "<suspend/>", 10);
  // The last byte of the text is never part of a message, so a tag that
  // ends there is cut.
  memcpy(control.text + SHM_TEXT_SIZE - 7, "<quit/>", 7);
  control.full = 1;
  attach(driver_options());
  state().link.area = area.get();
  // The fill has marked these channels full as well. They are emptied so that the tick finds no
  // junk message besides the control text.
  area->channel(CHANNEL_HEARTBEAT).full = 0;
  area->channel(CHANNEL_TRICKLE_DOWN).full = 0;
  EXPECT_TRUE(timer_tick());
  EXPECT_FALSE(control.is_full());
  EXPECT_EQ(state().suspended, 1);
  // The quit tag loses its closing bracket with the last byte, so only the suspend at the start
  // takes effect.
  EXPECT_EQ(state().quit_request, 0);
  state().link.area = nullptr;
}

TEST_F(TimerTest, WithoutClientPidTheClientIsGoneThirtySecondsAfterTheLastHeartbeat) {
  attach(driver_options());
  // At tick 300 the deadline is reached but not passed, and the check runs on every tenth tick, so
  // the client is given up at tick 310: 300 + 9 ticks pass quietly and one more reports it.
  state().heartbeat_deadline = 300;
  ::testing::internal::CaptureStderr();
  run_ticks(300);
  EXPECT_EQ(state().no_heartbeat, 0);
  run_ticks(9);
  EXPECT_EQ(state().no_heartbeat, 0);
  run_ticks(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state().no_heartbeat, 1) << "first once-a-second check after the deadline";
  EXPECT_NE(err.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" timer handler: client dead, exiting\n"), std::string::npos) << err;

  // A heartbeat moves the deadline 300 ticks ahead.
  reset_runtime_state();
  attach(driver_options());
  state().heartbeat_deadline = 300;
  run_ticks(250);
  post(CHANNEL_HEARTBEAT, "<heartbeat/>");
  // Tick 251 takes the heartbeat and sets the deadline to 251 + 300 = 551. These ticks end at 550,
  // well past tick 310, where the old deadline would have ended the wait.
  run_ticks(300);
  EXPECT_EQ(state().no_heartbeat, 0);
  EXPECT_EQ(state().heartbeat_deadline, 551);
}

TEST_F(TimerTest, ClientPidIsProbedEveryTenSecondsAndHeartbeatsDoNotMatter) {
  attach(driver_options());
  state().client_pid = 4242;
  run_ticks(1000);
  EXPECT_EQ(state().no_heartbeat, 0) << "a live client needs no heartbeat";
  // 1000 ticks are 100 seconds, and one probe each 100 ticks makes ten.
  EXPECT_EQ(env_.probes, std::vector<int>(10, 4242));

  env_.probe_errno[4242] = EPERM;  // another user's process still exists
  run_ticks(100);
  EXPECT_EQ(state().no_heartbeat, 0);

  // ESRCH is the answer of kill() that means there is no such process.
  env_.probe_errno[4242] = ESRCH;
  ::testing::internal::CaptureStderr();
  run_ticks(100);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state().no_heartbeat, 1);
  EXPECT_NE(err.find(" ZEMLO client no longer exists - exiting\n"), std::string::npos) << err;

  RUNTIME_OPTIONS options = driver_options();
  options.act_directly = 1;
  reset_runtime_state();
  attach(options);
  state().client_pid = 4242;
  ::testing::internal::CaptureStderr();
  // The first probe falls on tick 100, so 99 ticks go on and the next one ends the timer.
  run_ticks(99);
  EXPECT_FALSE(timer_tick()) << "a directly acting runtime ends with the client";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state().worker_exit_status, 0);
}

TEST_F(TimerTest, CheckpointCountdownAndFloor) {
  state().checkpoint_countdown = checkpoint_interval();
  EXPECT_EQ(checkpoint_interval(), 300) << "no period and no floor";
  // The countdown runs in seconds: 300 seconds are 3000 ticks, and after 2990 one second is left.
  run_ticks(2990);
  EXPECT_FALSE(checkpoint_due());
  run_ticks(10);
  ASSERT_TRUE(checkpoint_due());
  EXPECT_EQ(state().critical_depth, 1) << "checkpointing runs in a critical section";
  // The 14 expected below is init_data.wu_cpu_time plus usage_cpu_seconds, 10 + 4. checkpoint_done
  // must record it, leave the critical section that checkpoint_due entered and start a new
  // countdown.
  state().usage_cpu_seconds = 4;
  state().init_data.wu_cpu_time = 10;
  checkpoint_done();
  EXPECT_EQ(state().critical_depth, 0);
  EXPECT_FALSE(checkpoint_due());
  double cpu;
  last_cpu_time(cpu);
  EXPECT_EQ(cpu, 14);
  EXPECT_EQ(state().checkpoint_cpu, 14);

  reset_runtime_state();
  state().checkpoint_countdown = checkpoint_interval();
  // The countdown already stands at 300 when the floor is set, yet the checkpoint must wait 600
  // seconds, or 6000 ticks: the floor has to act on a countdown that is already running.
  set_checkpoint_floor(600);
  run_ticks(5990);
  EXPECT_FALSE(checkpoint_due());
  run_ticks(10);
  EXPECT_TRUE(checkpoint_due());
}

TEST_F(TimerTest, CheckpointIntervalTakesTheLargerOfPeriodAndFloor) {
  // A fractional period is cut, 120.9 to 120. With no floor, a period of zero, below zero or NaN
  // falls back to 300, and one too large for an int stops at the largest int.
  const struct {
    double period;
    int floor, interval;
  } cases[] = {
      {0, 0, 300},
      {120.9, 0, 120},
      {120, 600, 600},
      {900, 600, 900},
      {-5, 0, 300},
      {std::nan(""), 0, 300},
      {1e300, 0, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    state().checkpoint_period = c.period;
    state().checkpoint_floor = c.floor;
    EXPECT_EQ(checkpoint_interval(), c.interval) << c.period << " " << c.floor;
  }
}

TEST_F(TimerTest, ElapsedTimeStandsStillWhileSuspended) {
  attach(driver_options());
  // Each running tick adds 0.1 second. Time is added before the control message is read, which
  // gives 20 ticks = 2.0, one more with the suspend = 2.1, then the resume tick adds nothing and
  // the nine after it bring 3.0.
  run_ticks(20);
  EXPECT_DOUBLE_EQ(elapsed_seconds(), 2.0);
  post(CHANNEL_CONTROL, "<suspend/>");
  run_ticks(30);
  EXPECT_DOUBLE_EQ(elapsed_seconds(), 2.1) << "the tick that takes the suspend still counts";
  post(CHANNEL_CONTROL, "<resume/>");
  run_ticks(10);
  EXPECT_DOUBLE_EQ(elapsed_seconds(), 3.0) << "the tick that takes the resume does not";
}

TEST_F(TimerTest, TrickleNoticeWaitsForTheClientAndTravelsWithTheUploadNotice) {
  attach(driver_options());
  post(CHANNEL_TRICKLE_UP, "<have_new_trickle_up/>\n");  // not yet taken by the client
  state().trickle_up_pending = true;
  // The channel still holds an earlier notice, so the post fails and the pending flag must stay
  // set for another try a second later.
  run_ticks(10);
  EXPECT_TRUE(state().trickle_up_pending);
  state().upload_request_pending = true;
  run_ticks(10);
  EXPECT_TRUE(state().trickle_up_pending);
  EXPECT_EQ(take(CHANNEL_TRICKLE_UP), "<have_new_trickle_up/>\n");
  // With the channel free at last, both pending notices go out in one message and both flags clear
  // together.
  run_ticks(10);
  EXPECT_EQ(take(CHANNEL_TRICKLE_UP), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_FALSE(state().trickle_up_pending);
  EXPECT_FALSE(state().upload_request_pending);
}

TEST_F(TimerTest, UrlAndAddressGoOneAfterTheOther) {
  attach(driver_options());
  // Both announcements use the graphics reply channel, which holds one message, so the address
  // stays pending until the second after the URL. The empty take at the end shows that neither is
  // sent twice.
  announce_web_graphics_url("http://localhost:8080/");
  announce_remote_desktop("localhost:5901");
  run_ticks(10);
  EXPECT_EQ(take(CHANNEL_GRAPHICS_REPLY), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
  EXPECT_TRUE(state().addr_pending);
  run_ticks(10);
  EXPECT_EQ(take(CHANNEL_GRAPHICS_REPLY), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  run_ticks(10);
  EXPECT_EQ(take(CHANNEL_GRAPHICS_REPLY), "");
}

TEST_F(TimerTest, UploadStatusFilesAreReadOnTheClientsNotice) {
  gk_test::write_file(slot_file("zemlo_ufs_result.tgz"), "<status>0x10</status>\n");
  gk_test::write_file(slot_file("zemlo_ufs_log.txt"), "<status>-161</status>\n");
  gk_test::write_file(slot_file("zemlo_ufs_bad"), "<status>oops</status>\n");
  gk_test::write_file(slot_file("zemlo_ufs_empty"), "");
  attach(driver_options());
  ASSERT_EQ(zemlo_upload_file("result.tgz"), 0);
  EXPECT_EQ(query_upload_status("result.tgz"), ERR_NOT_FOUND) << "nothing until the notice";
  // One notice makes the runtime read the status files in the slot: log.txt was never passed to
  // zemlo_upload_file, yet its status is known afterwards. Hexadecimal is accepted, 0x10 giving
  // 16.
  post(CHANNEL_TRICKLE_DOWN, "<upload_file_status/>");
  ::testing::internal::CaptureStderr();
  run_ticks(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(query_upload_status("result.tgz"), 16);
  EXPECT_EQ(query_upload_status("log.txt"), -161);
  // A file that can't be parsed leaves no entry, so the query answers as for a name never seen.
  EXPECT_EQ(query_upload_status("bad"), ERR_NOT_FOUND);
  EXPECT_EQ(query_upload_status("never"), ERR_NOT_FOUND);
  EXPECT_NE(err.find(" handle_upload_file_status: can't parse zemlo_ufs_bad\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" handle_upload_file_status: can't parse zemlo_ufs_empty\n"), std::string::npos);
}

TEST_F(TimerTest, TimerStatusEverySecondAndOneLastAtFinish) {
  RUNTIME_OPTIONS options = driver_options();
  options.timer_sends_status = 1;
  attach(options);
  state().initial_cpu_time = 100;
  state().usage_cpu_seconds = 2.5;
  state().checkpoint_cpu = 50;
  // Status goes out on each tenth tick, so nine ticks post nothing. The time sent is
  // initial_cpu_time plus usage_cpu_seconds: 100 + 2.5 = 102.5, printed as 1.025000e+02.
  run_ticks(9);
  EXPECT_EQ(take(CHANNEL_STATUS), "");
  run_ticks(1);
  EXPECT_EQ(take(CHANNEL_STATUS),
            "<current_cpu_time>1.025000e+02</current_cpu_time>\n"
            "<checkpoint_cpu_time>5.000000e+01</checkpoint_cpu_time>\n");
  post(CHANNEL_CONTROL, "<suspend/>");
  run_ticks(10);
  EXPECT_EQ(take(CHANNEL_STATUS), "") << "no status while suspended";

  // The next tick is the 21st, off the once-a-second beat, and the job is still suspended; the
  // last status must go out all the same, after which the timer falls quiet.
  state().finishing = true;
  state().fraction_done = 1;
  run_ticks(1);
  EXPECT_TRUE(state().timer_quiet);
  EXPECT_NE(take(CHANNEL_STATUS).find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos);
  int ticks = state().tick_count;
  // A quiet timer neither counts ticks nor reads its channels, so this quit stays unread.
  post(CHANNEL_CONTROL, "<quit/>");
  run_ticks(20);
  EXPECT_EQ(state().tick_count, ticks) << "a quiet timer does nothing";
  EXPECT_EQ(state().quit_request, 0);
}

// A client that has not yet taken the last second's status keeps the
// channel full when the job finishes: the finish's status is posted as soon
// as the channel is free, not dropped.
TEST_F(TimerTest, FinishStatusWaitsForAFullChannel) {
  RUNTIME_OPTIONS options = driver_options();
  options.timer_sends_status = 1;
  attach(options);
  // The tenth tick posts a status that is left in the channel on purpose.
  run_ticks(10);
  state().finishing = true;
  state().fraction_done = 1;
  run_ticks(3);
  EXPECT_FALSE(state().timer_quiet) << "the channel still holds the second's status";
  // What is taken here is the old status, posted before fraction_done was set, so it lacks that
  // tag.
  EXPECT_EQ(take(CHANNEL_STATUS).find("<fraction_done>"), std::string::npos);
  run_ticks(1);
  EXPECT_TRUE(state().timer_quiet);
  EXPECT_NE(take(CHANNEL_STATUS).find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos);
}

TEST_F(TimerTest, StandaloneTimerStillCountsAndCallsBack) {
  // Static so that the lambda can count without capturing anything, and set to 0 separately so
  // that a repeated run of the test starts afresh.
  static int calls;
  calls = 0;
  state().standalone = true;
  state().trickle_up_pending = true;
  set_timer_callback([] { calls++; });
  run_ticks(30);
  // The callback runs once a second: 30 ticks make 3 calls.
  EXPECT_EQ(calls, 3);
  EXPECT_DOUBLE_EQ(elapsed_seconds(), 3.0);
  EXPECT_TRUE(state().trickle_up_pending) << "no channel to post on";
}

}  // namespace
