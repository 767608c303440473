// The VBoxManage stand-in's QEMU VMs, command by command, on a disk whose
// boot sector greets on the serial port: the VM process, its log, the
// machine protocol, and every way QEMU can end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/base.h"
#include "qemu/command_line.h"
#include "qemu/monitor.h"
#include "qemu/process.h"
#include "qemu/qmp_client.h"
#include "tests/qemu/qemu_guest_helpers.h"
#include "tests/testbed/standin_helpers.h"

namespace {

using standin_test::STANDIN;
using standin_test::wait_until;

const char kGreeting[] = "hello from the boot sector";

// A VM made as guestkeeper makes it, its disk a boot sector.
void make_qemu_vm(const STANDIN& s, const std::string& vm) {
  s.make_vm(vm, "");
  gk_test::write_boot_sector_disk(s.slot_file(vm + ".vdi"), kGreeting);
}

bool is_qemu_process(long pid) {
  std::string cmdline = gk_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find("qemu-system-x86_64") != std::string::npos;
}

std::string qmp_socket(const STANDIN& s, const std::string& vm) { return s.slot_file(vm + "/QEMU/qmp.sock"); }

// QEMU's own run state ("running", "paused", ...) through its monitor.
std::string qemu_status(const STANDIN& s, const std::string& vm) {
  qemu::QMP_CLIENT client;
  qemu::qmp::RUN_STATE state = qemu::qmp::RUN_STATE::UNKNOWN;
  if (qemu::qmp::open(client, qmp_socket(s, vm), 30) != 0 ||
      qemu::qmp::query_status(client, state, 30) != 0) {
    return "";
  }
  return qemu::qmp::run_state_name(state);
}

class QemuStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    make_qemu_vm(s_, "vm");
    gk_test::RunResult r = s_.vbm({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(0, r.exit_status) << r.out << s_.vm_log("vm");
    ASSERT_EQ("running", s_.state("vm"));
  }
  STANDIN s_;
};

TEST_F(QemuStandin, RunsTheDiskUnderQemuAndRelaysItsSerialPort) {
  long pid = s_.vm_pid("vm");
  EXPECT_TRUE(is_qemu_process(pid)) << s_.vm_log("vm");
  EXPECT_TRUE(wait_until(
      [&] {
        return s_.vm_log("vm").find(std::string("VMMDev: Guest Log: ") + kGreeting) != std::string::npos;
      },
      120))
      << s_.vm_log("vm");
  // QEMU runs on its own copy of the disk, in the VM's folder.
  EXPECT_NE(std::string::npos, gk_test::read_file("/proc/" + std::to_string(pid) + "/cmdline")
                                   .find(s_.slot_file("vm/QEMU/disk-")));
}

TEST_F(QemuStandin, PauseAndResumeStopAndContinueQemu) {
  EXPECT_EQ("running", qemu_status(s_, "vm"));
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "pause"}).exit_status);
  EXPECT_EQ("paused", s_.state("vm"));
  EXPECT_EQ("paused", qemu_status(s_, "vm"));
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "resume"}).exit_status);
  EXPECT_EQ("running", s_.state("vm"));
  EXPECT_EQ("running", qemu_status(s_, "vm"));
}

TEST_F(QemuStandin, PoweroffEndsQemu) {
  long pid = s_.vm_pid("vm");
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "poweroff"}).exit_status);
  EXPECT_EQ("poweroff", s_.state("vm"));
  EXPECT_FALSE(standin_test::process_running(pid));
  EXPECT_NE(std::string::npos, s_.vm_log("vm").find("Console: Machine state changed to 'PoweredOff'"));
}

TEST_F(QemuStandin, QemuKilledIsAborted) {
  long pid = s_.vm_pid("vm");
  ASSERT_TRUE(is_qemu_process(pid));
  kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return s_.state("vm") == "aborted"; }, 30)) << s_.vm_log("vm");
  EXPECT_NE(std::string::npos, s_.vm_log("vm").find("the QEMU process ended unexpectedly"));
}

TEST_F(QemuStandin, KillvmsLeavesNoQemu) {
  long pid = s_.vm_pid("vm");
  ASSERT_EQ(0, s_.vbm({"standin-killvms"}).exit_status);
  EXPECT_FALSE(standin_test::process_running(pid));
  EXPECT_TRUE(gk_test::qemu_processes_under(s_.slot()).empty());
  EXPECT_EQ("aborted", s_.state("vm"));
}

// Whether a snapshot named `name` is in one of the VM's qcow2 disks.
bool standin_disk_snapshot(const STANDIN& s, const std::string& vm, const std::string& name) {
  const std::string folder = s.slot_file(vm + "/QEMU");
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.rfind("disk-", 0) != 0) continue;
    gk_test::RunResult list = gk_test::run_program({"qemu-img", "snapshot", "-l", "-U", folder + "/" + file});
    found = found || list.out.find(" " + name + " ") != std::string::npos;
  }
  closedir(dir);
  return found;
}

