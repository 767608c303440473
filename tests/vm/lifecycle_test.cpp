#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base.h"
#include "support/file_helpers.h"
#include "support/process_table.h"
#include "tests/common/test_util.h"
#include "tests/vm/standin_vm_helpers.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

namespace {

using gk_test::make_dirs;
using gk_test::path_exists;
using gk_test::read_file;
using gk_test::TempDir;
using gk_test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vm_test::FakeVbmEnv;

// Builds a showvminfo answer in its key="value" form, with the state between two other lines so
// that it has to be found by its key.
std::string state_output(const std::string& state) {
  return "name=\"zemlo_job\"\nVMState=\"" + state + "\"\nVMStateChangeTime=\"2024-01-01\"\n";
}

// A child that sleeps until killed; reaped by the test.
pid_t start_sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop. The child must never leave it, or it
    // would go on running the tests as a second copy of the parent.
    for (;;) pause();
  }
  return pid;
}

// A controller over scripted replies, working in a slot directory of its own. The log directory is
// made beforehand because the tests write the VBox.log the controller reads.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    vm.machine_name = "zemlo_job";
    vm.target_vm = "zemlo_job";
    vm.vbm_env = &env;
    make_dirs(slot.file("zemlo_job/Logs"));
  }
  void set_state(const std::string& state) { env.on("showvminfo", state_output(state)); }

  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  vboxmanage::VBOX_VM vm;
};

TEST_F(LifecycleTest, StateTableSetsFlags) {
  // The five flags are independent readings of one state: "saving" is online and saving at once,
  // and "deletingsnapshotlivepaused" is online but not suspended. Only "aborted" and
  // "gurumeditation" count as crashed; "poweroff" and "saved" leave every flag false.
  struct Case {
    const char* state;
    bool online, suspended, saving, restoring, crashed;
  } cases[] = {
      {"running", true, false, false, false, false},
      {"paused", true, true, false, false, false},
      {"starting", true, false, false, false, false},
      {"stopping", true, false, false, false, false},
      {"saving", true, false, true, false, false},
      {"restoring", true, false, false, true, false},
      {"livesnapshotting", true, false, false, false, false},
      {"deletingsnapshotlive", true, false, false, false, false},
      {"deletingsnapshotlivepaused", true, false, false, false, false},
      {"aborted", false, false, false, false, true},
      {"gurumeditation", false, false, false, false, true},
      {"poweroff", false, false, false, false, false},
      {"saved", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // A new environment for each state, because a scripted reply stays in force and the check
    // below expects exactly one command.
    FakeVbmEnv case_env;
    case_env.on("showvminfo", state_output(c.state));
    vm.vbm_env = &case_env;
    ASSERT_EQ(vm.refresh_state(false), 0) << c.state;
    EXPECT_EQ(vm.is_online, c.online) << c.state;
    EXPECT_EQ(vm.is_suspended, c.suspended) << c.state;
    EXPECT_EQ(vm.is_saving, c.saving) << c.state;
    EXPECT_EQ(vm.is_restoring, c.restoring) << c.state;
    EXPECT_EQ(vm.is_crashed, c.crashed) << c.state;
    EXPECT_THAT(case_env.commands, ElementsAre("VBoxManage -q showvminfo \"zemlo_job\" --machinereadable "));
  }
}

TEST_F(LifecycleTest, UnreadableStateKeepsFlagsButStillReadsLog) {
  // The flags are set by hand to values a default reading would not give, so that finding them
  // unchanged proves the failed query left them alone.
  vm.is_online = true;
  vm.is_suspended = true;
  write_file(slot.file("zemlo_job/Logs/VBox.log"), "00:00:01.000 VERR_SVM_IN_USE\n");
  env.on("showvminfo", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.refresh_state(true), ERR_EXEC);
  EXPECT_TRUE(vm.is_online);
  EXPECT_TRUE(vm.is_suspended);
  EXPECT_TRUE(vm.log_shows_hwaccel_in_use());
  // A failed query yields no state to report, so the initial value remains.
  EXPECT_EQ(vm.last_reported_state, "poweroff");
}

TEST_F(LifecycleTest, StateChangesLoggedOnlyWhenAsked) {
  // The replies are handed out in this order, one for each refresh below.
  env.on("showvminfo", {{state_output("running")},
                        {state_output("paused")},
                        {state_output("aborted")},
                        {state_output("gurumeditation")},
                        {state_output("poweroff")}});
  vm_test::StderrCapture capture;
  (void)vm.refresh_state(false);  // running: neither logged nor remembered
  (void)vm.refresh_state(true);  // paused, compared with "poweroff"
  (void)vm.refresh_state(true);  // aborted: a state change, but not "no longer running"
  (void)vm.refresh_state(true);  // gurumeditation: the same
  (void)vm.refresh_state(true);  // poweroff
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("VM state change detected. (old = 'paused', new = 'aborted')"));
  EXPECT_THAT(log, Not(HasSubstr("It is in 'aborted'")));
  EXPECT_THAT(log, Not(HasSubstr("It is in 'gurumeditation'")));
  EXPECT_THAT(log, Not(HasSubstr("new = 'running'")));
  // The old state is "poweroff" and not "running", because the first refresh was made with false
  // and so left the remembered state at its initial value.
  EXPECT_THAT(log, HasSubstr("VM state change detected. (old = 'poweroff', new = 'paused')"));
  EXPECT_THAT(log, HasSubstr("VM state change detected. (old = 'gurumeditation', new = 'poweroff')"));
  EXPECT_THAT(log, HasSubstr("VM is no longer is a running state. It is in 'poweroff'."));
  EXPECT_EQ(vm.last_reported_state, "poweroff");
}

TEST_F(LifecycleTest, StopOfOfflineVmIssuesNothing) {
  // is_online is still false, and both stops look at that flag first: they report success without
  // asking VirtualBox.
  EXPECT_EQ(vm.power_off_vm(), 0);
  EXPECT_EQ(vm.save_vm(), 0);
  EXPECT_TRUE(env.commands.empty());
}

TEST_F(LifecycleTest, SaveWaitsWhileSavingThenSucceeds) {
  vm.is_online = true;
  env.on("showvminfo", {{state_output("saving")}, {state_output("saving")}, {state_output("saved")}});
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.save_vm(), 0);
  EXPECT_THAT(env.commands_with("controlvm"), ElementsAre("VBoxManage -q controlvm \"zemlo_job\" savestate"));
  EXPECT_EQ(env.commands_with("showvminfo").size(), 3u);
  // The wait sits between two queries: three queries, two waits of one second, and none after the
  // answer that ends it.
  EXPECT_THAT(env.sleeps, ElementsAre(1.0, 1.0));
  EXPECT_THAT(capture.text(), HasSubstr("Successfully stopped VM."));
}

