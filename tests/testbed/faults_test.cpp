// Fault injection through standin-faults.txt, and the command log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// With times=2, calls 1 and 2 fail and call 3 starts the VM. The state is read after each failure
// to show that a refused start leaves the VM untouched.
TEST(Faults, FailRuleFiresForItsFirstCallsOnly) {
  STANDIN s;
  s.make_vm("vm_a", "run 30\n");
  s.write_faults(
      "# two lock errors, then the start goes through\n"
      "fail command=startvm times=2 code=0x80bb0007 text=\"The machine 'vm_a' is already locked by a session\"\n");
  for (int i = 0; i < 2; ++i) {
    auto r = s.vbm({"startvm", "vm_a", "--type", "headless"});
    EXPECT_EQ(first_code(r.out), 0x80bb0007ul) << r.out;
    EXPECT_TRUE(contains(r.out, "VBoxManage: error: The machine 'vm_a' is already locked by a session"));
    EXPECT_EQ(s.state("vm_a"), "poweroff");
  }
  EXPECT_EQ(s.vbm({"startvm", "vm_a", "--type", "headless"}).exit_status, 0);
  EXPECT_EQ(s.state("vm_a"), "running");
}

// The match text is compared with the arguments as well as the command name. Both calls are
// modifyvm on the same VM and differ only in 64 against 65, so only the first meets the rule.
TEST(Faults, MatchSelectsCommandsByTheirText) {
  STANDIN s;
  s.make_vm("vm_a", "run 1\n");
  s.write_faults("fail match=\"--memory 64\" code=0x80070057\n");
  EXPECT_EQ(first_code(s.vbm({"modifyvm", "vm_a", "--memory", "64"}).out), 0x80070057ul);
  EXPECT_EQ(s.vbm({"modifyvm", "vm_a", "--memory", "65"}).exit_status, 0);
  EXPECT_EQ(s.info("vm_a")["memory"], "65");
}

TEST(Faults, RpcSilentAndDelayRules) {
  STANDIN s;
  s.make_vm("vm_a", "run 1\n");
  s.write_faults(
      "rpc command=showvminfo times=1\nsilent command=list\ndelay command=--version seconds=0.3\n");
  auto rpc = s.vbm({"showvminfo", "vm_a", "--machinereadable"});
  EXPECT_TRUE(contains(rpc.out, "RPC_S_SERVER_UNAVAILABLE")) << rpc.out;
  EXPECT_EQ(first_code(rpc.out), 0x800706baul);
  EXPECT_EQ(s.state("vm_a"), "poweroff");  // the rule fired once
  // A silent command prints nothing yet exits with 0, so its exit status alone does not tell a
  // caller that the answer is absent.
  auto silent = s.vbm({"list", "hostinfo"});
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.exit_status, 0);
  auto before = std::chrono::steady_clock::now();
  auto version = s.vbm({"--version"});
  // Only the lower bound is checked, because a busy host may add any amount of time to the 0.3 s.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 0.3);
  EXPECT_EQ(version.out, "7.0.14r161095\n");
}

// Two ways a command can leave no trace and no error: it reports success
// without doing anything, or it dies by a signal before it prints.
TEST(Faults, SkipAndKilledRulesChangeNothing) {
  struct Case {
    const char* rule;
    // A command killed by a signal is reported the way shells do it, as 128 plus the signal
    // number: 128 + 9 = 137 for SIGKILL.
    int exit_status;
  } cases[] = {{"skip", 0}, {"killed", 128 + SIGKILL}};
  for (const Case& c : cases) {
    STANDIN s;
    s.make_vm("vm_a", "run 30\n");
    s.write_faults(std::string(c.rule) + " match=\"snapshot vm_a take\" times=1\n");
    auto r = s.vbm({"snapshot", "vm_a", "take", "first"});
    // The command is logged before the rule acts, so even a killed one leaves its line. This has
    // to be read before the second take, which would become the new last entry.
    EXPECT_EQ(s.command_log().back(), "VBoxManage -q snapshot vm_a take first") << c.rule;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.rule;
    EXPECT_EQ(r.out + r.err, "") << c.rule;
    EXPECT_EQ(s.info("vm_a")["SnapshotCount"], "0") << c.rule;
    // Fired once: the next take is taken, so the state lock was not kept.
    EXPECT_EQ(s.vbm({"snapshot", "vm_a", "take", "second"}).exit_status, 0) << c.rule;
    EXPECT_EQ(s.info("vm_a")["SnapshotCount"], "1") << c.rule;
  }
}

