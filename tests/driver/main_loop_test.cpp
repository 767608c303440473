// The main loop's timings and ends, on a fake clock, controller and client.
#include "driver/main_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/driver/driver_fakes.h"

namespace gk_test {
namespace {

// Wires a JOB_DRIVER to a fake controller, client and clock, so thousands of passes cost no real
// waiting. The end of a job reaches the test as a thrown JobEnded. An idle pass counts one second,
// which is why the tests below can read a number of passes as a number of elapsed seconds.
class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest() : driver(vm, client, clock) {
    // The fake VM shares the driver's clock so that a refresh can cost time, and it sees the
    // driver's own init_data, so preferences a test sets later on the driver reach both.
    vm.clock = &clock;
    vm.init_data = &driver.init_data;
  }

  // Runs passes until `done` holds or `limit` passes have run.
  void run_until(const std::function<bool()>& done, long limit) {
    // `done` is checked before each pass, so no pass runs if it already holds. Reaching the limit
    // is no failure here: the caller's own expectations must catch it.
    for (long i = 0; i < limit && !done(); ++i) driver.run_pass();
  }
  void run_passes(long n) {
    for (long i = 0; i < n; ++i) driver.run_pass();
  }
  // Returns the end that a pass threw. If none comes, the failure is recorded and an empty
  // JobEnded goes back, so the caller's comparisons still run. ADD_FAILURE is used because FAIL
  // returns from the function without a value and so cannot stand in one that returns something.
  JobEnded run_to_end(long limit = 100) {
    try {
      run_passes(limit);
    } catch (const JobEnded& end) {
      return end;
    }
    ADD_FAILURE() << "the job did not end within " << limit << " passes";
    return {};
  }