TEST_F(LifecycleTest, VmThatWillNotStopIsKilledAfterTimeout) {
  // Both ways of stopping share the kill at the end of the wait and differ in the command sent and
  // the line logged, so the method itself is part of the case.
  struct Case {
    int (vboxmanage::VBOX_VM::*stop)();
    const char* state;
    const char* command;
    const char* timeout_line;
  } cases[] = {
      {&vboxmanage::VBOX_VM::power_off_vm, "stopping", "poweroff", "VM did not power off when requested."},
      {&vboxmanage::VBOX_VM::save_vm, "saving", "savestate", "VM did not stop when requested."},
  };
  for (const Case& c : cases) {
    FakeVbmEnv stuck;
    stuck.on("showvminfo", state_output(c.state));
    vm.vbm_env = &stuck;
    // Set again for every case: a stop of a VM that is not online returns at once, and the case
    // would pass through neither the wait nor the kill.
    vm.is_online = true;
    vm.stop_timeout = 0.2;
    // Stored with its start time, which is what later lets the controller recognise the process
    // and allows the kill.
    vm.remember_vm_process(start_sleeper());
    vm_test::StderrCapture capture;
    const double started = wall_clock();
    EXPECT_EQ((vm.*c.stop)(), 0) << c.command;
    EXPECT_GE(wall_clock() - started, 0.2) << "gave up before the timeout";
    EXPECT_GT(stuck.commands_with("showvminfo").size(), 1u);
    int status = 0;
    // The sleeper is a child of this test, so waitpid both clears it away and tells how it ended:
    // by SIGKILL, not by an exit of its own.
    ASSERT_EQ(waitpid(vm.vm_process_id, &status, 0), vm.vm_process_id);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.command;
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr(c.timeout_line));
    EXPECT_THAT(log, HasSubstr("VM was successfully terminated."));
  }
}

TEST_F(LifecycleTest, StuckVmWithoutProcessIdIsReportedNotKilled) {
  vm.is_online = true;
  // A limit of zero gives up on the wait at once. No process id was ever set, so there is nothing
  // to kill and the stop has to admit failure.
  vm.stop_timeout = 0;
  set_state("stopping");
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.power_off_vm(), ERR_NOT_EXITED);
  EXPECT_THAT(capture.text(), HasSubstr("VM was NOT successfully terminated."));
}

// The VM process has ended and another process holds its id: the start
// time remembered with the id no longer matches, so the stranger is neither
// killed at a stop that times out, nor reniced, nor measured.
TEST_F(LifecycleTest, ProcessThatTookTheVmsIdIsLeftAlone) {
  const pid_t stranger = start_sleeper();
  const unsigned long long stranger_start = process_start_ticks(stranger);
  ASSERT_NE(stranger_start, 0u);
  vm.vm_process_id = stranger;
  // One tick off is enough to make it another process: an id is taken for the VM's only if the
  // start time matches as well.
  vm.vm_process_start = stranger_start - 1;  // the VM process that had the id
  // Without this the refresh below would not report the process as gone, since the VM would count
  // as never started here.
  vm.was_started = true;
  vm.is_online = true;
  vm.stop_timeout = 0;
  set_state("stopping");
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.power_off_vm(), ERR_NOT_EXITED);
  // Leaving the stranger alone is not an error, so the result is 0; that nothing was done shows in
  // the priority read below.
  EXPECT_EQ(vm.deprioritize_vm(), 0);
  (void)vm.refresh_state(false);
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("The VM process (PID = '" + std::to_string(stranger) +
                             "') is gone; its process id is not signalled."));
  EXPECT_THAT(log, HasSubstr("VM was NOT successfully terminated."));
  EXPECT_THAT(log, HasSubstr("Status Report: virtualbox/vboxheadless is no longer running."));
  EXPECT_TRUE(is_same_process(stranger, stranger_start));  // not killed
  // getpriority can return -1 as a real priority, so only errno, cleared beforehand, tells an
  // error from a value.
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(stranger)), 0);
  EXPECT_EQ(errno, 0);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  // Our own process under the VM's old id: its CPU time is not the VM's.
  vm.vm_cpu_time_peak = 0;
  // The test process has surely used CPU time and its start time is set one tick off, so a reading
  // of 0 shows that the time was refused and not merely small. The peak is cleared first, as an
  // earlier one would be returned instead.
  vm.vm_process_id = getpid();
  vm.vm_process_start = process_start_ticks(getpid()) + 1;
  EXPECT_EQ(vm.read_vm_cpu_time(), 0.0);
}

// The log names a process that started before the start command was given:
// it cannot be the VM process it claims to be.
TEST_F(LifecycleTest, ProcessOlderThanTheStartIsNotTheVms) {
  // The process that ran this test started before it, by more than a tick.
  const pid_t older = getppid();
  vm_test::StderrCapture capture;
  // With zero there is no start to compare with, so the same old process is accepted here and
  // refused further down, once a start time is set.
  vm.vm_start_issued = 0;
  vm.remember_vm_process(older);
  EXPECT_TRUE(vm.vm_process_known());
  vm.vm_start_issued = boot_clock_ticks();
  vm.remember_vm_process(older);
  // The id is still stored, so it can be named in the log; vm_process_known is what keeps it from
  // being used.
  EXPECT_EQ(vm.vm_process_id, older);
  EXPECT_FALSE(vm.vm_process_known());
  EXPECT_THAT(capture.text(), HasSubstr("Process " + std::to_string(older) +
                                        ", named as the VM process, started before the VM: it is "
                                        "left alone."));
  // Forked after the start was noted, so it passes the test that the older process failed.
  const pid_t younger = start_sleeper();
  vm.remember_vm_process(younger);
  EXPECT_TRUE(vm.vm_process_known());
  kill(younger, SIGKILL);
  waitpid(younger, nullptr, 0);
  // Once killed and reaped the process no longer exists, and the stored id alone does not make it
  // known.
  EXPECT_FALSE(vm.vm_process_known());
}

