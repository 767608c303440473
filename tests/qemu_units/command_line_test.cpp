// QEMU's command line from a machine description: which options each part
// of the machine becomes, and that nothing is there that was not asked for.
#include "qemu/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The value that follows the first occurrence of `option`, "" when absent.
std::vector<std::string> values_of(const std::vector<std::string>& args, const std::string& option) {
  std::vector<std::string> values;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) values.push_back(args[i + 1]);
  }
  return values;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

qemu::QEMU_MACHINE small_machine() {
  qemu::QEMU_MACHINE m;
  m.program = "/usr/bin/qemu-system-x86_64";
  m.name = "job_1";
  m.accelerator = "tcg";
  m.memory_mb = 256;
  m.cpus = 2;
  m.boot_order = "dc";
  return m;
}

TEST(QemuCommandLine, TheMachineItselfStartsStoppedWithItsMonitors) {
  std::vector<std::string> args = qemu::qemu_arguments(small_machine());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "/usr/bin/qemu-system-x86_64");
  EXPECT_EQ(values_of(args, "-m"), std::vector<std::string>{"256"});
  EXPECT_EQ(values_of(args, "-smp"), std::vector<std::string>{"2"});
  EXPECT_EQ(values_of(args, "-accel"), std::vector<std::string>{"tcg"});
  EXPECT_EQ(values_of(args, "-boot"), std::vector<std::string>{"order=dc"});
  EXPECT_TRUE(has(args, "-S")) << "the VM must wait for its monitor";
  EXPECT_EQ(values_of(args, "-qmp"), (std::vector<std::string>{"unix:qmp-events.sock,server=on,wait=off",
                                                               "unix:qmp.sock,server=on,wait=off"}));
  EXPECT_EQ(values_of(args, "-chardev"),
            std::vector<std::string>{"file,id=serial0,path=serial.txt,append=on"});
  for (const char* absent : {"-netdev", "-drive", "-fsdev", "-incoming", "-loadvm"}) {
    EXPECT_TRUE(values_of(args, absent).empty()) << absent;
  }
}

TEST(QemuCommandLine, DrivesSitOnTheirBusOneAhciDevicePerController) {
  qemu::QEMU_MACHINE m = small_machine();
  m.drives = {
      {qemu::DRIVE_KIND::DISK, "/vm/disk-a.qcow2", "disk0", true, 0, 0, 0},
      {qemu::DRIVE_KIND::CDROM, "/slot/context.iso", "dvd1", true, 0, 1, 0},
      {qemu::DRIVE_KIND::DISK, "/vm/disk-b.qcow2", "disk2", false, 1, 1, 1},
      {qemu::DRIVE_KIND::FLOPPY, "/slot/floppy.img", "floppy3", false, 2, 0, 0},
  };
  std::vector<std::string> args = qemu::qemu_arguments(m);
  std::vector<std::string> devices = values_of(args, "-device");
  EXPECT_EQ(std::count(devices.begin(), devices.end(), "ahci,id=ahci-0"), 1);
  EXPECT_TRUE(has(devices, "ide-hd,bus=ahci-0.0,drive=disk0"));
  EXPECT_TRUE(has(devices, "ide-cd,bus=ahci-0.1,drive=dvd1"));
  std::vector<std::string> drives = values_of(args, "-drive");
  EXPECT_TRUE(has(drives, "file=/vm/disk-a.qcow2,format=qcow2,werror=stop,rerror=stop,if=none,id=disk0"));
  EXPECT_TRUE(has(drives, "file=/slot/context.iso,format=raw,media=cdrom,readonly=on,if=none,id=dvd1"));
  // IDE: index 2 * port + device, the secondary slave here.
  EXPECT_TRUE(
      has(drives, "file=/vm/disk-b.qcow2,format=qcow2,werror=stop,rerror=stop,if=ide,index=3,id=disk2"));
  EXPECT_TRUE(has(drives,
                  "file=/slot/floppy.img,format=raw,if=floppy,cache=writethrough,"
                  "file.locking=off,id=floppy3"));
  EXPECT_EQ(drives.size(), 4u);
}