// A delay with until= holds its commands until the test creates the file (a
// moment another process must reach first), its seconds being the ceiling.
TEST(Faults, DelayUntilHoldsTheCommandUntilItsFileAppears) {
  STANDIN s;
  s.write_faults("delay command=--version seconds=300 until=go\n");
  // The launch::async policy is needed: a deferred call would not run until get(), and the log
  // would stay empty. The lambda uses s by reference, so held must be declared after s; its
  // destructor then waits for the thread while s still exists.
  auto held = std::async(std::launch::async, [&] { return s.vbm({"--version"}); });
  // The log entry is written on receipt, before the delay, so it proves that the command has
  // arrived and the next check does not merely time a slow process start.
  ASSERT_TRUE(wait_until([&] { return !s.command_log().empty(); }, 60));
  // Received and waiting: with a ceiling of 300 s nothing else ends the wait.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(s.vbm({"list", "hostinfo"}).exit_status, 0);  // other commands are not held
  gk_test::write_file(s.home() + "/go", "");
  ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held.get().out, "7.0.14r161095\n");

  // Without the file the ceiling ends the wait.
  s.write_faults("delay command=--version seconds=0.3 until=never\n");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(s.vbm({"--version"}).out, "7.0.14r161095\n");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 0.3);
}

TEST(Faults, HostSwitchesChangeWhatTheQueriesReport) {
  STANDIN s;
  // The same queries run first without rules, so that the missing entries further down can be put
  // down to the switches.
  auto plain_host = s.vbm({"list", "hostinfo"}).out;
  EXPECT_TRUE(contains(plain_host, "Processor count: "));
  EXPECT_FALSE(contains(plain_host, "vboxdrv"));
  EXPECT_TRUE(contains(s.vbm({"list", "extpacks"}).out, "VRDE Module:  VBoxVRDP"));
  EXPECT_TRUE(contains(s.vbm({"list", "bridgedifs"}).out, "Name:            eth0\n"));
  EXPECT_TRUE(contains(s.vbm({"list", "systemproperties"}).out,
                       "Default Guest Additions ISO:     " + s.home() + "/VBoxGuestAdditions.iso\n"));

  s.write_faults(
      "version text=4.3.36_Debianr105129\nvboxdrv-missing\nno-extpack\nno-bridged-interface\nno-guest-additions\n");
  EXPECT_TRUE(contains(s.vbm({"--version"}).out, "4.3.36_Debianr105129\n"));
  EXPECT_TRUE(contains(s.vbm({"list", "hostinfo"}).out, "WARNING: The vboxdrv kernel module is not loaded."));
  EXPECT_TRUE(contains(s.vbm({"list", "extpacks"}).out, "Extension Packs: 0\n"));
  EXPECT_FALSE(contains(s.vbm({"list", "extpacks"}).out, "VBoxVRDP"));
  EXPECT_FALSE(contains(s.vbm({"list", "bridgedifs"}).out, "Name:"));
  EXPECT_TRUE(contains(s.vbm({"list", "systemproperties"}).out, "Default Guest Additions ISO:     \n"));
  // The API version follows from the version rule: 4.3.36 gives 4_3.
  EXPECT_TRUE(contains(s.vbm({"list", "systemproperties"}).out, "API version:                     4_3\n"));
  s.make_vm("vm_a", "run 1\n");
  // With the driver reported missing, queries still answer but a VM cannot start.
  auto start = s.vbm({"startvm", "vm_a"});
  EXPECT_EQ(first_code(start.out), 0x80004005ul);
  EXPECT_TRUE(contains(start.out, "VERR_VM_DRIVER_NOT_INSTALLED")) << start.out;
}