// The state query runs only when it can tell something new: counted in
// refreshes (main-loop passes) over a live VM process.
TEST_F(LifecycleTest, StateQueryRunsWhenSomethingCanHaveChanged) {
  const std::string log = slot.file("zemlo_job/Logs/VBox.log");
  write_file(log, "00:00:00.100000 Console: Machine state changed to 'Running'\n");
  const pid_t process = start_sleeper();
  vm.remember_vm_process(process);
  vm.was_started = true;
  // VirtualBox answering with a state from now on (a scripted reply is
  // kept for good, so each state gets an environment of its own).
  std::deque<FakeVbmEnv> answers;
  // Switches to a new environment with one state. The controller keeps a pointer to it, and a
  // deque leaves its existing elements in place when one is added at the end, which a vector would
  // not.
  auto in_state = [&](const std::string& state) {
    answers.emplace_back();
    answers.back().on("showvminfo", state_output(state));
    vm.vbm_env = &answers.back();
  };
  // Refreshes `count` times; true when the last one queried and no other.
  auto only_last_queries = [&](int count) {
    // Counts the queries of each refresh by itself. With a count of 10 the first nine must ask
    // nothing and the tenth exactly once; a query that comes early fails as much as one that is
    // missing.
    FakeVbmEnv& now = answers.back();
    for (int i = 0; i < count; ++i) {
      const size_t before = now.commands_with("showvminfo").size();
      (void)vm.refresh_state(false);
      const size_t asked = now.commands_with("showvminfo").size() - before;
      if (asked != (i == count - 1 ? 1u : 0u)) return false;
    }
    return true;
  };
  in_state("running");
  EXPECT_TRUE(only_last_queries(1)) << "the first refresh asks";
  EXPECT_TRUE(only_last_queries(vboxmanage::VBOX_VM::kQueryPeriodRunning)) << "every tenth while running";
  EXPECT_TRUE(only_last_queries(vboxmanage::VBOX_VM::kQueryPeriodRunning));
  // A state change VBox.log records is asked about at once.
  in_state("paused");
  // The file is written anew with its old content in front, so to the controller it looks like a
  // log that has grown by one line.
  write_file(log, gk_test::read_file(log) + "00:00:05.000000 Console: Machine state changed to 'Paused'\n");
  EXPECT_TRUE(only_last_queries(1)) << "a logged change";
  EXPECT_TRUE(vm.is_suspended);
  // The period is counted from the query just made, so the 59 refreshes after it are quiet and the
  // next one asks.
  EXPECT_TRUE(only_last_queries(vboxmanage::VBOX_VM::kQueryPeriodPaused)) << "every sixtieth while paused";
  // The controller's own changes are confirmed by the next refresh.
  EXPECT_EQ(vm.resume_vm(), 0);
  // The switch comes after resume_vm, so the command went to the old environment and the new one
  // counts only the refresh that follows.
  in_state("running");
  EXPECT_TRUE(only_last_queries(1)) << "after a resume";
  EXPECT_FALSE(vm.is_suspended);
  EXPECT_EQ(vm.pause_vm(), 0);
  EXPECT_TRUE(only_last_queries(1)) << "after a pause";
  EXPECT_EQ(vm.resume_vm(), 0);
  EXPECT_TRUE(only_last_queries(1));
  // A passing state is asked about on every refresh.
  in_state("saving");
  // Nothing in the log announces this state, so the controller first finds it when the running
  // period is over. From then on each refresh asks.
  EXPECT_TRUE(only_last_queries(vboxmanage::VBOX_VM::kQueryPeriodRunning));
  EXPECT_TRUE(only_last_queries(1));
  EXPECT_TRUE(only_last_queries(1));
  in_state("running");
  // The query that finds the VM running again also brings back the long period, as the next line
  // shows.
  EXPECT_TRUE(only_last_queries(1));
  EXPECT_TRUE(only_last_queries(vboxmanage::VBOX_VM::kQueryPeriodRunning));
  // The VM process's end is asked about on the next refresh.
  kill(process, SIGKILL);
  // Reaping matters here: until then the killed child would still hold its entry in the process
  // table.
  waitpid(process, nullptr, 0);
  in_state("aborted");
  EXPECT_TRUE(only_last_queries(1)) << "the VM process ended";
  EXPECT_TRUE(vm.is_crashed);
  // A query that failed in an operation's own refresh is the failure of the
  // driver's next refresh, once.
  answers.emplace_back();
  answers.back().on("showvminfo", "no state here\n");
  vm.vbm_env = &answers.back();
  // This refresh, made with false, sees the failure first. The state can be read again by the next
  // one, which still returns ERR_EXEC, and only the one after that returns 0.
  EXPECT_NE(vm.refresh_state(false), 0);
  in_state("aborted");
  EXPECT_EQ(vm.refresh_state(true), ERR_EXEC);
  EXPECT_EQ(vm.refresh_state(true), 0);
}

