// The VM process and its guest: start, pause, save and restart, snapshots,
// and the scenario steps, observed through the stand-in's own outputs, the
// shared folder and /proc.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

using gk_test::path_exists;
using gk_test::read_file;
using gk_test::remove_tree;
using gk_test::write_file;

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void start(const STANDIN& s, const std::string& vm) {
  auto r = s.vbm({"startvm", vm, "--type", "headless"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  ASSERT_NE(r.out.find("VM \"" + vm + "\" has been successfully started."), std::string::npos);
}

TEST(Lifecycle, StartLeavesAVmProcessThatWritesATimeStampedLog) {
  STANDIN s;
  s.make_vm("vm_a", "log hello from the guest\nrun 30 cpu=0\n");
  start(s, "vm_a");
  EXPECT_EQ(s.state("vm_a"), "running");
  long pid = s.vm_pid("vm_a");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_running(pid));  // outlived the startvm command
  std::string log = s.vm_log("vm_a");
  EXPECT_TRUE(wait_until([&] {
    return s.vm_log("vm_a").find("Guest Log: hello from the guest") != std::string::npos;
  })) << log;
  std::istringstream lines(s.vm_log("vm_a"));
  std::string line;
  const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} .*");
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, stamp)) << line;

  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "poweroff"}).exit_status, 0);
  EXPECT_FALSE(process_running(pid));
  EXPECT_EQ(s.state("vm_a"), "poweroff");
  // Each start begins a new log and keeps the last one.
  start(s, "vm_a");
  EXPECT_NE(s.vm_pid("vm_a"), pid);
  EXPECT_NE(read_file(s.slot_file("vm_a/Logs/VBox.log.1")).find("Process ID: " + std::to_string(pid)),
            std::string::npos);
}

TEST(Lifecycle, PauseStopsTheGuestAndItsCpuUseUntilResume) {
  STANDIN s;
  s.make_vm("vm_a", "run 30 cpu=1\n");
  start(s, "vm_a");
  long pid = s.vm_pid("vm_a");
  ASSERT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > 0.1; }));
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "pause"}).exit_status, 0);
  EXPECT_EQ(s.state("vm_a"), "paused");
  pause_for(0.15);  // the progress file may lag the pause by one write
  double seconds = s.guest_seconds("vm_a");
  double cpu = process_cpu_seconds(pid);
  pause_for(0.4);
  EXPECT_EQ(s.guest_seconds("vm_a"), seconds);
  EXPECT_EQ(process_cpu_seconds(pid), cpu);
  EXPECT_EQ(first_code(s.vbm({"controlvm", "vm_a", "pause"}).out), 0x80bb0007ul);

  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "resume"}).exit_status, 0);
  EXPECT_EQ(s.state("vm_a"), "running");
  EXPECT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > seconds + 0.2; }));
  EXPECT_GT(process_cpu_seconds(pid), cpu);
}

TEST(Lifecycle, SavedVmContinuesWherePowerOffStartsOver) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.1\nappend boot.txt booted\nrun 30\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > 0.3; }));
  long pid = s.vm_pid("vm_a");
  auto r = s.vbm({"controlvm", "vm_a", "savestate"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(s.state("vm_a"), "saved");
  EXPECT_FALSE(process_running(pid));
  double saved = s.guest_seconds("vm_a");
  EXPECT_GT(saved, 0.3);

  start(s, "vm_a");
  EXPECT_GE(s.guest_seconds("vm_a"), saved);
  EXPECT_NE(s.vm_log("vm_a").find("'Restoring'"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > saved + 0.2; }));
  EXPECT_EQ(read_file(s.slot_file("shared/boot.txt")), "booted\n");  // not run again

  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "poweroff"}).exit_status, 0);
  EXPECT_EQ(s.guest_seconds("vm_a"), 0);
  start(s, "vm_a");
  EXPECT_TRUE(wait_until([&] { return read_file(s.slot_file("shared/boot.txt")) == "booted\nbooted\n"; }));
}