  // Members are built in this order and destroyed in reverse: the slot exists before the driver
  // and outlives it, and the fakes are there before the driver's constructor receives them.
  ScopedSlot slot{"gk-loop"};
  FakeVm vm;
  FakeClient client;
  FakeClock clock;
  JOB_DRIVER driver;
};

// After 5999 passes the elapsed time is still one second short. The two further passes cross 6000
// and must give one report, not two, and the mark holds the elapsed time of that report.
TEST_F(MainLoopTest, StatusReportEvery6000SecondsOfElapsedTime) {
  run_passes(5999);
  EXPECT_EQ(0, vm.count("report_hypervisor_status"));
  run_passes(2);
  EXPECT_EQ(1, vm.count("report_hypervisor_status"));
  EXPECT_DOUBLE_EQ(6000, driver.run_state.status_report_mark);
}

// The restored time is 7200 while the mark still has its initial value, so the interval is already
// over and the report does not wait for another 6000 seconds.
TEST_F(MainLoopTest, StatusReportInFirstPassAfterRestartBeyond6000) {
  driver.run_state.elapsed_time = 7200;
  driver.run_pass();
  EXPECT_EQ(1, vm.count("report_hypervisor_status"));
}

// The first checkpoint comes at 600 + 100 = 700 seconds. The offset is then cleared, so the second
// comes a plain interval later, at 700 + 600 = 1300; with the offset kept it would be 1400.
TEST_F(MainLoopTest, FirstCheckpointWaitsForTheRandomOffsetLaterOnesDoNot) {
  vm.minimum_checkpoint_interval = 600;
  driver.run_state.random_checkpoint_offset = 100;
  client.due = true;
  run_until([&] { return client.checkpoints_done > 0; }, 5000);
  EXPECT_DOUBLE_EQ(700, driver.run_state.checkpoint_elapsed_mark);
  EXPECT_EQ(0, driver.run_state.random_checkpoint_offset);
  run_until([&] { return client.checkpoints_done > 1; }, 5000);
  EXPECT_DOUBLE_EQ(1300, driver.run_state.checkpoint_elapsed_mark);
  // The checkpoint file holds the last one.
  EXPECT_NE(std::string::npos, read_file(slot.file("vbox_checkpoint.xml")).find("<elapsed_time>1300.000000"));
}

// A checkpoint needs both the client's word and the job's interval, and it is reported as done
// only once the snapshot exists. Otherwise the client would count progress that no snapshot can
// restore.
TEST_F(MainLoopTest, CheckpointDoneOnlyAfterASuccessfulSnapshot) {
  vm.minimum_checkpoint_interval = 10;
  client.due = true;
  // Due according to the client, but the job's own interval has not passed.
  run_passes(5);
  EXPECT_EQ(0, client.checkpoints_done);
  EXPECT_EQ(0, vm.count("take_snapshot"));
  // Set only after the five early passes. The interval of 10 seconds runs out within the next 20,
  // and the first failed snapshot ends the job with the VM powered off.
  vm.snapshot_result = -1;
  JobEnded end = run_to_end(20);
  EXPECT_EQ("temporary_exit", end.kind);
  EXPECT_EQ("VM job unmanageable, restarting later.", end.reason);
  EXPECT_EQ(0, client.checkpoints_done);
  EXPECT_EQ(1, vm.count("power_off_vm"));
}

// One pass's length on the fake clock, and what the driver should make of it.
struct PassLengthCase {
  double pass_seconds;
  double expected_sleep;  // 0: no sleep
  double expected_elapsed;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PassLengthCase& c, std::ostream* os) { *os << "pass of " << c.pass_seconds << " s"; }

class PassLengthTest : public MainLoopTest, public ::testing::WithParamInterface<PassLengthCase> {};

// The cost of the VM refresh sets the pass's length. The driver sleeps for what is left of one
// second and counts work and sleep together: 0.25 + 0.75 = 1.
TEST_P(PassLengthTest, ElapsedTimeFollowsThePassLength) {
  vm.refresh_cost = GetParam().pass_seconds;
  driver.run_pass();
  if (GetParam().expected_sleep > 0) {
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(1u, clock.sleeps.size());
    EXPECT_DOUBLE_EQ(GetParam().expected_sleep, clock.sleeps[0]);
  } else {
    EXPECT_TRUE(clock.sleeps.empty());
  }
  EXPECT_DOUBLE_EQ(GetParam().expected_elapsed, driver.run_state.elapsed_time);
}

// For the passes of 75 and -3 seconds the measured length is dropped, so the driver sleeps a whole
// second, and the expected elapsed time of 1 is that sleep alone. The pass of 1.5 seconds is
// believed and counted in full.
INSTANTIATE_TEST_SUITE_P(Lengths, PassLengthTest,
                         ::testing::Values(PassLengthCase{0.25, 0.75, 1},  // normal pass
                                           PassLengthCase{1.5, 0, 1.5},  // slow pass: no sleep
                                           PassLengthCase{75, 1, 1},  // host slept: counts 0
                                           PassLengthCase{-3, 1, 1}));  // clock went back

// Nothing goes out at 3599 seconds. Two more passes cross the interval and send one trickle, whose
// value is the 3600 seconds at which it fell due, printed with six decimals.
TEST_F(MainLoopTest, PeriodicTricklesAtTheTrickleInterval) {
  driver.run_state.trickle_interval = 3600;
  run_passes(3599);
  EXPECT_TRUE(client.trickles.empty());
  run_passes(2);
  ASSERT_EQ(1u, client.trickles.size());
  EXPECT_EQ("cpu_time", client.trickles[0].first);
  EXPECT_EQ("<cpu_time>3600.000000</cpu_time>", client.trickles[0].second);
}

// 4000 passes go beyond the 3600 seconds used above, so a default interval of that size would show
// here.
TEST_F(MainLoopTest, NoTricklesWithoutInterval) {
  run_passes(4000);
  EXPECT_TRUE(client.trickles.empty());
}

// The counters are read in pass 600. A report the client refuses stays pending and is tried again
// in the next pass, not 600 passes later; once accepted, it is not repeated.
TEST_F(MainLoopTest, ByteCountersEvery600PassesAndAFailedReportIsRetried) {
  vm.enable_network = true;
  driver.init_data.global_preferences.daily_xfer_limit_mb = 100;
  vm.sent = 5000;
  run_passes(599);
  EXPECT_EQ(0, vm.count("read_bytes_sent"));
  client.report_result = -103;  // the channel is still full
  driver.run_pass();
  EXPECT_EQ(1, vm.count("read_bytes_sent"));
  EXPECT_DOUBLE_EQ(5000, driver.run_state.bytes_sent);
  // Taken as a baseline, since the client may have been sent other status reports before; from
  // here only the growth matters.
  int reports = client.status_reports;
  EXPECT_GE(reports, 1);
  EXPECT_TRUE(driver.run_state.net_report_pending);
  client.report_result = 0;
  driver.run_pass();
  EXPECT_EQ(reports + 1, client.status_reports);
  EXPECT_FALSE(driver.run_state.net_report_pending);
  driver.run_pass();
  EXPECT_EQ(reports + 1, client.status_reports);
}

// The network is on and two rounds of 600 passes go by, so only the unset daily limit can be what
// keeps the counters unread.
TEST_F(MainLoopTest, NoCountersWithoutTransferLimit) {
  vm.enable_network = true;
  run_passes(1200);
  EXPECT_EQ(0, vm.count("read_bytes_sent"));
}

// Five suspended passes give one pause call, since the VM then counts as paused. The pass that
// resumes it already counts its second: 3 + 0 + 2 = 5.
TEST_F(MainLoopTest, ElapsedTimeStandsStillWhileSuspended) {
  run_passes(3);
  client.status.suspended = 1;
  run_passes(5);
  EXPECT_DOUBLE_EQ(3, driver.run_state.elapsed_time);
  EXPECT_EQ(1, vm.count("pause_vm"));
  client.status.suspended = 0;
  run_passes(2);
  EXPECT_EQ(1, vm.count("resume_vm"));
  EXPECT_DOUBLE_EQ(5, driver.run_state.elapsed_time);
}

// The client's request alone stops the elapsed time, even though the VM goes on running. As the VM
// never becomes suspended, each of the three passes tries the pause again.
TEST_F(MainLoopTest, RefusedPauseLeavesVmRunningButFreezesTime) {
  vm.pause_result = -1;  // any refusal but the lock error is ignored
  client.status.suspended = 1;
  run_passes(3);
  EXPECT_DOUBLE_EQ(0, driver.run_state.elapsed_time);
  EXPECT_EQ(3, vm.count("pause_vm"));
}

TEST_F(MainLoopTest, PauseRefusedWithLockErrorIsATemporaryExit) {
  // The code does not fit a signed int as written, so the cast gives the negative value that a
  // result of type int carries.
  vm.pause_result = static_cast<int>(0x80BB0007);
  client.status.suspended = 1;
  JobEnded end = run_to_end(2);
  EXPECT_EQ("temporary_exit", end.kind);
  EXPECT_EQ(86400, end.status);
  EXPECT_EQ("VM job unmanageable, restarting later.", end.reason);
}

// The driver goes by what the controller says a result means, never by
// VirtualBox's codes: under a controller for which the lock error's number
// is nothing special, the pause is tried again; one that calls its own
// code busy ends the job as the lock error does.
TEST_F(MainLoopTest, WhatAFailedPauseMeansIsTheControllersWord) {
  // Calls add up over the whole test: three passes with the first meaning, then two with ERR_QMP
  // as a plain refusal, make five pauses and no end. Only the result the controller calls busy
  // powers the VM off and ends the job.
  vm.meaning = [](int) { return RESULT_MEANING::other; };
  vm.pause_result = static_cast<int>(0x80BB0007);
  client.status.suspended = 1;
  run_passes(3);
  EXPECT_EQ(3, vm.count("pause_vm"));
  EXPECT_EQ(0, vm.count("power_off_vm"));

  vm.meaning = [](int r) { return r == ERR_TIMEOUT ? RESULT_MEANING::busy : RESULT_MEANING::refused; };
  vm.pause_result = ERR_QMP;
  run_passes(2);
  EXPECT_EQ(5, vm.count("pause_vm"));
  vm.pause_result = ERR_TIMEOUT;
  JobEnded end = run_to_end(2);
  EXPECT_EQ("temporary_exit", end.kind);
  EXPECT_EQ("VM job unmanageable, restarting later.", end.reason);
  EXPECT_EQ(1, vm.count("power_off_vm"));
}

// The client asks for no suspension here; the VM alone is suspended. After the resume the pass
// counts as any other: 0.5 seconds of refresh and 0.5 of sleep.
TEST_F(MainLoopTest, VmSuspendedByItselfAlsoFreezesTime) {
  vm.is_suspended = true;
  vm.refresh_cost = 0.5;
  // The pass resumes it first; it then counts.
  driver.run_pass();
  EXPECT_EQ(1, vm.count("resume_vm"));
  EXPECT_DOUBLE_EQ(1, driver.run_state.elapsed_time);
}

// The request to reread must survive the suspended passes, or the limits would be lost. The first
// unsuspended pass applies them and clears the request, so the pass after it sets no cap again. Of
// 200 and 100 KB the lower one becomes the bandwidth cap.
TEST_F(MainLoopTest, PreferencesAppliedInFirstUnsuspendedPass) {
  driver.init_data.global_preferences.cpu_usage_limit = 40;
  driver.init_data.global_preferences.max_bytes_sec_up = 200 * 1024;
  driver.init_data.global_preferences.max_bytes_sec_down = 100 * 1024;
  client.status.reread_requested = 1;  // as bring-up leaves it
  client.status.suspended = 1;
  run_passes(3);
  EXPECT_TRUE(vm.cpu_caps.empty());
  client.status.suspended = 0;
  driver.run_pass();
  EXPECT_EQ(std::vector<int>{40}, vm.cpu_caps);
  EXPECT_EQ(std::vector<int>{100}, vm.bandwidth_caps);
  EXPECT_EQ(0, client.status.reread_requested);
  driver.run_pass();
  EXPECT_EQ(1u, vm.cpu_caps.size());
}

// The limits up and down are in bytes per second, the expected bandwidth cap in units of 1024
// bytes.
struct ThrottleCase {
  double cpu_limit, up, down;
  int cpu_cap, bandwidth_kb;  // -1: bandwidth untouched
};

void PrintTo(const ThrottleCase& c, std::ostream* os) {
  *os << "cpu limit " << c.cpu_limit << ", up " << c.up << ", down " << c.down;
}

class ThrottleTest : public MainLoopTest, public ::testing::WithParamInterface<ThrottleCase> {};

// Calls apply_throttles directly, without a pass. Comparing whole lists also proves that each cap
// was set once and no more.
TEST_P(ThrottleTest, CapsFromPreferences) {
  const ThrottleCase& c = GetParam();
  driver.init_data.global_preferences.cpu_usage_limit = c.cpu_limit;
  driver.init_data.global_preferences.max_bytes_sec_up = c.up;
  driver.init_data.global_preferences.max_bytes_sec_down = c.down;
  driver.apply_throttles();
  EXPECT_EQ(std::vector<int>{c.cpu_cap}, vm.cpu_caps);
  if (c.bandwidth_kb < 0) {
    EXPECT_TRUE(vm.bandwidth_caps.empty());
  } else {
    EXPECT_EQ(std::vector<int>{c.bandwidth_kb}, vm.bandwidth_caps);
  }
}

// A CPU limit of 0 means no limit and gives 100; 0.5 is raised to 1, and 75.9 loses its fraction.
// For bandwidth, 0 again means no limit, so 4096 and 0 give 4, while two set limits give the lower
// one. A limit of 1e300 must be clamped before the conversion, since turning a double that is out
// of range into an int is undefined behaviour.
INSTANTIATE_TEST_SUITE_P(Preferences, ThrottleTest,
                         ::testing::Values(ThrottleCase{0, 0, 0, 100, -1}, ThrottleCase{0.5, 0, 0, 1, -1},
                                           ThrottleCase{75.9, 4096, 0, 75, 4},
                                           ThrottleCase{100, 0, 8192, 100, 8},
                                           ThrottleCase{100, 8192, 4096, 100, 4},
                                           ThrottleCase{100, 2048, 4096, 100, 2},
                                           // a limit no int can hold
                                           ThrottleCase{100, 1e300, 0, 100, INT_MAX}));

// The fraction is reported before the pass adds its own second, so pass 25 still reports 24 / 100.
TEST_F(MainLoopTest, FractionDoneFromTheFixedDuration) {
  vm.job_duration = 100;
  run_passes(25);
  EXPECT_NEAR(0.24, client.last_fraction, 1e-9);
}

// The limit of 20 passes leaves room beyond the duration of 10 seconds. Reaching the duration is a
// success: status 0, the VM removed, and the output file written for this data format.
TEST_F(MainLoopTest, FixedDurationReachedFinishesWithOutputFile) {
  vm.job_duration = 10;
  vm.enable_vemo_dataformat = true;
  JobEnded end = run_to_end(20);
  EXPECT_EQ("finish", end.kind);
  EXPECT_EQ(0, end.status);
  EXPECT_EQ(1, vm.count("tear_down"));
  EXPECT_EQ("Work Unit completed!\n", read_file(slot.file("output")));
}

// Until the tenth pass the restored value stands. Then the VM's own 7 seconds are added to the 50
// from before the restart; taking the reading alone would make the total fall.
TEST_F(MainLoopTest, CpuTimeFirstReadInTheTenthPass) {
  driver.run_state.restored_cpu_time = 50;
  driver.run_state.current_cpu_time = 50;
  vm.cpu_time = 7;
  run_passes(9);
  EXPECT_DOUBLE_EQ(50, driver.run_state.current_cpu_time);
  driver.run_pass();
  EXPECT_DOUBLE_EQ(57, driver.run_state.current_cpu_time);
}

// Two passes in each state but one call each: the cable is touched when the client's state
// changes, not in each pass.
TEST_F(MainLoopTest, NetworkCableFollowsTheClient) {
  vm.enable_network = true;
  client.status.network_suspended = 1;
  run_passes(2);
  EXPECT_EQ(1, vm.count("cable_off"));
  client.status.network_suspended = 0;
  run_passes(2);
  EXPECT_EQ(1, vm.count("cable_on"));
}

// ---- Ends ----

struct RequestCase {
  const char* name;
  bool savestate;
  // A pointer to member, so that one test body can raise either flag.
  int RUNTIME_STATUS::*flag;
  const char* vm_action;
  bool snapshot;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ClientRequestTest : public MainLoopTest, public ::testing::WithParamInterface<RequestCase> {};

// The request is served in the very pass that sees it, hence the limit of 1. With savestate on, a
// snapshot is taken, the checkpoint is reported and the VM saved; with it off, the VM is powered
// off and no checkpoint is claimed.
TEST_P(ClientRequestTest, QuitOrLostHeartbeatSavesOrPowersOff) {
  const RequestCase& c = GetParam();
  vm.enable_vm_savestate_usage = c.savestate;
  client.status.*(c.flag) = 1;
  JobEnded end = run_to_end(1);
  EXPECT_EQ("temporary_exit", end.kind);
  EXPECT_EQ(86400, end.status);
  EXPECT_EQ("", end.reason);
  EXPECT_EQ(1, vm.count(c.vm_action));
  EXPECT_EQ(c.snapshot ? 1 : 0, vm.count("take_snapshot"));
  EXPECT_EQ(c.snapshot ? 1 : 0, client.checkpoints_done);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientRequestTest,
    ::testing::Values(RequestCase{"quit", false, &RUNTIME_STATUS::quit_request, "power_off_vm", false},
                      RequestCase{"quit_save", true, &RUNTIME_STATUS::quit_request, "save_vm", true},
                      RequestCase{"heartbeat", false, &RUNTIME_STATUS::no_heartbeat, "power_off_vm", false},
                      RequestCase{"heartbeat_save", true, &RUNTIME_STATUS::no_heartbeat, "save_vm", true}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Unlike a quit, an abort is final: the job finishes and the VM is removed instead of being kept
// for a retry.
TEST_F(MainLoopTest, AbortTearsDownAndFinishes194) {
  client.status.abort_request = 1;
  JobEnded end = run_to_end(1);
  EXPECT_EQ("finish", end.kind);
  EXPECT_EQ(194, end.status);
  EXPECT_EQ(1, vm.count("tear_down"));
}

// Goes through run() instead of the fixture's helpers, so that the loop's own handling of the
// failure is covered. There is no limit on passes here: if the failure did not end the job, the
// test would not return.
TEST_F(MainLoopTest, AllocationFailureInAPassPowersOffAndExitsTemporarily) {
  vm.refreshes_out_of_memory = 1;
  JobEnded end{};
  try {
    driver.run();
  } catch (const JobEnded& e) {
    end = e;
  }
  EXPECT_EQ("temporary_exit", end.kind);
  EXPECT_EQ(86400, end.status);
  EXPECT_EQ("VM job unmanageable, restarting later.", end.reason);
  EXPECT_EQ(1, vm.count("power_off_vm"));
}

// Going on would tear the VM down and report the unfinished job as done.
TEST_F(MainLoopTest, TemporaryExitThatCannotWriteItsFileEndsWithTheVmKept) {
  // The client's temporary exit now returns to the driver instead of throwing, so the driver
  // itself has to stop.
  client.temporary_exit_returns = true;
  client.status.quit_request = 1;
  JobEnded end = run_to_end(2);
  EXPECT_EQ("end_unreported", end.kind);
  EXPECT_EQ(1, vm.count("power_off_vm"));
  EXPECT_EQ(0, vm.count("tear_down"));
}

// A job_duration of 0 stands for a job without a fixed duration; vm_status is the exit status the
// fake VM reports.
struct StopCase {
  const char* name;
  bool crashed;
  double job_duration;
  double elapsed;
  int vm_status;
  int expected;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class VmStoppedTest : public MainLoopTest, public ::testing::WithParamInterface<StopCase> {};

// The VM is offline before the first pass, so that pass must already decide the end.
TEST_P(VmStoppedTest, FinishesWithTheRightStatus) {
  const StopCase& c = GetParam();
  vm.is_online = false;
  vm.is_crashed = c.crashed;
  vm.job_duration = c.job_duration;
  vm.exit_status = c.vm_status;
  driver.run_state.elapsed_time = c.elapsed;
  JobEnded end = run_to_end(1);
  EXPECT_EQ("finish", end.kind);
  EXPECT_EQ(c.expected, end.status);
  EXPECT_EQ(1, vm.count("tear_down"));
}

// A crash keeps the VM's own status when there is one (9) and becomes 194 when that is 0. Without
// a crash the fixed duration decides: stopping at 50 of 100 seconds is too early and gives 194,
// stopping at 150 is a normal end.
INSTANTIATE_TEST_SUITE_P(Stops, VmStoppedTest,
                         ::testing::Values(StopCase{"normal", false, 0, 50, 0, 0},
                                           StopCase{"crash_no_status", true, 0, 50, 0, 194},
                                           StopCase{"crash_with_status", true, 0, 50, 9, 9},
                                           StopCase{"early", false, 100, 50, 0, 194},
                                           StopCase{"after_duration", false, 100, 150, 0, 0}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace gk_test

namespace gk_test {
namespace {

// The wait runs on the fake clock. The tolerance of 1.5 seconds allows for the step in which the
// wait polls. The VM is powered off, not torn down, because the job is to be tried again.
TEST_F(MainLoopTest, BringUpGivesUpWhenTheVmStaysOfflineFor300Seconds) {
  vm.is_online = false;
  double start = clock.t;
  try {
    driver.bring_up();
    FAIL() << "bring-up went on with an offline VM";
  } catch (const JobEnded& end) {
    EXPECT_EQ("temporary_exit", end.kind);
    EXPECT_EQ(86400, end.status);
    EXPECT_EQ("VM Hypervisor failed to enter an online state in a timely fashion.", end.reason);
  }
  EXPECT_NEAR(300, clock.t - start, 1.5);
  EXPECT_EQ(1, vm.count("power_off_vm"));
  EXPECT_EQ(1, vm.count("report_hypervisor_logs"));
}

// The port must reach both the checkpoint file and the address announced to the client. The reread
// request left here is what makes the first unsuspended pass apply the preferences.
TEST_F(MainLoopTest, BringUpWritesTheFirstCheckpointAndAsksForThePreferences) {
  vm.pf_host_port = 8123;
  driver.run_state.elapsed_time = 12;
  driver.bring_up();
  EXPECT_EQ(1, vm.count("bring_up"));
  EXPECT_EQ(1, client.status.reread_requested);
  EXPECT_NE(std::string::npos, read_file(slot.file("vbox_checkpoint.xml")).find("<webapi_port>8123<"));
  EXPECT_EQ(std::vector<std::string>{"http://localhost:8123"}, client.announced);
}

// An earlier run was killed during its final clean-up: the guest's
// completion file is there, the snapshot and disk may not be. The job ends
// from the file, without asking for the VM again, and what is left of the
// VM is torn down.
TEST_F(MainLoopTest, BringUpAfterAnEarlierCompletionFinishesFromItsFile) {
  // The first file holds only a code and gives a plain finish. In the second, the text after two
  // number lines becomes the message, and the end carries status 1, not the 7 of the first line.
  struct {
    const char* file;
    const char* kind;
    int status;
    const char* message;
  } cases[] = {{"0\n", "finish", 0, ""}, {"7\n1\nBad input\n", "finish_with_message", 1, "Bad input\n"}};
  vm.completion_trigger_file = "zemlo_finished";
  vm.machine_name = "zemlo_0123456789abcdef";
  driver.run_state.current_cpu_time = 40;  // a checkpoint that asks for the snapshot
  ASSERT_EQ(0, mkdir(slot.file("shared").c_str(), 0755));
  for (const auto& c : cases) {
    // Both cases share one VM, so its calls are cleared for the counts below to cover a single
    // case.
    vm.calls.clear();
    write_file(slot.file("shared/zemlo_finished"), c.file);
    try {
      driver.bring_up();
      ADD_FAILURE() << c.file << ": bring-up went on after the guest's completion";
    } catch (const JobEnded& end) {
      EXPECT_EQ(c.kind, end.kind) << c.file;
      EXPECT_EQ(c.status, end.status) << c.file;
      EXPECT_EQ(c.message, end.reason) << c.file;
    }
    // Left in place, the record would end the second case with the first one's result, before its
    // completion file mattered.
    ASSERT_EQ(0, unlink(DECIDED_END_FILENAME)) << c.file;  // the record this finish made
    EXPECT_EQ(0, vm.count("bring_up(restore)")) << c.file;
    EXPECT_EQ(1, vm.count("tear_down")) << c.file;
    // Bring-up ends before its usual start of the VM, yet the clean-up must still be aimed at this
    // job's machine.
    EXPECT_EQ(vm.machine_name, vm.target_vm);
  }
}

// Each end that removes the VM: how a job comes to it, and what it decides.
struct DecidedEndCase {
  const char* name;
  void (*arrange)(FakeVm& vm, FakeClient& client, JOB_DRIVER& driver);
  bool in_bring_up;  // the end comes in bring-up, not in a main-loop pass
  const char* kind;
  int status;
  const char* message;
};

void PrintTo(const DecidedEndCase& c, std::ostream* os) { *os << c.name; }

// Relative paths: the test must be running inside its slot. mkdir fails if the directory is
// already there, so call this once per slot. A failed ASSERT leaves only this helper, not the test
// that called it.
void write_completion_file(FakeVm& vm, const char* text) {
  vm.completion_trigger_file = "zemlo_finished";
  ASSERT_EQ(0, mkdir("shared", 0755));
  write_file("shared/zemlo_finished", text);
}

class DecidedEndTest : public MainLoopTest, public ::testing::WithParamInterface<DecidedEndCase> {};

// The run is cut off in its clean-up (the fake's tear_down throws): by then
// the decided end is on record, and the next run, whose VM could not be
// started again, finishes with it without asking for the VM.
TEST_P(DecidedEndTest, ACutOffCleanUpFinishesFromTheRecordOnRestart) {
  const DecidedEndCase& c = GetParam();
  // A type of its own, so that the cut-off cannot be mistaken for a JobEnded.
  struct CutOff {};
  c.arrange(vm, client, driver);
  DECIDED_END seen;
  // Starts as a failure, so a clean-up that never ran the hook does not pass for a record that was
  // read.
  int seen_result = 1;
  vm.on_tear_down = [&] {
    seen_result = read_decided_end(seen);
    throw CutOff{};
  };
  if (c.in_bring_up) {
    EXPECT_THROW(driver.bring_up(), CutOff);
  } else {
    // 30 passes are enough for the slowest row, the fixed duration of 10 seconds.
    EXPECT_THROW(run_passes(30), CutOff);
  }
  ASSERT_EQ(0, seen_result) << "no record when the clean-up began";
  EXPECT_EQ(c.status, seen.status);

  // New fakes and a new driver stand for the restarted process. Only the slot's files and the
  // clock carry over, so the end has to come from the record.
  FakeVm vm_again;
  FakeClient client_again;
  JOB_DRIVER again(vm_again, client_again, clock);
  vm_again.init_data = &again.init_data;
  vm_again.machine_name = "zemlo_0123456789abcdef";
  // With the same trigger name the restart could also find the guest's file, so the rows that have
  // one show that the record agrees with it or wins over it.
  vm_again.completion_trigger_file = vm.completion_trigger_file;
  again.run_state.current_cpu_time = 40;  // a checkpoint that would ask for the snapshot
  try {
    again.bring_up();
    ADD_FAILURE() << "the restart brought the VM up";
  } catch (const JobEnded& end) {
    EXPECT_EQ(c.kind, end.kind);
    EXPECT_EQ(c.status, end.status);
    EXPECT_EQ(c.message, end.reason);
    EXPECT_EQ(std::string(c.kind) == "finish_with_message", end.is_notice);
  }
  // Both ways of starting the VM are summed, so neither a fresh start nor a restore may have been
  // asked for.
  EXPECT_EQ(0, vm_again.count("bring_up") + vm_again.count("bring_up(restore)"));
  EXPECT_EQ(1, vm_again.count("tear_down"));
  EXPECT_EQ(vm_again.machine_name, vm_again.target_vm);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DecidedEndTest,
    ::testing::Values(
        DecidedEndCase{"abort",
                       [](FakeVm&, FakeClient& client, JOB_DRIVER&) { client.status.abort_request = 1; },
                       false, "finish", 194, ""},
        // Decided in the pass that also saw the guest's file: the abort stands.
        DecidedEndCase{"abort_beside_completion",
                       [](FakeVm& vm, FakeClient& client, JOB_DRIVER&) {
                         // The guest's file says 0, which alone would finish the job as a success;
                         // 194 has to come out in the first run and again after the restart.
                         client.status.abort_request = 1;
                         write_completion_file(vm, "0\n");
                       },
                       false, "finish", 194, ""},
        DecidedEndCase{"guest_powered_off",
                       [](FakeVm& vm, FakeClient&, JOB_DRIVER&) { vm.is_online = false; }, false, "finish", 0,
                       ""},
        DecidedEndCase{"crashed_with_status",
                       [](FakeVm& vm, FakeClient&, JOB_DRIVER&) {
                         vm.is_online = false;
                         vm.is_crashed = true;
                         vm.exit_status = 9;
                       },
                       false, "finish", 9, ""},
        DecidedEndCase{"guest_out_of_memory",
                       [](FakeVm& vm, FakeClient&, JOB_DRIVER&) { vm.vm_log_tail = "EXIT_OUT_OF_MEMORY\n"; },
                       false, "finish", 205, ""},
        DecidedEndCase{"fixed_duration", [](FakeVm& vm, FakeClient&, JOB_DRIVER&) { vm.job_duration = 10; },
                       false, "finish", 0, ""},
        DecidedEndCase{"completion_notice",
                       [](FakeVm& vm, FakeClient&, JOB_DRIVER&) {
                         write_completion_file(vm, "7\n1\nBad input\n");
                       },
                       false, "finish_with_message", 1, "Bad input\n"},
        DecidedEndCase{"bring_up_failure",
                       [](FakeVm& vm, FakeClient&, JOB_DRIVER&) {
                         vm.bring_up_result = static_cast<int>(0x80004005u);
                       },
                       true, "finish", static_cast<int>(0x80004005u), ""}),
    [](const ::testing::TestParamInfo<DecidedEndCase>& info) { return std::string(info.param.name); });

// A job that is to go on later has decided no end: a record there would end
// its retry at once.
TEST_F(MainLoopTest, EndsThatGoOnLaterLeaveNoRecord) {
  // Captureless lambdas convert to the plain function pointers used here.
  struct Case {
    const char* name;
    void (*arrange)(FakeVm& vm, FakeClient& client);
  } cases[] = {
      {"quit", [](FakeVm&, FakeClient& client) { client.status.quit_request = 1; }},
      {"failed checkpoint",
       [](FakeVm& vm, FakeClient& client) {
         client.due = true;
         vm.minimum_checkpoint_interval = 1;
         vm.snapshot_result = ERR_NOT_FOUND;
       }},
      {"host out of memory",
       [](FakeVm& vm, FakeClient&) {
         // An offline VM would normally finish the job. The log's memory error makes it a shortage
         // on the host, which is worth a retry.
         vm.is_online = false;
         vm.log_after_failure = "VERR_NO_MEMORY\n";
       }},
  };
  for (const auto& c : cases) {
    // Each case gets its own fakes and driver but shares the slot, so each one must leave it
    // without a record for the check after it to hold.
    FakeVm one_vm;
    FakeClient one_client;
    JOB_DRIVER one(one_vm, one_client, clock);
    one_vm.init_data = &one.init_data;
    c.arrange(one_vm, one_client);
    try {
      for (int i = 0; i < 30; ++i) one.run_pass();
      ADD_FAILURE() << c.name << ": the job did not end";
    } catch (const JobEnded& end) {
      EXPECT_EQ("temporary_exit", end.kind) << c.name;
    }
    EXPECT_FALSE(path_exists(DECIDED_END_FILENAME)) << c.name;
  }
}

// The result and the log text go in; kind, status, reason and tear_downs are what should come out.
struct BringUpFailureCase {
  const char* name;
  int result;
  const char* log_text;  // what VirtualBox left in the VM's log
  const char* kind;
  int status;  // finish code, or the temporary exit's delay
  const char* reason;
  int tear_downs;
};

void PrintTo(const BringUpFailureCase& c, std::ostream* os) { *os << c.name; }

class BringUpFailureTest : public MainLoopTest, public ::testing::WithParamInterface<BringUpFailureCase> {};

// Reasons are compared in full, so a change to the driver's wording must be made in the table too.
TEST_P(BringUpFailureTest, Classified) {
  const BringUpFailureCase& c = GetParam();
  vm.bring_up_result = c.result;
  vm.log_after_failure = c.log_text;
  try {
    driver.bring_up();
    FAIL() << "bring-up went on after a failure";
  } catch (const JobEnded& end) {
    EXPECT_EQ(c.kind, end.kind);
    EXPECT_EQ(c.status, end.status);
    EXPECT_EQ(c.reason, end.reason);
  }
  EXPECT_EQ(c.tear_downs, vm.count("tear_down"));
}

// The rows for a busy VM and a hypervisor gone are the controller's word
// on the result, whatever its number.
TEST_F(MainLoopTest, BringUpFailureIsClassifiedByWhatTheControllerSaysItMeans) {
  // The same result, -7, runs through the four meanings. Busy gives a retry, gone replaces the
  // number with -148 and leaves the VM alone, and the other two finish with -7 itself after a
  // clean-up.
  const struct {
    RESULT_MEANING meaning;
    const char* kind;
    int status;
    int tear_downs;
  } cases[] = {
      {RESULT_MEANING::busy, "temporary_exit", 86400, 0},
      {RESULT_MEANING::gone, "finish", -148, 0},
      {RESULT_MEANING::refused, "finish", -7, 1},
      {RESULT_MEANING::other, "finish", -7, 1},
  };
  for (const auto& c : cases) {
    ScopedSlot case_slot{"gk-loop-meaning"};  // each its own decided end
    FakeVm controller;
    FakeClient job_client;
    FakeClock job_clock;
    JOB_DRIVER job(controller, job_client, job_clock);
    controller.init_data = &job.init_data;
    // Captures the case by reference, which holds because the controller does not outlive its turn
    // of the loop.
    controller.meaning = [&c](int r) { return r == -7 ? c.meaning : RESULT_MEANING::other; };
    controller.bring_up_result = -7;
    try {
      job.bring_up();
      ADD_FAILURE() << "bring-up went on after a failure";
    } catch (const JobEnded& end) {
      EXPECT_EQ(c.kind, end.kind) << static_cast<int>(c.meaning);
      EXPECT_EQ(c.status, end.status) << static_cast<int>(c.meaning);
    }
    EXPECT_EQ(c.tear_downs, controller.count("tear_down")) << static_cast<int>(c.meaning);
  }
}

// The log can overrule the number: -1 becomes -148 when VT-x is disabled, and -3 and -4 become
// retries. A missing VT-x keeps its -2. The retries leave the VM in place, and so does a crashed
// service; the remaining finishes tear it down once.
INSTANTIATE_TEST_SUITE_P(
    Table, BringUpFailureTest,
    ::testing::Values(
        BringUpFailureCase{"cleanup", -1000, "", "temporary_exit", 86400,
                           "VM environment needed to be cleaned up.", 0},
        BringUpFailureCase{"already_running", -149, "", "temporary_exit", 86400,
                           "VM environment needed to be cleaned up.", 0},
        BringUpFailureCase{"old_client", -178, "", "temporary_exit", 86400,
                           "Please upgrade ZEMLO to the latest version.", 0},
        BringUpFailureCase{"service_crash", static_cast<int>(0x800706BA), "", "finish", -148, "", 0},
        BringUpFailureCase{"session_lock", static_cast<int>(0x80BB0007), "", "temporary_exit", 86400,
                           "VM environment needed to be cleaned up.", 0},
        BringUpFailureCase{"vtx_disabled", -1, "VERR_VMX_MSR_VMXON_DISABLED", "finish", -148, "", 1},
        BringUpFailureCase{"vtx_missing", -2, "VERR_VMX_NO_VMX", "finish", -2, "", 1},
        BringUpFailureCase{"vtx_in_use", -3, "VERR_VMX_IN_VMX_ROOT_MODE", "temporary_exit", 86400,
                           "Forign VM Hypervisor locked hardware acceleration features.", 0},
        BringUpFailureCase{"host_memory", -4, "VERR_NO_MEMORY", "temporary_exit", 86400,
                           "VM Hypervisor was unable to allocate enough memory to start VM.", 0},
        BringUpFailureCase{"other", -5, "", "finish", -5, "", 1}),
    [](const ::testing::TestParamInfo<BringUpFailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gk_test