// The controller's own pause is confirmed by the line VBox.log writes for it
// when the next refresh finds it, and by one query whenever that line cannot
// be trusted to tell the state.
TEST_F(LifecycleTest, OwnPauseIsConfirmedByItsLogLineOrByOneQuery) {
  // Every case starts from this line, so what follows it in the log is the only news since the VM
  // was seen running.
  const char* const kRunningLine = "00:00:00.100000 Console: Machine state changed to 'Running'\n";
  struct Case {
    const char* name;
    bool pause_accepted;
    const char* line_after;  // what VBox.log gains after the pause
    bool process_gone;
    bool resumed_before_refresh;  // a snapshot's pause and resume
    // Zero only where the log says "Paused", the process lives and the command was accepted. In
    // the other rows something is missing or contradicts the pause, and a single query has to
    // settle it.
    size_t queries;  // at the refresh after the pause
  } cases[] = {
      {"its line is logged", true, "00:00:09.000000 Console: Machine state changed to 'Paused'\n", false,
       false, 0},
      {"its line never comes", true, "", false, false, 1},
      {"the line names another state", true, "00:00:09.000000 Console: Machine state changed to 'Aborted'\n",
       false, false, 1},
      {"the VM process has gone", true, "00:00:09.000000 Console: Machine state changed to 'Paused'\n", true,
       false, 1},
      {"VirtualBox refused it", false, "", false, false, 1},
      {"resumed before the refresh", true, "00:00:09.000000 Console: Machine state changed to 'Running'\n",
       false, true, 1},
  };
  const std::string log = slot.file("zemlo_job/Logs/VBox.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log, kRunningLine);
    const pid_t process = start_sleeper();
    // A new controller for each case, because the count of refreshes since the last query and the
    // place reached in the log would otherwise carry over.
    vboxmanage::VBOX_VM fresh;
    fresh.machine_name = fresh.target_vm = "zemlo_job";
    FakeVbmEnv settle;
    settle.on("showvminfo", state_output("running"));
    fresh.vbm_env = &settle;
    fresh.remember_vm_process(process);
    fresh.was_started = true;
    // Uses up the query that the first refresh always makes, so that those counted later belong to
    // the pause alone.
    ASSERT_EQ(fresh.refresh_state(true), 0);  // settled: running
    ASSERT_EQ(fresh.last_reported_state, "running");

    FakeVbmEnv after;
    // The scripted state is the true one for the case, so a query, where one is made, agrees with
    // what happened.
    after.on("showvminfo", state_output(c.resumed_before_refresh ? "running" : "paused"));
    if (!c.pause_accepted) after.on("controlvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    fresh.vbm_env = &after;
    EXPECT_EQ(fresh.pause_vm() == 0, c.pause_accepted);
    if (c.resumed_before_refresh) {
      EXPECT_EQ(fresh.resume_vm(), 0);
    }
    // Written after the pause and before the refresh, the moment at which the controller looks for
    // its confirmation.
    write_file(log, std::string(kRunningLine) + c.line_after);
    if (c.process_gone) {
      kill(process, SIGKILL);
      waitpid(process, nullptr, 0);
    }
    (void)fresh.refresh_state(true);
    EXPECT_EQ(after.commands_with("showvminfo").size(), c.queries);
    if (c.queries == 0) {
      EXPECT_TRUE(fresh.is_suspended);
      EXPECT_TRUE(fresh.is_online);
      EXPECT_EQ(fresh.last_reported_state, "paused");  // its change is logged as a query's is
      // Confirmed is as good as asked: the paused period runs from here.
      for (int i = 1; i < vboxmanage::VBOX_VM::kQueryPeriodPaused; ++i) (void)fresh.refresh_state(true);
      // The loop above made one refresh less than the paused period, all of them quiet. The next
      // completes the period and asks, which shows that the count began at the confirmation.
      EXPECT_EQ(after.commands_with("showvminfo").size(), 0u);
      (void)fresh.refresh_state(true);
      EXPECT_EQ(after.commands_with("showvminfo").size(), 1u);
    }
    // Where the process was already reaped its id may belong to another by now, so it must not be
    // signalled a second time.
    if (!c.process_gone) {
      kill(process, SIGKILL);
      waitpid(process, nullptr, 0);
    }
  }
}

TEST_F(LifecycleTest, FailedStopCommandStillKillsOnlineVm) {
  vm.is_online = true;
  vm.remember_vm_process(start_sleeper());
  env.on("controlvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  // The refused command does not make the stop fail: the process is killed instead, and since that
  // works the result is 0.
  EXPECT_EQ(vm.power_off_vm(), 0);
  EXPECT_TRUE(env.commands_with("showvminfo").empty());  // no wait without a request
  int status = 0;
  ASSERT_EQ(waitpid(vm.vm_process_id, &status, 0), vm.vm_process_id);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(LifecycleTest, PauseAndResumeSetFlagOnlyOnSuccess) {
  // No reply is scripted for controlvm, and the controller takes such an answer as success.
  EXPECT_EQ(vm.pause_vm(), 0);
  EXPECT_TRUE(vm.is_suspended);
  EXPECT_EQ(vm.resume_vm(), 0);
  EXPECT_FALSE(vm.is_suspended);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q controlvm \"zemlo_job\" pause",
                                        "VBoxManage -q controlvm \"zemlo_job\" resume"));

  FakeVbmEnv locked;
  // The code in the parentheses is what the result is made from: 0x80bb0007 comes back as
  // VBM_SESSION_LOCKED.
  locked.on("controlvm", "error: ... (0x80bb0007)\n");
  vm.vbm_env = &locked;
  EXPECT_EQ(vm.pause_vm(), vboxmanage::VBM_SESSION_LOCKED);
  EXPECT_FALSE(vm.is_suspended);
  // Set by hand, since the refused pause left it false and a refused resume must have something to
  // leave unchanged.
  vm.is_suspended = true;
  EXPECT_EQ(vm.resume_vm(), vboxmanage::VBM_SESSION_LOCKED);
  EXPECT_TRUE(vm.is_suspended);
}

// Forwards to a FakeVbmEnv and lets the VM process write its id into the log
// at the third one-second poll.
class PidAppearsEnv : public vboxmanage::VBM_ENV {
 public:
  // The inner environment is held by reference and must outlive this object, so commands and waits
  // end up where the test can count them.
  PidAppearsEnv(FakeVbmEnv& inner, const std::string& log) : inner_(inner), log_(log) {}
  int run_shell(const std::string& line, double limit, std::string& out) override {
    return inner_.run_shell(line, limit, out);
  }
  void sleep(double seconds) override {
    // Forwarded first, so that the count tested next already includes this wait and the id is
    // written during the third.
    inner_.sleep(seconds);
    if (inner_.sleeps.size() == 3) {
      write_file(log_, "00:00:00.000100 Log opened\n00:00:00.000200 Process ID: 4242\n");
    }
  }

 private:
  FakeVbmEnv& inner_;
  std::string log_;
};

// start_vm over `log`, which the VM process rewrites with its id at the
// third poll; the controller keeps `env` afterwards.
int start_with_pid_appearing(vboxmanage::VBOX_VM& vm, FakeVbmEnv& env, const std::string& log) {
  env.on("startvm", "Waiting for VM \"zemlo_job\" to power on...\n");
  PidAppearsEnv appears(env, log);
  vm.vbm_env = &appears;
  const int result = vm.start_vm();
  // `appears` ends with this function, so the controller must not be left pointing at it.
  vm.vbm_env = &env;
  return result;
}

TEST_F(LifecycleTest, StartWaitsForProcessIdInLog) {
  const std::string log = slot.file("zemlo_job/Logs/VBox.log");
  // A log without an id: the file being there is not enough to end the wait.
  write_file(log, "00:00:00.000100 Log opened\n");
  vm_test::StderrCapture capture;
  EXPECT_EQ(start_with_pid_appearing(vm, env, log), 0);
  EXPECT_EQ(vm.vm_process_id, 4242);
  EXPECT_TRUE(vm.was_started);
  // The id written during the third wait is found by the read right after it, without a fourth.
  EXPECT_EQ(env.sleeps.size(), 3u);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q startvm \"zemlo_job\" --type headless"));
  EXPECT_THAT(capture.text(), HasSubstr("Successfully started VM. (PID = '4242')"));
}

// A restarted job relays what is left of the earlier VM process's log; the
// VM it starts writes a fresh log stamped from zero, whose guest lines are
// relayed from the first.
TEST_F(LifecycleTest, StartedVmsGuestLinesAreRelayedFromItsFirstStamp) {
  const std::string log = slot.file("zemlo_job/Logs/VBox.log");
  // Stamped nine seconds, later than the new boot's line at 1.5. If the place reached in the old
  // log outlived the start, the new line would look already relayed and be dropped.
  write_file(log, "00:00:09.000000 VMMDev: Guest Log: the earlier run\n");
  vm_test::StderrCapture capture;
  vm.relay_guest_log();
  ASSERT_EQ(start_with_pid_appearing(vm, env, log), 0);
  write_file(log, gk_test::read_file(log) + "00:00:01.500000 VMMDev: Guest Log: the new boot\n");
  vm.relay_guest_log();
  // Called twice over an unchanged log: the second call must not relay the line again, which the
  // count of one below checks.
  vm.relay_guest_log();
  const std::string text = capture.text();
  EXPECT_EQ(1, gk_test::occurrences(text, "): Guest Log: the earlier run\n")) << text;
  EXPECT_EQ(1, gk_test::occurrences(text, "): Guest Log: the new boot\n")) << text;
}

TEST_F(LifecycleTest, StartWithoutProcessIdTimesOutAfter46Waits) {
  // Turns off "--type headless", so the command ends at the VM's name.
  vm.run_headless = false;
  write_file(slot.file("zemlo_job/Logs/VBox.log"), "00:00:00.000100 Log opened\n");
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.start_vm(), ERR_TIMEOUT);
  // No real time limit is at work here: the controller gives up after a fixed number of polls, and
  // was_started stays false although the start command itself succeeded.
  EXPECT_EQ(env.sleeps.size(), 46u);
  EXPECT_FALSE(vm.was_started);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q startvm \"zemlo_job\""));
  EXPECT_THAT(capture.text(), HasSubstr("VM failed to start."));
}