// The guest is held at `wait` steps, so where it stands never depends on how
// fast the host is: the snapshot is taken at the first hold, the guest goes
// on to the second, and after the restore it is back at the first, booted
// once.
TEST(Snapshots, RestoringTheCurrentSnapshotRewindsTheGuest) {
  STANDIN s;
  s.make_vm("vm_a", "append boot.txt booted\nrun 0.2\nwait first\nrun 0.3\nwait second\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return s.info("vm_a")["GuestStep"] == "2"; }));
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "pause"}).exit_status, 0);
  double at_snapshot = s.guest_seconds("vm_a");
  EXPECT_NEAR(at_snapshot, 0.2, 0.001);
  auto taken = s.vbm({"snapshot", "vm_a", "take", "zemlo_60"});
  ASSERT_EQ(taken.exit_status, 0) << taken.out;
  EXPECT_NE(taken.out.find("Snapshot taken. UUID: "), std::string::npos);
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "resume"}).exit_status, 0);
  write_file(s.slot_file("shared/first"), "");
  ASSERT_TRUE(wait_until([&] { return s.info("vm_a")["GuestStep"] == "4"; }));
  EXPECT_NEAR(s.guest_seconds("vm_a"), 0.5, 0.001);
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "poweroff"}).exit_status, 0);

  auto restored = s.vbm({"snapshot", "vm_a", "restorecurrent"});
  ASSERT_EQ(restored.exit_status, 0) << restored.out;
  EXPECT_EQ(s.state("vm_a"), "saved");
  EXPECT_NEAR(s.guest_seconds("vm_a"), at_snapshot, 0.001);
  // Files in the shared folder are not rolled back: take the release away so
  // that the restored guest stands at its first hold again.
  remove_tree(s.slot_file("shared/first"));
  start(s, "vm_a");
  EXPECT_EQ(s.info("vm_a")["GuestStep"], "2");
  EXPECT_NEAR(s.guest_seconds("vm_a"), at_snapshot, 0.001);
  EXPECT_EQ(read_file(s.slot_file("shared/boot.txt")), "booted\n");
}

std::vector<std::string> snapshot_lines(const STANDIN& s, const std::string& vm) {
  std::vector<std::string> lines;
  std::istringstream text(s.vbm({"snapshot", vm, "list"}).out);
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

std::string uuid_of(const std::string& line) {
  size_t at = line.find("(UUID: ");
  return line.substr(at + 7, line.find(')', at) - at - 7);
}

TEST(Snapshots, ListMarksTheCurrentOneAndDeletionPrunesTheTree) {
  STANDIN s;
  s.make_vm("vm_a", "run 1\n");
  EXPECT_EQ(snapshot_lines(s, "vm_a"), std::vector<std::string>{"This machine does not have any snapshots"});
  for (const char* name : {"zemlo_1", "zemlo_2", "zemlo_3"}) {
    ASSERT_EQ(s.vbm({"snapshot", "vm_a", "take", name}).exit_status, 0);
  }
  auto lines = snapshot_lines(s, "vm_a");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("   Name: zemlo_1 (UUID: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("      Name: zemlo_2 (UUID: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("         Name: zemlo_3 (UUID: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 2), " *");
  EXPECT_EQ(lines[0].find('*'), std::string::npos);
  const std::string listed = s.vbm({"snapshot", "vm_a", "list", "--machinereadable"}).out;
  EXPECT_NE(listed.find("SnapshotName-1-1=\"zemlo_3\"\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("CurrentSnapshotNode=\"SnapshotName-1-1\"\n"), std::string::npos) << listed;
  auto info = s.info("vm_a");
  EXPECT_EQ(info["SnapshotName"], "zemlo_1");
  EXPECT_EQ(info["SnapshotName-1-1"], "zemlo_3");
  EXPECT_EQ(info["CurrentSnapshotNode"], "SnapshotName-1-1");

  // Newest first, the current one kept, as a checkpoint's pruning does.
  for (int i = 1; i >= 0; --i)
    ASSERT_EQ(s.vbm({"snapshot", "vm_a", "delete", uuid_of(lines[i])}).exit_status, 0);
  auto left = snapshot_lines(s, "vm_a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "   Name: zemlo_3 (UUID: " + uuid_of(lines[2]) + ") *");
  EXPECT_EQ(s.info("vm_a")["CurrentSnapshotName"], "zemlo_3");
  ASSERT_EQ(s.vbm({"snapshot", "vm_a", "delete", "zemlo_3"}).exit_status, 0);
  EXPECT_EQ(snapshot_lines(s, "vm_a"), std::vector<std::string>{"This machine does not have any snapshots"});
  EXPECT_EQ(first_code(s.vbm({"snapshot", "vm_a", "restorecurrent"}).out), 0x80bb0001ul);
}

// Checkpoints as a running job takes them: pause, take, resume, then delete
// every snapshot but the current one, newest first; a later run restores
// the last checkpoint.
TEST(Snapshots, CheckpointCycleKeepsOnlyTheLatestAndRestartsFromIt) {
  STANDIN s;
  s.make_vm("vm_a", "run 30\n");
  start(s, "vm_a");
  double last = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > last + 0.2; }));
    ASSERT_EQ(s.vbm({"controlvm", "vm_a", "pause"}).exit_status, 0);
    pause_for(0.15);
    last = s.guest_seconds("vm_a");
    ASSERT_EQ(s.vbm({"snapshot", "vm_a", "take", "zemlo_" + std::to_string(i)}).exit_status, 0);
    ASSERT_EQ(s.vbm({"controlvm", "vm_a", "resume"}).exit_status, 0);
    auto lines = snapshot_lines(s, "vm_a");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find('*') != std::string::npos) continue;
      ASSERT_EQ(s.vbm({"snapshot", "vm_a", "delete", uuid_of(*it)}).exit_status, 0);
    }
    auto left = snapshot_lines(s, "vm_a");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("   Name: zemlo_" + std::to_string(i) + " (UUID: ", 0), 0u) << left[0];
  }
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "poweroff"}).exit_status, 0);
  ASSERT_EQ(s.vbm({"snapshot", "vm_a", "restorecurrent"}).exit_status, 0);
  EXPECT_NEAR(s.guest_seconds("vm_a"), last, 0.001);
  start(s, "vm_a");
  EXPECT_GE(s.guest_seconds("vm_a"), last);
}