TEST(Faults, OldVersionsWriteGuestLinesWithoutTheDevicePrefix) {
  STANDIN s;
  s.write_faults("version text=4.2.60\n");
  s.make_vm("vm_a", "log ready\nrun 30\n");
  ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
  // This text would also match a line that has the device prefix in front of it, so the absence of
  // VMMDev: is checked separately below.
  ASSERT_TRUE(wait_until([&] { return contains(s.vm_log("vm_a"), " Guest Log: ready\n"); }));
  EXPECT_FALSE(contains(s.vm_log("vm_a"), "VMMDev:"));
  EXPECT_TRUE(contains(s.vm_log("vm_a"), "VirtualBox VM 4.2.60 "));
}

// A vmlog rule without at= writes its text at start, while at=0.3 counts guest seconds, not host
// time. Held at its wait step the guest stays at 0, so the second text cannot appear early,
// however slow the host is.
TEST(Faults, VmLogTextsAppearAtStartOrAtAMomentOfTheGuest) {
  STANDIN s;
  s.write_faults(
      "vmlog text=\"HM: VERR_NO_MEMORY while allocating\"\nvmlog text=EXIT_OUT_OF_MEMORY at=0.3\n");
  // The guest's time stands still until the test has looked at the log.
  s.make_vm("vm_a", "wait go\nrun 30\n");
  ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
  ASSERT_TRUE(wait_until([&] { return contains(s.vm_log("vm_a"), "HM: VERR_NO_MEMORY while allocating"); }));
  EXPECT_FALSE(contains(s.vm_log("vm_a"), "EXIT_OUT_OF_MEMORY"));
  gk_test::write_file(s.slot_file("shared/go"), "");
  ASSERT_TRUE(wait_until([&] { return contains(s.vm_log("vm_a"), "EXIT_OUT_OF_MEMORY"); }));
  EXPECT_GE(s.guest_seconds("vm_a"), 0.3);
}

TEST(Faults, VmLogFillIsInTheLogBeforeStartReturns) {
  STANDIN s;
  s.write_faults("vmlog-fill bytes=300000\n");
  s.make_vm("vm_a", "run 30\n");
  ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
  // The log is read once, without wait_until, because the filler must be complete when startvm
  // returns. The upper bound leaves less than 10000 bytes for the ordinary lines.
  const std::string log = s.vm_log("vm_a");
  EXPECT_GE(log.size(), 300000u);
  EXPECT_LT(log.size(), 310000u);
  const size_t pid_line = log.find("Process ID: ");
  const size_t filler = log.find(" Filler: ");
  ASSERT_NE(pid_line, std::string::npos);
  ASSERT_NE(filler, std::string::npos);
  EXPECT_LT(pid_line, filler);
  // Together with the check above this fixes the order: process ID, then the whole filler, then
  // the change to Running. A reader that looks only at the end of a long log therefore misses the
  // process ID.
  EXPECT_GT(log.find("Console: Machine state changed to 'Running'"), log.rfind(" Filler: "));
}

TEST(Faults, PowerUpFailureLeavesTheStatusInTheLog) {
  // The status text is passed through as given and does not decide the outcome: VINF_SUCCESS fails
  // the start just like the two error names.
  for (const char* status : {"VERR_VMX_NO_VMX", "VERR_SVM_DISABLED", "VINF_SUCCESS"}) {
    STANDIN s;
    s.write_faults(std::string("powerup-fail text=") + status + "\n");
    s.make_vm("vm_a", "run 1\n");
    auto r = s.vbm({"startvm", "vm_a", "--type", "headless"});
    EXPECT_EQ(first_code(r.out), 0x80004005ul) << r.out;
    EXPECT_TRUE(contains(r.out, status));
    EXPECT_EQ(s.state("vm_a"), "poweroff");
    std::string log = s.vm_log("vm_a");
    // The failed start still leaves a log with a process ID in it or beside it, so a caller cannot
    // take a known pid as proof that the VM runs.
    EXPECT_GT(s.vm_pid("vm_a"), 0);
    EXPECT_TRUE(contains(log, std::string("Power up failed (vrc=") + status + ", rc=E_FAIL (0X80004005))"))
        << log;
  }
}