TEST_F(LifecycleTest, FailedStartCommandIsReturned) {
  env.on("startvm",
         "VBoxManage: error: The virtual machine 'zemlo_job' has terminated unexpectedly "
         "during startup\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
  // The log is in place before the start, as a VM that dies during startup would leave it. It must
  // be read on the failure path as well, or the detector below would have nothing to look at.
  write_file(slot.file("zemlo_job/Logs/VBox.log"),
             vm_test::fixture_text("vboxlog-vmx_6.1_macos-virtualbox-issue-340.txt"));
  EXPECT_EQ(vm.start_vm(), static_cast<int>(0x80004005u));
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(env.commands.size(), 1u);  // a failed start is not retried
  // The VM never came online, yet the detectors see why it failed.
  EXPECT_TRUE(vm.log_shows_hwaccel_missing());
}

TEST_F(LifecycleTest, ProcessIdParsing) {
  // The id is the number after the label, with blanks and a carriage return around it ignored. A
  // label with nothing after it is treated like no label at all.
  struct Case {
    const char* log;
    int result;
    pid_t pid;
  } cases[] = {
      {"00:00:00.1 Log opened\n00:00:00.2 Process ID: 812\n00:00:00.3 Package type: LINUX\n", 0, 812},
      {"00:00:00.2 Process ID:   77 \r\n", 0, 77},
      {"00:00:00.2 Process ID: \n", ERR_NOT_FOUND, 0},
      {"00:00:00.1 nothing here\n", ERR_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    // Cleared for every case, so that an id left by the case before cannot stand in for one that
    // was not found.
    vm.vm_process_id = 0;
    write_file(slot.file("zemlo_job/Logs/VBox.log"), c.log);
    EXPECT_EQ(vm.read_vm_pid(), c.result) << c.log;
    EXPECT_EQ(vm.vm_process_id, c.pid) << c.log;
  }
}

TEST_F(LifecycleTest, RemoveIssuesCommandsForTheJobsMedia) {
  // The slot's image is a link to a file outside the slot: removing the
  // job's media removes the link and never what it points to.
  TempDir outside("gk-outside");
  write_file(outside.file("image.vdi"), "elsewhere");
  ASSERT_EQ(0, symlink(outside.file("image.vdi").c_str(), slot.file("vm_image.vdi").c_str()));
  write_file(slot.file("vm_floppy.img"), "");
  vm.disk_image_file = "vm_image.vdi";
  vm.iso_image_file = "vm_isocontext.iso";
  vm.cache_disk_file = "vm_cache.vdi";
  vm.floppy_image_file = "vm_floppy.img";
  // The version decides which commands are issued: the bandwidth group is removed here but not in
  // the second half, under 4.2.0.
  vm.set_vbox_version("VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
  vm.enable_floppyio = true;
  // With no snapshots listed there are none to delete, so the list command is the only one about
  // them.
  env.on("snapshot", "This machine does not have any snapshots\n");
  EXPECT_EQ(vm.remove_vm(true), 0);
  const std::string dir = slot.path();
  // The order matters: removing the controllers detaches the disks, and only then may the VM be
  // unregistered with --delete, which would delete disks still attached. The media are closed
  // last. The ISO and cache disk have names but are not enabled, so no command mentions them.
  EXPECT_THAT(env.commands,
              ElementsAre("VBoxManage -q snapshot \"zemlo_job\" list ",
                          "VBoxManage -q bandwidthctl \"zemlo_job\" remove \"zemlo_job_net\" ",
                          "VBoxManage -q storagectl \"zemlo_job\" --name \"Hard Disk Controller\" --remove ",
                          "VBoxManage -q storagectl \"zemlo_job\" --name \"Floppy Controller\" --remove ",
                          "VBoxManage -q unregistervm \"zemlo_job\" --delete ",
                          "VBoxManage -q closemedium disk \"" + dir + "/vm_image.vdi\" ",
                          "VBoxManage -q closemedium floppy \"" + dir + "/vm_floppy.img\" "));
  EXPECT_FALSE(path_exists(slot.file("vm_image.vdi")));
  EXPECT_FALSE(path_exists(slot.file("vm_floppy.img")));
  EXPECT_EQ("elsewhere", read_file(outside.file("image.vdi")));

  // Second removal, this time keeping the media: the ISO and the cache disk are now enabled and
  // are closed in VirtualBox, but the ISO file stays in the slot.
  FakeVbmEnv keep;
  vm.vbm_env = &keep;
  vm.enable_floppyio = false;
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.set_vbox_version("VirtualBox VboxManage Interface (Version: 4.2.0)");
  write_file(slot.file("vm_isocontext.iso"), "");
  EXPECT_EQ(vm.remove_vm(false), 0);
  EXPECT_TRUE(path_exists(slot.file("vm_isocontext.iso")));
  EXPECT_THAT(keep.commands_with("closemedium"),
              ElementsAre("VBoxManage -q closemedium dvd \"" + dir + "/vm_isocontext.iso\" ",
                          "VBoxManage -q closemedium disk \"" + dir + "/vm_cache.vdi\" "));
  EXPECT_TRUE(keep.commands_with("bandwidthctl").empty());  // no groups up to 4.2.0
}

TEST_F(LifecycleTest, RemoveIgnoresFailuresAndNeverRetries) {
  write_file(slot.file("vm_image.vdi"), "");
  vm.disk_image_file = "vm_image.vdi";
  env.on("", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  // Removal goes as far as it can: failed commands are neither repeated nor allowed to stop the
  // later ones, and the result is still 0.
  EXPECT_EQ(vm.remove_vm(true), 0);
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_GE(env.commands.size(), 3u);
  // The disks are still attached, and --delete would delete them wherever
  // they are; a medium VirtualBox did not let go of stays in the slot.
  EXPECT_THAT(env.commands_with("unregistervm"), ElementsAre("VBoxManage -q unregistervm \"zemlo_job\" "));
  EXPECT_TRUE(path_exists(slot.file("vm_image.vdi")));
}

TEST_F(LifecycleTest, ExitStatusOfChildAndOfUnknownProcess) {
  // Starts at -1 so that the 0 read afterwards is known to have been written by the call.
  int status = -1;
  EXPECT_EQ(vm.read_vm_exit_status(status), 0);
  EXPECT_EQ(status, 0);  // pid 0: nothing is reaped
  status = 0;
  const pid_t child = fork();
  // _exit leaves at once, without the exit handlers and buffered output the child inherited from
  // the test program.
  if (child == 0) _exit(3);
  vm.vm_process_id = child;
  // The child may not have ended at the first look, so it is asked up to 500 times, 10 ms apart,
  // about five seconds in all. An exit code of 3 makes the raw status non-zero, which ends the
  // loop.
  for (int tries = 0; tries < 500 && status == 0; ++tries) {
    usleep(10000);
    (void)vm.read_vm_exit_status(status);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(LifecycleTest, PriorityReachesEveryThreadOfTheVmProcess) {
  // The child writes its byte only after its second thread has been created, so the read below
  // holds the test back until there are two threads to renice.
  int ready_pipe[2];
  ASSERT_EQ(pipe(ready_pipe), 0);
  const pid_t child = fork();
  if (child == 0) {
    std::thread worker([] {
      for (;;) pause();
    });
    if (write(ready_pipe[1], "x", 1) != 1) _exit(1);
    worker.join();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready_pipe[0], &byte, 1), 1);
  vm.remember_vm_process(child);
  EXPECT_EQ(vm.deprioritize_vm(), 0);
  std::vector<std::string> tasks;
  DIR_LISTING listing(("/proc/" + std::to_string(child) + "/task").c_str());
  for (std::string tid; listing.scan(tid);) tasks.push_back(tid);
  // The main thread and the worker. Linux keeps a priority for each thread, so setting it for the
  // process id alone would leave the worker at its old one.
  ASSERT_EQ(tasks.size(), 2u);
  for (const std::string& tid : tasks) {
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(tid))), 10) << "thread " << tid;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready_pipe[0]);
  close(ready_pipe[1]);
  vm.vm_process_id = 0;
  EXPECT_EQ(vm.deprioritize_vm(), 0);  // no process: no call
}

TEST_F(LifecycleTest, CpuTimeNeverGoesDown) {
  vm.vm_cpu_time_peak = 0;
  vm.remember_vm_process(getpid());
  // The test's own process stands for the VM and has used some CPU time, which becomes the peak.
  const double first = vm.read_vm_cpu_time();
  vm.remember_vm_process(start_sleeper());  // a process that has used nothing
  // The new process has used next to nothing, so its own time would be a step back. The earlier
  // peak is returned instead.
  EXPECT_EQ(vm.read_vm_cpu_time(), first);
  kill(vm.vm_process_id, SIGKILL);
  waitpid(vm.vm_process_id, nullptr, 0);
}

TEST_F(LifecycleTest, VanishedVmProcessIsReported) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaped before use, so the id belongs to no process when the controller looks for it.
  waitpid(child, nullptr, 0);
  vm.vm_process_id = child;
  set_state("aborted");
  vm_test::StderrCapture capture;
  (void)vm.refresh_state(false);
  EXPECT_THAT(capture.text(), Not(HasSubstr("no longer running")));  // never started here
  // The same missing process is reported now that the VM counts as started; a second capture keeps
  // the two logs apart.
  vm.was_started = true;
  vm_test::StderrCapture again;
  (void)vm.refresh_state(false);
  EXPECT_THAT(again.text(), HasSubstr("Status Report: virtualbox/vboxheadless is no longer running."));
  EXPECT_TRUE(vm.is_crashed);
}

TEST_F(LifecycleTest, FrontEndStartedDirectlyWithItsArguments) {
  // A front end on PATH that records its arguments, one a line.
  const std::string bin = slot.file("bin");
  make_dirs(bin);
  // A small script in the front end's place. It writes args.txt to its working directory, which is
  // the slot, and puts each argument on its own line so that the boundaries between them can be
  // seen.
  write_file(bin + "/VboxHeadless.exe", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > args.txt\n");
  chmod((bin + "/VboxHeadless.exe").c_str(), 0755);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  const int result = vm.spawn_vm_frontend();
  // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and later
  // tests would inherit the changed PATH.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(result, 0);
  ASSERT_GT(vm.vm_process_id, 0);
  int status = 0;
  // The script has finished once it is reaped, so args.txt is complete when it is read.
  ASSERT_EQ(waitpid(vm.vm_process_id, &status, 0), vm.vm_process_id);
  // "--vrde config" stands on one line because it is passed as a single argument. The replay file
  // joins all arguments with blanks and does not show that difference.
  EXPECT_EQ(gk_test::read_file(slot.file("args.txt")), "--startvm\nzemlo_job\n--vrde config\n");
  EXPECT_THAT(gk_test::read_file(slot.file("vbox_replay.txt")),
              HasSubstr("VboxHeadless.exe --startvm zemlo_job --vrde config\n"));
  EXPECT_EQ(vm.spawn_vbox_service(), ERR_EXEC);
  vm.vm_process_id = 0;
}

// The slot file that marks a VM creation still in progress.
const char kCreationMarker[] = "vbox_vm_incomplete";

// bring_up's decisions, over a controller whose VirtualBox steps are scripted.
class ScriptedVm : public vboxmanage::VBOX_VM {
 public:
  // Each override notes its name and returns the value the case has set, so bring_up's own logic
  // runs unchanged and `steps` holds the path it took.
  int check_registered() override { return calls("check_registered", registered_result); }
  bool machine_file_exists() override { return calls("machine_file_exists", machine_file) == 1; }
  bool check_disk_registered() override { return calls("check_disk_registered", disk_registered) == 1; }
  int attach_existing_vm() override { return calls("attach_existing_vm", attach_result); }
  int remove_stale_vm() override { return calls("remove_stale_vm", remove_stale_result); }
  int build_vm() override { return calls("build_vm", build_result); }
  int refresh_state(bool) override {
    // bring_up learns from is_online whether the VM was left running, so the scripted value is put
    // there as a real refresh would do.
    is_online = online;
    return calls("refresh_state", 0);
  }
  int power_off_vm() override { return calls("power_off_vm", power_off_result); }
  int revert_to_snapshot() override { return calls("revert_to_snapshot", revert_result); }
  int start_vm() override { return calls("start_vm", 0); }
  int remove_vm(bool delete_media) override {
    // The argument becomes part of the recorded name, so a case can tell a removal that deletes
    // the media from one that keeps them.
    return calls(delete_media ? "remove_vm(delete)" : "remove_vm", 0);
  }

  // The defaults describe the plain case: VM registered, every step successful, no leftover
  // machine file or registered disk, VM offline. A case changes only what differs from that.
  int registered_result = 0, attach_result = 0, remove_stale_result = 0, build_result = 0;
  int power_off_result = 0, revert_result = 0;
  int machine_file = 0, disk_registered = 0;
  bool online = false;
  std::vector<std::string> steps;

 private:
  int calls(const char* step, int result) {
    steps.push_back(step);
    return result;
  }
};

TEST(BringUp, Sequences) {
  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to a plain function pointer. What a case needs,
    // it sets on the controller it is given.
    void (*setup)(ScriptedVm&);
    bool restore;
    int result;
    std::vector<std::string> steps;
    bool settings_removed = false;  // the VM folder's zemlo_job.vbox
  } cases[] = {
      {"registered", [](ScriptedVm&) {}, false, 0, {"check_registered", "refresh_state", "start_vm"}},
      {"registration check timed out",
       [](ScriptedVm& v) { v.registered_result = ERR_TIMEOUT; },
       false,
       VBOX_CLEANUP_NEEDED,
       {"check_registered"}},
      {"machine file left by an earlier run",
       [](ScriptedVm& v) {
         // Not registered, but its settings file is there, so the VM is attached instead of built,
         // and the disk check is skipped.
         v.registered_result = ERR_NOT_FOUND;
         v.machine_file = 1;
       },
       false,
       0,
       {"check_registered", "machine_file_exists", "attach_existing_vm", "refresh_state", "start_vm"}},
      {"stale VM holds the disk",
       [](ScriptedVm& v) {
         // The disk is still registered through an older VM, so that one is removed before
         // build_vm runs.
         v.registered_result = ERR_NOT_FOUND;
         v.disk_registered = 1;
       },
       false,
       0,
       {"check_registered", "machine_file_exists", "check_disk_registered", "remove_stale_vm", "build_vm",
        "refresh_state", "start_vm"}},
      {"stale VM cannot be removed",
       [](ScriptedVm& v) {
         v.registered_result = ERR_NOT_FOUND;
         v.disk_registered = 1;
         // The failure ends bring_up with this same code, and no build is tried while the disk is
         // still held.
         v.remove_stale_result = -5;
       },
       false,
       -5,
       {"check_registered", "machine_file_exists", "check_disk_registered", "remove_stale_vm"}},
      {"build fails",
       [](ScriptedVm& v) {
         // A failed build is handed on with its own code, and neither a refresh nor a start
         // follows.
         v.registered_result = ERR_NOT_FOUND;
         v.build_result = -105;
       },
       false,
       -105,
       {"check_registered", "machine_file_exists", "check_disk_registered", "build_vm"}},
      {"registration only",
       [](ScriptedVm& v) { v.registration_only = true; },
       false,
       ERR_FOPEN,
       {"check_registered"}},
      {"left running, powered off",
       [](ScriptedVm& v) { v.online = true; },
       false,
       0,
       {"check_registered", "refresh_state", "power_off_vm", "start_vm"}},
      {"left running, will not power off",
       [](ScriptedVm& v) {
         // The stop's own code is not handed on: whatever power_off_vm returns, a VM that stays up
         // makes bring_up return ERR_NOT_EXITED, and it is not started again.
         v.online = true;
         v.power_off_result = -164;
       },
       false,
       ERR_NOT_EXITED,
       {"check_registered", "refresh_state", "power_off_vm"}},
      {"restore",
       [](ScriptedVm&) {},
       true,
       0,
       {"check_registered", "refresh_state", "revert_to_snapshot", "start_vm"}},
      {"restore fails",
       [](ScriptedVm& v) { v.revert_result = -7; },
       true,
       -7,
       {"check_registered", "refresh_state", "revert_to_snapshot"}},
      {"client gone before the start",
       [](ScriptedVm& v) { v.client_stop_requested = [] { return true; }; },
       false,
       VBOX_CLEANUP_NEEDED,
       {"check_registered", "refresh_state"}},
      {"registered, but its creation was cut short",
       [](ScriptedVm&) { write_file(kCreationMarker, ""); },
       false,
       0,
       {"check_registered", "remove_vm", "check_disk_registered", "build_vm", "refresh_state", "start_vm"}},
      {"creation was cut short, its machine file left unregistered",
       [](ScriptedVm& v) {
         // With the marker present the settings file may be half written, so it is deleted and the
         // VM built anew. machine_file is set to 1, yet machine_file_exists is missing from the
         // steps: the file is not even considered for attaching.
         write_file(kCreationMarker, "");
         gk_test::make_dirs("zemlo_job");
         write_file("zemlo_job/zemlo_job.vbox", "<VirtualBox/>");
         v.registered_result = ERR_NOT_FOUND;
         v.machine_file = 1;
       },
       false,
       0,
       {"check_registered", "check_disk_registered", "build_vm", "refresh_state", "start_vm"},
       true},
  };
  for (const Case& c : cases) {
    // A case whose build failed leaves the marker behind, and the next would then take its VM for
    // one cut short. This comes before setup, which may write the marker itself.
    unlink(kCreationMarker);
    ScriptedVm vm;
    vm.vbm_env = &env;
    vm.machine_name = "zemlo_job";
    c.setup(vm);
    EXPECT_EQ(vm.bring_up(c.restore), c.result) << c.what;
    EXPECT_EQ(vm.steps, c.steps) << c.what;
    EXPECT_EQ(vm.target_vm, c.result == 0 ? "zemlo_job" : vm.target_vm) << c.what;
    if (c.settings_removed) {
      EXPECT_FALSE(file_exists("zemlo_job/zemlo_job.vbox")) << c.what;
    }
    // The marker stays only while a creation has not succeeded.
    bool built = std::find(vm.steps.begin(), vm.steps.end(), "build_vm") != vm.steps.end();
    // The marker is judged only where build_vm ran: it must be gone after a success and still
    // there after a failure, so that the next run knows to start over.
    if (built) {
      EXPECT_EQ(c.result != 0, file_exists(kCreationMarker)) << c.what;
    }
  }
}

TEST(TearDown, PowersOffRemovesWithMediaAndPauses) {
  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  ScriptedVm vm;
  vm.vbm_env = &env;
  vm.tear_down();
  EXPECT_THAT(vm.steps, ElementsAre("power_off_vm", "remove_vm(delete)"));
  // A single wait of five seconds; it is recorded in the environment along with any other wait the
  // tear-down might make.
  EXPECT_THAT(env.sleeps, ElementsAre(5.0));
}

}  // namespace