struct ENDING {
  const char* step;
  const char* state;
  bool process_stays;
};

TEST(Scenario, EndingStepsLeaveTheirStates) {
  const ENDING cases[] = {{"crash", "aborted", false},
                          {"poweroff", "poweroff", false},
                          {"guru", "gurumeditation", true},
                          {"frobnicate", "gurumeditation", true}};  // a parse error
  for (const auto& c : cases) {
    STANDIN s;
    s.make_vm("vm_a", std::string("run 0.05\n") + c.step + "\n");
    start(s, "vm_a");
    long pid = s.vm_pid("vm_a");
    EXPECT_TRUE(wait_until([&] { return s.state("vm_a") == c.state; })) << c.step << " " << s.state("vm_a");
    // The state is stored before the process exits, and its exit can take a
    // while (a sanitizer's leak check runs then), so an ending process is
    // awaited rather than expected gone at once.
    if (!c.process_stays) {
      EXPECT_TRUE(wait_until([&] { return !process_running(pid); })) << c.step;
    } else {
      EXPECT_TRUE(process_running(pid)) << c.step;
      ASSERT_EQ(s.vbm({"controlvm", "vm_a", "poweroff"}).exit_status, 0);
      EXPECT_EQ(s.state("vm_a"), "poweroff");
    }
  }
  STANDIN s;
  s.make_vm("vm_a", "run 0.05\nfrobnicate\n");
  start(s, "vm_a");
  EXPECT_TRUE(wait_until([&] {
    return s.vm_log("vm_a").find("scenario line 3: unknown step 'frobnicate'") != std::string::npos;
  }));
}

TEST(Scenario, HangStopsProgressWithoutEndingTheVm) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.1\nhang\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return s.info("vm_a")["GuestStep"] == "1"; }));
  pause_for(0.3);
  EXPECT_NEAR(s.guest_seconds("vm_a"), 0.1, 0.001);
  EXPECT_EQ(s.state("vm_a"), "running");
}

