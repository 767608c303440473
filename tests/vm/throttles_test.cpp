#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vm/standin_vm_helpers.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vm_test::FakeVbmEnv;

// The full banner is passed to the controller, which has to find the version in it. The two
// versions lie on either side of the point where the bandwidth command changes its form.
const char kNewVersion[] = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
const char kOldVersion[] = "VirtualBox VboxManage Interface (Version: 4.2.0)";

class ThrottleTest : public ::testing::Test {
 protected:
  ThrottleTest() {
    vm.target_vm = "zemlo_job";
    vm.vbm_env = &env;
    // The version decides which bandwidth command is built, so the fixture sets one for its tests
    // to start from.
    vm.set_vbox_version(kNewVersion);
  }
  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  vboxmanage::VBOX_VM vm;
};

TEST_F(ThrottleTest, CpuCap) {
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.apply_cpu_cap(42), 0);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q controlvm \"zemlo_job\" cpuexecutioncap 42 "));
  EXPECT_THAT(capture.text(), HasSubstr("Setting CPU throttle for VM. (42%)"));
}

// The newer version limits a bandwidth group named after the VM, the older one sets the speed of
// the network card. A cap of 0 means no limit: it is sent as 1024G to the group but as a plain 0
// to the card, and is logged as 1024GB either way.
TEST_F(ThrottleTest, BandwidthCapByVersionAndValue) {
  struct Case {
    const char* version;
    int kilobytes;
    const char* command;
    const char* log_line;
  } cases[] = {
      {kNewVersion, 250, "bandwidthctl \"zemlo_job\" set \"zemlo_job_net\" --limit 250K ",
       "Setting network throttle for VM. (250KB)"},
      {kNewVersion, 0, "bandwidthctl \"zemlo_job\" set \"zemlo_job_net\" --limit 1024G ",
       "Setting network throttle for VM. (1024GB)"},
      {kOldVersion, 250, "modifyvm \"zemlo_job\" --nicspeed1 250 ", "(250KB)"},
      {kOldVersion, 0, "modifyvm \"zemlo_job\" --nicspeed1 0 ", "(1024GB)"},
  };
  for (const Case& c : cases) {
    FakeVbmEnv case_env;
    vm.vbm_env = &case_env;
    vm.set_vbox_version(c.version);
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.apply_bandwidth_cap(c.kilobytes), 0);
    EXPECT_THAT(case_env.commands, ElementsAre(std::string("VBoxManage -q ") + c.command));
    EXPECT_THAT(capture.text(), HasSubstr(c.log_line));
  }
}

// The flag records what was asked for: false cuts the cable and sets is_network_cut, true clears
// it.
TEST_F(ThrottleTest, CableSetsFlagWhateverTheOutcome) {
  EXPECT_EQ(vm.switch_network_cable(false), 0);
  EXPECT_TRUE(vm.is_network_cut);
  EXPECT_EQ(vm.switch_network_cable(true), 0);
  EXPECT_FALSE(vm.is_network_cut);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q modifyvm \"zemlo_job\" --cableconnected1 off ",
                                        "VBoxManage -q modifyvm \"zemlo_job\" --cableconnected1 on "));

  // The flag is false at this point, so finding it true after the failed command shows that it is
  // set regardless of the result.
  FakeVbmEnv failing;
  failing.on("modifyvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  vm.vbm_env = &failing;
  EXPECT_EQ(vm.switch_network_cable(false), static_cast<int>(0x80004005u));
  EXPECT_TRUE(vm.is_network_cut);
}

// One pattern covers all of the VM's network devices, and their counters are added: 1000 + 2500 =
// 3500. Statistics without a counter are a valid answer of 0.
TEST_F(ThrottleTest, CountersSummedOverDevices) {
  env.on("ReceiveBytes",
         "<Statistics>\n"
         "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
         "<Counter c=\"2500\" unit=\"bytes\" name=\"/Devices/pcnet#1/ReceiveBytes\"/>\n"
         "</Statistics>\n");
  env.on("TransmitBytes", "<Statistics>\n</Statistics>\n");
  // Starting at -1 shows that the 0 expected for sent is written by the call and is not left over.
  double received = -1, sent = -1;
  EXPECT_EQ(vm.read_bytes_received(received), 0);
  EXPECT_EQ(vm.read_bytes_sent(sent), 0);
  EXPECT_EQ(received, 3500);
  EXPECT_EQ(sent, 0);
  EXPECT_THAT(env.commands, ElementsAre("VBoxManage -q debugvm \"zemlo_job\" statistics --pattern "
                                        "\"/Devices/*/ReceiveBytes\" ",
                                        "VBoxManage -q debugvm \"zemlo_job\" statistics --pattern "
                                        "\"/Devices/*/TransmitBytes\" "));
}

// On failure the caller's total keeps its old value, 77, so the result must be checked before the
// total is used. The code is found even without the usual Details line.
TEST_F(ThrottleTest, FailedCounterReadLeavesTotal) {
  env.on("debugvm", "VBoxManage: error: Machine 'zemlo_job' is not currently running (0x80bb0007)\n");
  double bytes = 77;
  EXPECT_EQ(vm.read_bytes_sent(bytes), vboxmanage::VBM_SESSION_LOCKED);
  EXPECT_EQ(bytes, 77);
}

}  // namespace

// Over the VBoxManage stand-in.
class StandinThrottles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The guest receives 1000 bytes and sends 250, the numbers that the counters must show below.
    ASSERT_TRUE(vm_test::create_standin_vm(session, "network 1000 250\nrun 600 cpu=0\n", error)) << error;
    vm_test::point_controller_at_standin(vm);
    ASSERT_EQ(vm.bring_up(false), 0);
  }
  void TearDown() override { (void)vm.power_off_vm(); }
  std::string info(const char* key) { return session.vm_info(vm_test::kStandinVm)[key]; }

  vm_test::StandinSession session;
  vboxmanage::VBOX_VM vm;
};

TEST_F(StandinThrottles, CapsCableAndCounters) {
  double received = 0, sent = 0;
  // The guest's traffic may come a little after bring-up, so the counter is polled. The total is
  // compared only once a read has succeeded.
  EXPECT_TRUE(
      vm_test::wait_for(vm, 5, [&] { return vm.read_bytes_received(received) == 0 && received > 0; }));
  EXPECT_EQ(received, 1000);
  EXPECT_EQ(vm.read_bytes_sent(sent), 0);
  EXPECT_EQ(sent, 250);

  EXPECT_EQ(vm.apply_cpu_cap(40), 0);
  // Read through the session, so this checks the setting that the VM holds and not the
  // controller's memory of it.
  EXPECT_EQ(info("cpuexecutioncap"), "40");
  EXPECT_EQ(vm.apply_bandwidth_cap(300), 0);
  EXPECT_THAT(info("BandwidthGroup1"), HasSubstr("300"));

  EXPECT_EQ(vm.switch_network_cable(false), 0);
  EXPECT_TRUE(vm.is_network_cut);
  EXPECT_EQ(info("cableconnected1"), "off");
  EXPECT_EQ(vm.switch_network_cable(true), 0);
  EXPECT_EQ(info("cableconnected1"), "on");
}