// Over the VBoxManage stand-in: real commands, a real VM process.
class StandinLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(vm_test::create_standin_vm(session, "run 600 cpu=0\n", error)) << error;
    vm_test::point_controller_at_standin(vm);
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave its VM process running, and the guest script
    // would keep it alive for long. The zero test matters, since kill with id 0 would signal the
    // test's own process group.
    if (vm.vm_process_id != 0 && process_alive(vm.vm_process_id)) kill(vm.vm_process_id, SIGKILL);
  }
  std::string state() { return session.vm_info(vm_test::kStandinVm)["VMState"]; }

  vm_test::StandinSession session;
  vboxmanage::VBOX_VM vm;
};

TEST_F(StandinLifecycle, BringUpPauseResumeSaveRestartPowerOff) {
  ASSERT_EQ(vm.bring_up(false), 0);
  ASSERT_NE(vm.vm_process_id, 0);
  EXPECT_TRUE(process_alive(vm.vm_process_id));
  ASSERT_EQ(vm.refresh_state(true), 0);
  EXPECT_TRUE(vm.is_online);
  EXPECT_EQ(vm.last_reported_state, "running");

  EXPECT_EQ(vm.pause_vm(), 0);
  EXPECT_TRUE(vm.is_suspended);
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(vm.resume_vm(), 0);
  EXPECT_FALSE(vm.is_suspended);
  EXPECT_EQ(state(), "running");

  // Kept because the id is cleared below, and the second start must be shown to have made another
  // process.
  const pid_t first_process = vm.vm_process_id;
  EXPECT_EQ(vm.save_vm(), 0);
  EXPECT_FALSE(vm.is_online);
  EXPECT_EQ(state(), "saved");
  // The VM is already reported as saved while its process may still be ending, so the process gets
  // up to five seconds to go.
  EXPECT_TRUE(vm_test::wait_for(vm, 5, [&] { return !process_alive(first_process); }));

  // Cleared so that the id compared after the start can only have come from that start.
  vm.vm_process_id = 0;
  ASSERT_EQ(vm.start_vm(), 0);
  EXPECT_NE(vm.vm_process_id, first_process);
  ASSERT_EQ(vm.refresh_state(false), 0);
  EXPECT_TRUE(vm.is_online);
  EXPECT_EQ(vm.power_off_vm(), 0);
  EXPECT_EQ(state(), "poweroff");
  EXPECT_FALSE(vm.is_online);

  const std::vector<std::string> log = session.command_log();
  // Only the presence of each command is checked here, not the order; the states read along the
  // way already show that.
  for (const char* expected :
       {"controlvm zemlo_job pause", "controlvm zemlo_job resume", "controlvm zemlo_job savestate",
        "startvm zemlo_job --type headless", "controlvm zemlo_job poweroff"}) {
    EXPECT_THAT(log, ::testing::Contains(HasSubstr(expected)));
  }
}