// A guest held at `wait` makes no progress until the file appears, however
// long that takes, and then goes on with its next steps.
TEST(Scenario, WaitHoldsTheGuestUntilItsFileAppears) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.1\nwait go\nlog released\nrun 0.1\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return s.info("vm_a")["GuestStep"] == "1"; }));
  pause_for(0.5);
  EXPECT_EQ(s.info("vm_a")["GuestStep"], "1");
  EXPECT_NEAR(s.guest_seconds("vm_a"), 0.1, 0.001);
  EXPECT_EQ(s.vm_log("vm_a").find("released"), std::string::npos);
  write_file(s.slot_file("shared/go"), "");
  EXPECT_TRUE(wait_until([&] { return s.vm_log("vm_a").find("Guest Log: released") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return s.guest_seconds("vm_a") > 0.19; }));
}

TEST(Scenario, FileStepsWriteIntoTheSharedFolder) {
  STANDIN s;
  s.make_vm("vm_a",
            "timescale 0.01\nfraction fraction_done 0.25\nrun 5\nfraction fraction_done 0.5\n"
            "append trickle.txt line\\none\nwrite upload.dat payload\n"
            "temporary-exit temp_exit 3600\ncomplete finished 0 All done\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return path_exists(s.slot_file("shared/finished")); }));
  EXPECT_EQ(read_file(s.slot_file("shared/fraction_done")), "0.25\n0.5\n");
  EXPECT_EQ(read_file(s.slot_file("shared/trickle.txt")), "line\none\n");
  EXPECT_EQ(read_file(s.slot_file("shared/upload.dat")), "payload");
  EXPECT_EQ(read_file(s.slot_file("shared/temp_exit")), "3600\n0\n");
  EXPECT_EQ(read_file(s.slot_file("shared/finished")), "0\n1\nAll done\n");
}

double counter(const STANDIN& s, const std::string& pattern) {
  std::string out = s.shell("debugvm \"vm_a\" statistics --pattern \"" + pattern + "\" ").out;
  double total = 0;
  for (size_t at = out.find("c=\""); at != std::string::npos; at = out.find("c=\"", at + 3)) {
    total += atof(out.c_str() + at + 3);
  }
  return total;
}

TEST(Scenario, NetworkBytesCountOnlyWhileTheCableIsConnected) {
  STANDIN s;
  s.make_vm("vm_a", "network 1000 500\nwait unplugged\nnetwork 10 20\nrun 30\n");
  start(s, "vm_a");
  ASSERT_TRUE(wait_until([&] { return counter(s, "/Devices/*/ReceiveBytes") == 1000; }));
  ASSERT_EQ(s.vbm({"modifyvm", "vm_a", "--cableconnected1", "off"}).exit_status, 0);
  // The guest sends more only once the VM process has seen the cable go.
  ASSERT_TRUE(wait_until([&] {
    return s.vm_log("vm_a").find("Console: network cable disconnected") != std::string::npos;
  })) << s.vm_log("vm_a");
  write_file(s.slot_file("shared/unplugged"), "");
  ASSERT_TRUE(wait_until([&] { return s.info("vm_a")["GuestStep"] == "3"; }));
  EXPECT_EQ(counter(s, "/Devices/*/ReceiveBytes"), 1000);
  EXPECT_EQ(counter(s, "/Devices/*/TransmitBytes"), 500);
}

TEST(Scenario, CpuExecutionCapThrottlesTheVmProcess) {
  STANDIN s;
  s.make_vm("vm_a", "run 30 cpu=1\n");
  start(s, "vm_a");
  long pid = s.vm_pid("vm_a");
  auto cpu_over = [&](double seconds) {
    double before = process_cpu_seconds(pid);
    pause_for(seconds);
    return process_cpu_seconds(pid) - before;
  };
  double uncapped = cpu_over(0.5);
  EXPECT_GT(uncapped, 0.05);  // real CPU use, even on a busy host
  // A cap far below any share a busy host leaves the guest.
  ASSERT_EQ(s.vbm({"controlvm", "vm_a", "cpuexecutioncap", "2"}).exit_status, 0);
  EXPECT_EQ(s.info("vm_a")["cpuexecutioncap"], "2");
  pause_for(0.3);  // the VM process reads its settings four times a second
  EXPECT_LT(cpu_over(0.5), uncapped * 0.5);
}

}  // namespace
}  // namespace standin_test