// A guest with no shared folder mounted lets QEMU save its memory with its
// disks, as the product's controller saves a guest; the start loads it.
TEST_F(QemuStandin, SavedInADiskSnapshotAndStartedAgainItContinues) {
  long pid = s_.vm_pid("vm");
  ASSERT_TRUE(wait_until([&] { return gk_test::occurrences(s_.vm_log("vm"), kGreeting) == 1; }, 120));
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "savestate"}).exit_status) << s_.vm_log("vm");
  EXPECT_EQ("saved", s_.state("vm"));
  EXPECT_NE(std::string::npos, s_.vm_log("vm").find("the guest's state was written to snapshot"))
      << s_.vm_log("vm");
  EXPECT_TRUE(standin_disk_snapshot(s_, "vm", "saved-state"));
  EXPECT_FALSE(standin_test::process_running(pid));
  ASSERT_EQ(0, s_.vbm({"startvm", "vm", "--type", "headless"}).exit_status) << s_.vm_log("vm");
  EXPECT_EQ("running", s_.state("vm"));
  EXPECT_EQ("running", qemu_status(s_, "vm"));
  EXPECT_NE(std::string::npos, s_.vm_log("vm").find("Console: Machine state changed to 'Restoring'"));
  // The guest halted after its greeting: continued, it says nothing more;
  // booted again, it would greet again.
  sleep_seconds(3);
  EXPECT_EQ(0, gk_test::occurrences(s_.vm_log("vm"), kGreeting)) << s_.vm_log("vm");
  // Dropped once the VM runs again, as VirtualBox drops its saved state.
  EXPECT_FALSE(standin_disk_snapshot(s_, "vm", "saved-state"));
}

TEST_F(QemuStandin, TheLinkFollowsSetlinkstate) {
  // QEMU does not report a NIC's link state back; VBox.log says whether
  // it took the change (a refusal is logged too).
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "setlinkstate1", "off"}).exit_status);
  EXPECT_TRUE(
      wait_until([&] { return s_.vm_log("vm").find("network cable disconnected") != std::string::npos; },
                 30));
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "setlinkstate1", "on"}).exit_status);
  EXPECT_TRUE(
      wait_until([&] { return s_.vm_log("vm").find("network cable connected") != std::string::npos; }, 30));
  EXPECT_EQ(std::string::npos, s_.vm_log("vm").find("the link state cannot be set")) << s_.vm_log("vm");
}

// Enforced through cgroup v2 where the host has its cpu controller,
// recorded (and logged as such) elsewhere.
TEST_F(QemuStandin, TheCpuCapIsSetOrRecorded) {
  ASSERT_EQ(0, s_.vbm({"controlvm", "vm", "cpuexecutioncap", "40"}).exit_status);
  EXPECT_EQ("40", s_.info("vm")["cpuexecutioncap"]);
  ASSERT_TRUE(
      wait_until([&] { return s_.vm_log("vm").find("CPU execution cap 40%") != std::string::npos; }, 30));
  std::string group = "/sys/fs/cgroup/standin-qemu-" + std::to_string(s_.vm_pid("vm"));
  if (s_.vm_log("vm").find("CPU execution cap 40% set as cpu.max") != std::string::npos) {
    EXPECT_EQ("40000 100000\n", gk_test::read_file(group + "/cpu.max"));
  } else {
    EXPECT_NE(std::string::npos, s_.vm_log("vm").find("CPU execution cap 40% recorded, not enforced: "));
    EXPECT_FALSE(gk_test::path_exists(group + "/cpu.max"));
  }
}