TEST_F(StandinLifecycle, VmStuckStoppingIsKilledAfterTheWait) {
  ASSERT_EQ(vm.bring_up(false), 0);
  ASSERT_EQ(vm.refresh_state(false), 0);
  // Set after the VM is up, so bring_up itself runs undisturbed and only the stop gets stuck.
  session.set_faults("stuck-stopping\n");
  vm.stop_timeout = 2;
  // Noted before the stop, as the check for its end further down must not depend on what the
  // controller keeps afterwards.
  const pid_t process = vm.vm_process_id;
  vm_test::StderrCapture capture;
  const double started = wall_clock();
  EXPECT_EQ(vm.power_off_vm(), 0);
  const double waited = wall_clock() - started;
  EXPECT_GE(waited, 2.0);
  // The lower limit shows that the full two seconds were granted; the upper one leaves room for a
  // slow machine but catches a wait that ignores stop_timeout.
  EXPECT_LT(waited, 10.0);
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("VM did not power off when requested."));
  EXPECT_THAT(log, HasSubstr("VM was successfully terminated."));
  EXPECT_TRUE(vm_test::wait_for(vm, 5, [&] { return !process_alive(process); }));
  EXPECT_EQ(state(), "aborted");
}

TEST_F(StandinLifecycle, StartThatFailsAtPowerUp) {
  session.set_faults("powerup-fail text=VERR_VMX_NO_VMX\n");
  vm_test::StderrCapture capture;
  // The code from the error text passes through start_vm and bring_up unchanged, as a negative
  // int.
  EXPECT_EQ(vm.bring_up(false), static_cast<int>(0x80004005u));
  EXPECT_THAT(capture.text(), HasSubstr("VM failed to start."));
  EXPECT_FALSE(vm.was_started);
}

