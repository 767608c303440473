// Two jobs' VMs side by side in one VirtualBox home, driven at the same time
// by separate VBoxManage processes: every change lands and neither VM's
// state leaks into the other.
#include <gtest/gtest.h>
#include <dirent.h>

#include <thread>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

std::vector<std::string> leftover_temp_files(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).find(".tmp.") != std::string::npos) found.push_back(entry->d_name);
  }
  closedir(dir);
  return found;
}

// One job's traffic: create and configure its VM, start it, then many
// changes, queries, pauses and snapshots in a row.
void drive_job(const STANDIN& s, const std::string& vm, int base_port, int rounds) {
  std::string slot = s.slot_file(vm);
  gk_test::make_dirs(slot + "/shared");
  gk_test::write_file(slot + "/disk.vdi", "#guest-scenario\nrun 60 cpu=0.2\n");
  s.vbm({"createvm", "--name", vm, "--basefolder", slot, "--register"});
  s.vbm({"modifyvm", vm, "--boot1", "disk"});
  s.vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"});
  s.vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
         "--type", "hdd", "--setuuid", "", "--medium", slot + "/disk.vdi"});
  s.vbm({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"});
  s.vbm({"startvm", vm, "--type", "headless"});
  for (int i = 0; i < rounds; ++i) {
    s.vbm({"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1," + std::to_string(base_port + i) + ",,80"});
    s.vbm({"controlvm", vm, "pause"});
    s.vbm({"snapshot", vm, "take", "zemlo_" + std::to_string(i)});
    s.vbm({"controlvm", vm, "resume"});
    s.vbm({"bandwidthctl", vm, "set", vm + "_net", "--limit", std::to_string(100 + i) + "K"});
    s.vbm({"showvminfo", vm, "--machinereadable"});
  }
}

TEST(Concurrency, TwoJobsInOneHomeKeepConsistentState) {
  STANDIN s;
  const int rounds = 12;
  std::thread first(drive_job, std::cref(s), "job_1", 20000, rounds);
  std::thread second(drive_job, std::cref(s), "job_2", 30000, rounds);
  first.join();
  second.join();

  std::string listed = s.vbm({"list", "vms"}).out;
  for (const char* vm : {"job_1", "job_2"}) {
    EXPECT_NE(listed.find(std::string("\"") + vm + "\" {"), std::string::npos) << listed;
    auto info = s.info(vm);
    EXPECT_EQ(info["VMState"], "running") << vm;
    EXPECT_EQ(info["SnapshotCount"], std::to_string(rounds)) << vm;
    EXPECT_EQ(info["BandwidthGroup1"],
              std::string(vm) + "_net,network," + std::to_string(100 + rounds - 1) + "K");
    int base = std::string(vm) == "job_1" ? 20000 : 30000;
    for (int i = 0; i < rounds; ++i) {
      EXPECT_EQ(info["Forwarding(" + std::to_string(i) + ")"],
                "tcp_" + std::to_string(base + i) + "_80,tcp,127.0.0.1," + std::to_string(base + i) + ",,80");
    }
    // Each disk is registered once and used by its own VM only.
    std::string disk = s.vbm({"showhdinfo", s.slot_file(std::string(vm) + "/disk.vdi")}).out;
    EXPECT_NE(disk.find(std::string("In use by VMs:  ") + vm + " (UUID: " + info["UUID"] + ")"),
              std::string::npos)
        << disk;
    EXPECT_EQ(s.vbm({"controlvm", vm, "poweroff"}).exit_status, 0);
  }
  EXPECT_EQ(s.vbm({"list", "runningvms"}).out, "");
  EXPECT_TRUE(leftover_temp_files(s.home()).empty());
  // Every command reached the log whole, one line each, in each job's order.
  for (const char* vm : {"job_1", "job_2"}) {
    int next = 0;
    for (const auto& line : s.command_log()) {
      EXPECT_EQ(line.rfind("VBoxManage -q ", 0), 0u) << line;
      if (line == "VBoxManage -q snapshot " + std::string(vm) + " take zemlo_" + std::to_string(next)) ++next;
    }
    EXPECT_EQ(next, rounds) << vm;
  }
}

}  // namespace
}  // namespace standin_test