// The guest powering itself off is "poweroff", as VirtualBox reports it,
// not "aborted" as for QEMU dying.
TEST(QemuStandinStart, TheGuestPoweringItselfOffIsPoweroff) {
  STANDIN s;
  s.make_vm("vm", "");
  gk_test::write_boot_sector_disk(s.slot_file("vm.vdi"), kGreeting, true);
  gk_test::RunResult r = s.vbm({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(0, r.exit_status) << r.out << s.vm_log("vm");
  long pid = s.vm_pid("vm");
  EXPECT_TRUE(wait_until([&] { return s.state("vm") == "poweroff"; }, 120)) << s.state("vm") << "\n"
                                                                            << s.vm_log("vm");
  EXPECT_FALSE(standin_test::process_running(pid));
  EXPECT_NE(std::string::npos, s.vm_log("vm").find(std::string("Guest Log: ") + kGreeting));
  EXPECT_NE(std::string::npos, s.vm_log("vm").find("Console: Machine state changed to 'PoweredOff'"))
      << s.vm_log("vm");
}

TEST(QemuStandinStart, ADiskQemuCannotOpenFailsThePowerUp) {
  STANDIN s;
  make_qemu_vm(s, "vm");
  // A qcow2 header with nothing valid behind it.
  std::string broken(4096, '\0');
  broken.replace(0, 4, "QFI\xfb");
  gk_test::write_file(s.slot_file("vm.vdi"), broken);
  gk_test::RunResult r = s.vbm({"startvm", "vm", "--type", "headless"});
  EXPECT_EQ(0x80004005ul, standin_test::first_code(r.out)) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("qemu-img cannot lay an overlay over '" + s.slot_file("vm.vdi") + "'"))
      << r.out;
  EXPECT_NE(std::string::npos, s.vm_log("vm").find("Power up failed")) << s.vm_log("vm");
  EXPECT_EQ("poweroff", s.state("vm"));
}

// The client against a real QEMU: greeting, a command, an event, a timeout.
TEST(QmpClientWithQemu, NegotiatesRunsCommandsAndReadsEvents) {
  gk_test::TempDir dir("gk-qmp");
  gk_test::write_boot_sector_disk(dir.file("disk.raw"), kGreeting);
  qemu::QEMU_START how;
  how.folder = dir.path();
  how.dies_with_parent = true;
  qemu::QEMU_PROCESS qemu;
  ASSERT_EQ(0, qemu.start({qemu::qemu_program(), "-accel", "tcg", "-nodefaults", "-display", "none", "-m",
                           "16", "-drive", "file=disk.raw,format=raw,if=ide", "-qmp",
                           "unix:q.sock,server=on,wait=off"},
                          how));
  // No QEMU outlives the test, whatever fails below.
  struct REAPER {
    qemu::QEMU_PROCESS& qemu;
    ~REAPER() { (void)qemu.kill_and_wait(qemu::kKillWait); }
  } reaper{qemu};
  qemu::QMP_CLIENT client;
  ASSERT_EQ(0, qemu::qmp::open(client, dir.file("q.sock"), 60));
  EXPECT_TRUE(client.greeting()["QMP"]["version"].contains("qemu")) << client.greeting().dump();
  qemu::JSON reply, event;
  qemu::qmp::EVENT stopped;
  ASSERT_EQ(0, qemu::qmp::stop(client, 30));
  ASSERT_EQ(0, qemu::qmp::next_event(client, stopped, 30));
  EXPECT_EQ(qemu::qmp::EVENT_KIND::STOP, stopped.kind) << stopped.name;
  EXPECT_EQ(ERR_QMP, client.execute("no-such-command", reply, 30));
  EXPECT_NE(std::string::npos, client.error_text().find("no-such-command"));
  EXPECT_EQ(ERR_TIMEOUT, client.next_event(event, 0.3));
  ASSERT_EQ(0, qemu::qmp::quit(client, 30));
  // The reply comes before QEMU ends; the monitor then hangs up.
  int r = 0;
  while ((r = client.next_event(event, 30)) == 0) {
  }
  EXPECT_EQ(ERR_READ, r);
}

}  // namespace

namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts_on(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return connected;
}

// Every forward listens on the loopback address only, a rule for all
// addresses included.
TEST(QemuStandinStart, PortForwardsListenOnTheLoopbackAddressOnly) {
  STANDIN s;
  make_qemu_vm(s, "vm");
  int port = free_port();
  ASSERT_EQ(0, s.vbm({"modifyvm", "vm", "--natpf1", ",tcp,," + std::to_string(port) + ",,80"}).exit_status);
  ASSERT_EQ(0, s.vbm({"startvm", "vm", "--type", "headless"}).exit_status) << s.vm_log("vm");
  EXPECT_TRUE(wait_until([&] { return accepts_on("127.0.0.1", port); }, 30));
  std::string other;
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  struct addrinfo hints = {}, *found = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    other = text;
    freeaddrinfo(found);
  }
  if (!other.empty() && other.compare(0, 4, "127.") != 0) {
    EXPECT_FALSE(accepts_on(other.c_str(), port)) << other;
  }
}

}  // namespace

namespace {

// The job's floppy image is the guest's floppy drive.
TEST(QemuStandinStart, TheFloppyImageIsTheGuestsFloppyDrive) {
  STANDIN s;
  make_qemu_vm(s, "vm");
  gk_test::write_file(s.slot_file("floppy.img"), std::string(1474560, '\0'));
  ASSERT_EQ(0, s.vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).exit_status);
  ASSERT_EQ(0, s.vbm({"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device",
                      "0", "--medium", s.slot_file("floppy.img")})
                   .exit_status);
  ASSERT_EQ(0, s.vbm({"startvm", "vm", "--type", "headless"}).exit_status) << s.vm_log("vm");
  qemu::QMP_CLIENT client;
  ASSERT_EQ(0, qemu::qmp::open(client, qmp_socket(s, "vm"), 30));
  qemu::JSON reply;
  ASSERT_EQ(0, qemu::qmp::query_block(client, reply, 30));
  std::string floppy_file;
  for (const qemu::JSON& drive : reply) {
    if (qemu::string_member(drive, "device").rfind("floppy", 0) == 0) {
      floppy_file = qemu::string_member(drive.value("inserted", qemu::JSON()), "file");
    }
  }
  // With file options QEMU names the file inside a json: description.
  EXPECT_NE(std::string::npos, floppy_file.find(s.slot_file("floppy.img"))) << reply.dump();
}

}  // namespace