TEST_F(StandinLifecycle, RemovalKeepsOrDeletesMedia) {
  struct Case {
    bool delete_media;
    bool image_left;
  } cases[] = {{false, true}, {true, false}};
  // The first case removes the VM that SetUp made, so the second has to create one of its own.
  for (const Case& c : cases) {
    if (!c.delete_media) {
      ASSERT_EQ(vm.remove_vm(false), 0);
    } else {
      std::string error;
      ASSERT_TRUE(vm_test::create_standin_vm(session, "run 600 cpu=0\n", error)) << error;
      ASSERT_EQ(vm.remove_vm(true), 0);
    }
    EXPECT_EQ(gk_test::path_exists(session.file("vm_image.vdi")), c.image_left) << c.delete_media;
    EXPECT_EQ(vm.check_registered(), ERR_NOT_FOUND) << c.delete_media;
    // The settings file goes in both cases; delete_media decides only about the image.
    EXPECT_FALSE(gk_test::path_exists(session.file("zemlo_job/zemlo_job.vbox")));
  }
}

TEST_F(StandinLifecycle, CpuTimeOfTheVmProcessTree) {
  // The guest uses two seconds of CPU time, however busy the host is; the VM
  // process's own start and its settings polls add a little.
  vm.remove_vm(true);
  // SetUp's VM has a guest that uses no CPU time, so it is replaced by one that first burns two
  // seconds and then idles.
  std::string error;
  ASSERT_TRUE(vm_test::create_standin_vm(session, "burn 2\nrun 600 cpu=0\n", error)) << error;
  ASSERT_EQ(vm.bring_up(false), 0);
  // GuestStep becomes 1 when the guest has left its first step, the burn. The limit of 120 seconds
  // is for a busy host, where two seconds of CPU time can take far longer to collect.
  ASSERT_TRUE(
      vm_test::wait_for(vm, 120, [&] { return session.vm_info(vm_test::kStandinVm)["GuestStep"] == "1"; }));
  const double cpu = vm.read_vm_cpu_time();
  // Two seconds less 0.05, which allows for five ticks lost to rounding; the upper limit leaves
  // 0.6 seconds for the process's own work.
  EXPECT_GE(cpu, 1.95);  // /proc counts in 10 ms ticks
  EXPECT_LT(cpu, 2.6);
  EXPECT_GE(vm.read_vm_cpu_time(), cpu);
  (void)vm.power_off_vm();
}

// Removing a VM while keeping its media (a stale VM, or one left half-built)
// must keep the job's disk even when the VM is saved: VirtualBox then refuses
// to detach the disk, and unregistering with --delete would delete it.
TEST_F(StandinLifecycle, RemovalKeepingMediaKeepsTheDiskOfASavedVm) {
  ASSERT_EQ(vm.bring_up(false), 0);
  ASSERT_EQ(vm.refresh_state(false), 0);
  ASSERT_EQ(vm.save_vm(), 0);
  // The whole test depends on this state, so it stops here if the VM was not really saved.
  ASSERT_EQ(state(), "saved");
  vm.target_vm = vm.machine_name;
  // Success is expected even though the disk could not be detached; what counts is that the image
  // survives and the VM is no longer registered.
  EXPECT_EQ(vm.remove_vm(false), 0);
  EXPECT_TRUE(gk_test::path_exists(session.file("vm_image.vdi")));
  EXPECT_NE(0, vm.check_registered());
}

namespace {

TEST(ResultMeaning, VirtualBoxsCodesForTheDriver) {
  // Only two codes mean something special to the driver. Other VirtualBox errors, a timeout and an
  // unknown -1 all fall into the same remaining class.
  const struct {
    int code;
    RESULT_MEANING meaning;
  } cases[] = {
      {vboxmanage::VBM_SESSION_LOCKED, RESULT_MEANING::busy},
      {vboxmanage::VBM_RPC_SERVER_UNAVAILABLE, RESULT_MEANING::gone},
      {vboxmanage::VBM_OBJECT_NOT_FOUND, RESULT_MEANING::other},
      {vboxmanage::VBM_SERVER_UNREACHABLE, RESULT_MEANING::other},
      {ERR_TIMEOUT, RESULT_MEANING::other},
      {-1, RESULT_MEANING::other},
  };
  vboxmanage::VBOX_VM vm;
  for (const auto& c : cases) {
    EXPECT_EQ(vm.result_meaning(c.code), c.meaning) << c.code;
    // Asked again through the base class, the way a caller that knows only VBOX_BASE would: the
    // answer must be the same, so the derived method has to be the one reached.
    EXPECT_EQ(static_cast<const VBOX_BASE&>(vm).result_meaning(c.code), c.meaning) << c.code;
  }
}

}  // namespace