TEST(Faults, StuckTransitionsKeepTheVmThereUntilItsProcessIsKilled) {
  for (const char* stuck : {"saving", "stopping"}) {
    STANDIN s;
    s.make_vm("vm_a", "run 30\n");
    ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
    s.write_faults(std::string("stuck-") + stuck + "\n");
    // The pid is taken while the VM is still running normally, so the later checks concern the
    // process that was there before the transition.
    long pid = s.vm_pid("vm_a");
    s.vbm({"controlvm", "vm_a", std::string(stuck) == "saving" ? "savestate" : "poweroff"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The rule's suffix is also the state name: stuck-saving leaves the VM in "saving". The pause
    // before this gives a normal transition time to finish, so an early look does not pass by
    // chance.
    EXPECT_EQ(s.state("vm_a"), stuck);
    EXPECT_TRUE(process_running(pid));
    kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return s.state("vm_a") == "aborted"; })) << s.state("vm_a");
  }
}

TEST(Teardown, KillVmsEndsPausedAndStuckVmProcesses) {
  STANDIN s;
  s.make_vm("vm_a", "run 30\n");
  s.make_vm("vm_b", "run 30\n");
  ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
  ASSERT_EQ(s.vbm({"startvm", "vm_b"}).exit_status, 0);
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "pause"}).exit_status, 0);
  s.write_faults("stuck-saving\n");
  s.vbm({"controlvm", "vm_b", "savestate"});
  long a = s.vm_pid("vm_a"), b = s.vm_pid("vm_b");
  // One command ends both VMs, the paused one and the one stuck in saving. It returns only when
  // their processes are gone, which is why the checks below do not wait.
  auto r = s.vbm({"standin-killvms"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_FALSE(process_running(a));
  EXPECT_FALSE(process_running(b));
  EXPECT_EQ(s.state("vm_a"), "aborted");
  EXPECT_EQ(s.state("vm_b"), "aborted");
}

// A VM process that dies behind VirtualBox's back (killed, out of memory)
// is found aborted by the next command that looks, and the change is logged
// like any other: in VBoxSVC.log and in the VM's own log.
TEST(Faults, VmProcessKilledFromOutsideIsFoundAbortedAndLogged) {
  STANDIN s;
  s.make_vm("vm_a", "run 30\n");
  ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
  const long pid = s.vm_pid("vm_a");
  // This must stop the test before kill(), since a pid of 0 would signal the test's own process
  // group and a negative one other groups.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  // SIGKILL takes effect asynchronously. The next command must not look while the process still
  // exists, or it would find the VM running.
  ASSERT_TRUE(wait_until([&] { return !process_running(pid); }));
  EXPECT_TRUE(contains(s.vbm({"list", "vms"}).out, "\"vm_a\""));
  EXPECT_EQ(s.state("vm_a"), "aborted");
  EXPECT_TRUE(
      contains(gk_test::read_file(s.home() + "/VBoxSVC.log"), "state changed from 'Running' to 'Aborted'"));
  EXPECT_TRUE(contains(s.vm_log("vm_a"), "Console: Machine state changed to 'Aborted'")) << s.vm_log("vm_a");
}

// Pause and resume write their state line into VBox.log, unless the log is
// made to lag behind: the state changes all the same.
TEST(Faults, QuietPauseChangesTheStateWithoutItsLogLine) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "vmlog-quiet-pause" : "plain");
    STANDIN s;
    if (quiet) s.write_faults("vmlog-quiet-pause\n");
    s.make_vm("vm_a", "run 30\n");
    ASSERT_EQ(s.vbm({"startvm", "vm_a"}).exit_status, 0);
    const std::string paused = "Console: Machine state changed to 'Paused'";
    const std::string running = "Console: Machine state changed to 'Running'";
    // Starting writes Running lines of its own, so resume is measured against this count: one more
    // line normally, none with the quiet rule.
    const int runs_at_start = gk_test::occurrences(s.vm_log("vm_a"), running);
    ASSERT_EQ(s.vbm({"controlvm", "vm_a", "pause"}).exit_status, 0);
    EXPECT_EQ(s.state("vm_a"), "paused");
    EXPECT_EQ(gk_test::occurrences(s.vm_log("vm_a"), paused), quiet ? 0 : 1) << s.vm_log("vm_a");
    ASSERT_EQ(s.vbm({"controlvm", "vm_a", "resume"}).exit_status, 0);
    EXPECT_EQ(s.state("vm_a"), "running");
    EXPECT_EQ(gk_test::occurrences(s.vm_log("vm_a"), running), runs_at_start + (quiet ? 0 : 1))
        << s.vm_log("vm_a");
  }
}