TEST(QemuCommandLine, SharesNetworkForwardsAndStartFromSavedState) {
  qemu::QEMU_MACHINE m = small_machine();
  m.shares = {{"shared", "/slot/shared", false, true}, {"scratch", "/slot/ro", true, false}};
  m.network = true;
  m.forwards = {{"tcp", "8080", "", "80"}, {"udp", "5353", "10.0.2.15", "53"}};
  m.incoming = true;
  m.load_snapshot = "snap-1";
  std::vector<std::string> args = qemu::qemu_arguments(m);
  EXPECT_EQ(
      values_of(args, "-fsdev"),
      (std::vector<std::string>{"local,id=fsdev0,path=/slot/shared,security_model=mapped-xattr",
                                "local,id=fsdev1,path=/slot/ro,security_model=mapped-file,readonly=on"}));
  std::vector<std::string> devices = values_of(args, "-device");
  EXPECT_TRUE(has(devices, "virtio-9p-pci,fsdev=fsdev0,mount_tag=shared"));
  EXPECT_TRUE(has(devices, "virtio-9p-pci,fsdev=fsdev1,mount_tag=scratch"));
  EXPECT_TRUE(has(devices, "e1000,netdev=net0,id=nic0"));
  // Every forward listens on this host's loopback only.
  EXPECT_EQ(values_of(args, "-netdev"),
            std::vector<std::string>{"user,id=net0,hostfwd=tcp:127.0.0.1:8080-:80,"
                                     "hostfwd=udp:127.0.0.1:5353-10.0.2.15:53"});
  EXPECT_EQ(values_of(args, "-incoming"), std::vector<std::string>{"defer"});
  EXPECT_EQ(values_of(args, "-loadvm"), std::vector<std::string>{"snap-1"});
}

}  // namespace

namespace {

// SCSI drives get an LSI controller each controller once; a remote forward
// listens on every address, the others on 127.0.0.1 only; the remote
// desktop is a VGA card behind VNC on 127.0.0.1.
TEST(QemuCommandLine, ScsiDrivesRemoteForwardsAndTheDesktop) {
  qemu::QEMU_MACHINE m = small_machine();
  qemu::QEMU_DRIVE disk{qemu::DRIVE_KIND::DISK, "/vm/disk.qcow2", "disk0", false, 0, 0, 0, true};
  qemu::QEMU_DRIVE cd{qemu::DRIVE_KIND::CDROM, "/slot/c.iso", "dvd1", false, 0, 1, 0, true};
  m.drives = {disk, cd};
  m.network = true;
  m.forwards = {{"tcp", "8080", "", "80", false}, {"tcp", "2222", "", "22", true}};
  m.vnc_display = 7;
  std::vector<std::string> args = qemu::qemu_arguments(m);
  std::vector<std::string> devices = values_of(args, "-device");
  EXPECT_EQ(std::count(devices.begin(), devices.end(), "lsi53c895a,id=scsi-0"), 1);
  EXPECT_TRUE(has(devices, "scsi-hd,bus=scsi-0.0,scsi-id=0,drive=disk0"));
  EXPECT_TRUE(has(devices, "scsi-cd,bus=scsi-0.0,scsi-id=1,drive=dvd1"));
  EXPECT_TRUE(has(devices, "VGA"));
  EXPECT_EQ(values_of(args, "-vnc"), std::vector<std::string>{"127.0.0.1:7"});
  std::vector<std::string> netdevs = values_of(args, "-netdev");
  ASSERT_EQ(netdevs.size(), 1u);
  EXPECT_NE(netdevs[0].find(",hostfwd=tcp:127.0.0.1:8080-:80"), std::string::npos) << netdevs[0];
  EXPECT_NE(netdevs[0].find(",hostfwd=tcp::2222-:22"), std::string::npos) << netdevs[0];
  // Without a desktop the machine has no display device at all.
  m.vnc_display = -1;
  args = qemu::qemu_arguments(m);
  EXPECT_TRUE(values_of(args, "-vnc").empty());
  EXPECT_FALSE(has(values_of(args, "-device"), "VGA"));
}

}  // namespace