// A bad line is an error for commands it does not even name, here --version. The list covers bad
// numbers, a missing or negative byte count, until= outside a delay rule, and until= names that
// contain a path.
TEST(Faults, MalformedFaultFileFailsEveryCommand) {
  STANDIN s;
  // The last ones hold for the whole home: a selector they would ignore is
  // refused rather than taken silently.
  for (const char* rule :
       {"fail code=nothex", "powerup-fail text=VERR_VMX_NO_VMX times=1", "version text=4.3.0 command=list",
        "vmlog text=x match=startvm", "vmlog-fill", "vmlog-fill bytes=-5", "vmlog-fill bytes=10 times=1",
        "fail until=go", "delay seconds=1 until=../go", "delay seconds=1 until=a/b"}) {
    s.write_faults(std::string("# fine\n") + rule + "\n");
    auto r = s.vbm({"--version"});
    EXPECT_EQ(first_code(r.out), 0x80070057ul) << rule;
    EXPECT_TRUE(contains(r.out, "standin-faults.txt line 2")) << r.out;
  }
}

// The log holds the arguments after the shell has parsed them, quoted anew where needed. The base
// folder loses its quotes, assuming a path without spaces, the empty UUID keeps them, and trailing
// blanks vanish.
TEST(CommandLog, RecordsEachCommandInOrderAsTheProgramReceivedIt) {
  STANDIN s;
  s.shell("createvm --name \"job 1\" --basefolder \"" + s.slot() + "\" --register");
  s.shell("modifyvm \"job 1\" --description \"say \\\"hi\\\" for \\$5\" ");
  s.shell("storageattach \"job 1\" --storagectl \"Hard Disk Controller\" --setuuid \"\" ");
  s.vbm({"showvminfo", "job 1", "--machinereadable"});
  std::vector<std::string> expected = {
      "VBoxManage -q createvm --name \"job 1\" --basefolder " + s.slot() + " --register",
      "VBoxManage -q modifyvm \"job 1\" --description \"say \\\"hi\\\" for \\$5\"",
      "VBoxManage -q storageattach \"job 1\" --storagectl \"Hard Disk Controller\" --setuuid \"\"",
      "VBoxManage -q showvminfo \"job 1\" --machinereadable"};
  EXPECT_EQ(s.command_log(), expected);
  // The shell turns the argument into say "hi" for $5. The machine-readable output escapes the
  // quotes again but not the dollar sign, unlike the command log, which escapes both.
  EXPECT_EQ(s.info("job 1")["description"], "say \\\"hi\\\" for $5");
}

}  // namespace
}  // namespace standin_test
