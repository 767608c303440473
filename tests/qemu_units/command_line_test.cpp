// QEMU's command line from a machine description: which options each part
// of the machine becomes, and that nothing is there that was not asked for.
#include "qemu/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "qemu/qemu_vm.h"
#include "tests/common/test_util.h"

namespace {

// The value that follows the first occurrence of `option`, "" when absent.
std::vector<std::string> values_of(const std::vector<std::string>& args, const std::string& option) {
  // Returns the argument after each occurrence, in command-line order, so comparing the whole
  // vector checks the order and the number of repeats too. The result is an empty vector when the
  // option is absent.
  std::vector<std::string> values;
  // Writing the bound as i + 1 keeps an empty list from wrapping size() - 1 round to a huge
  // number. An option in the last place has no value and adds nothing.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) values.push_back(args[i + 1]);
  }
  return values;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The baseline that each test gets as its own copy. Fields not set here keep the defaults of
// QEMU_MACHINE, and the first test shows that those add no drive, share, network or saved state.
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
  EXPECT_EQ(values_of(args, "-loadvm"), std::vector<std::string>{"snap-1"});
}

}  // namespace

namespace {

// SCSI drives get an LSI controller each controller once; a remote forward
// listens on every address, the others on 127.0.0.1 only; the remote
// desktop is a VGA card behind VNC on 127.0.0.1.
TEST(QemuCommandLine, ScsiDrivesRemoteForwardsAndTheDesktop) {
  qemu::QEMU_MACHINE m = small_machine();
  // The closing true selects SCSI. The port number then becomes the scsi-id on the one bus
  // scsi-0.0: 0 for the disk, 1 for the CD.
  qemu::QEMU_DRIVE disk{qemu::DRIVE_KIND::DISK, "/vm/disk.qcow2", "disk0", false, 0, 0, 0, true};
  qemu::QEMU_DRIVE cd{qemu::DRIVE_KIND::CDROM, "/slot/c.iso", "dvd1", false, 0, 1, 0, true};
  m.drives = {disk, cd};
  m.network = true;
  m.forwards = {{"tcp", "8080", "", "80", false}, {"tcp", "2222", "", "22", true}};
  // VNC takes this as a display number, not a port: display 7 is TCP port 5907.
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
  // The leading comma ties the match to a complete hostfwd option within the value.
  EXPECT_NE(netdevs[0].find(",hostfwd=tcp:127.0.0.1:8080-:80"), std::string::npos) << netdevs[0];
  EXPECT_NE(netdevs[0].find(",hostfwd=tcp::2222-:22"), std::string::npos) << netdevs[0];
  // Without a desktop the machine has no display device at all.
  m.vnc_display = -1;
  // Only vnc_display differs from the machine above, so the loss of both -vnc and the VGA card
  // comes from it alone.
  args = qemu::qemu_arguments(m);
  EXPECT_TRUE(values_of(args, "-vnc").empty());
  EXPECT_FALSE(has(values_of(args, "-device"), "VGA"));
}

}  // namespace

namespace {

// The whole command line of the QEMU controller's VM for each set of job
// options, against the expected one in tests/qemu_units/argv/<name>.args
// (one argument a line): any change of what QEMU is told shows there, the
// fixture's diff saying what. The slot is "<temp>/job,1", written @TMP@/job,1
// in the fixtures, so that every value holding the slot's path shows its
// comma doubled. The program's path is the host's and stands as
// qemu-system-x86_64. With GK_WRITE_ARGV set, a differing fixture is
// rewritten and the test fails, to be reviewed.
struct ARGV_CASE {
  const char* name;
  const char* job;  // the elements of vbox_job.xml
  const char* load_snapshot;
};

const ARGV_CASE kArgvCases[] = {
    {"disk", "", ""},
    {"sata-shared-floppy-network-desktop",
     "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
     "<enable_shared_directory/>\n<enable_floppyio/>\n<enable_network/>\n<enable_remotedesktop/>\n"
     "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>8080</pf_host_port>\n"
     "<port_forward><host_port>2222</host_port><guest_port>22</guest_port><is_remote/></port_forward>\n"
     "<memory_size_mb>1024</memory_size_mb>\n",
     ""},
    {"iso-cache-scsi",
     // A model of its own: with the default PIIX4 an ISO job goes to SATA.
     "<vm_disk_controller_type>scsi</vm_disk_controller_type>\n"
     "<vm_disk_controller_model>LsiLogic</vm_disk_controller_model>\n"
     "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
     ""},
    {"ide-shared-restored", "<enable_shared_directory/>\n", "zemlo_saved_state"},
};

void PrintTo(const ARGV_CASE& c, std::ostream* os) { *os << c.name; }

class QemuArgv : public ::testing::TestWithParam<ARGV_CASE> {};

// The VM's arguments as the driver's names and the job make them, with the
// slot at `slot` (the working folder while it runs).
std::vector<std::string> job_arguments(const ARGV_CASE& c, const std::string& slot) {
  char old_cwd[4096];
  EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  EXPECT_EQ(chdir(slot.c_str()), 0);
  gk_test::write_file("vbox_job.xml", std::string("<vbox_job>\n") + c.job + "</vbox_job>\n");
  qemu::QEMU_VM vm;
  EXPECT_EQ(vm.parse("vbox_job.xml"), 0);
  // As the driver names them (JOB_DRIVER::name_vm).
  vm.machine_name = "zemlo_0123456789abcdef";
  vm.disk_image_file = "vm_image.vdi";
  vm.cpu_count_text = "2";
  if (vm.enable_floppyio) vm.floppy_image_file = "vm_floppy_3.img";
  if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
  vm.desktop_port = 5907;
  std::vector<std::string> args = qemu::qemu_arguments(vm.machine_description(c.load_snapshot));
  EXPECT_EQ(chdir(old_cwd), 0);
  return args;
}

TEST_P(QemuArgv, AsTheFixtureHasIt) {
  const ARGV_CASE& c = GetParam();
  gk_test::TempDir dir("gk-argv");
  const std::string slot = dir.file("job,1");
  gk_test::make_dirs(slot);
  std::vector<std::string> args = job_arguments(c, slot);
  ASSERT_FALSE(args.empty());
  std::string text = "qemu-system-x86_64\n";
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    for (size_t at = arg.find(dir.path()); at != std::string::npos; at = arg.find(dir.path(), at)) {
      arg.replace(at, dir.path().size(), "@TMP@");
    }
    text += arg + "\n";
  }
  const std::string fixture = gk_test::source_dir() + "/tests/qemu_units/argv/" + c.name + ".args";
  const std::string expected = gk_test::read_file(fixture);
  if (text != expected && getenv("GK_WRITE_ARGV")) {
    gk_test::write_file(fixture, text);
    ADD_FAILURE() << fixture << " rewritten: review its diff";
    return;
  }
  EXPECT_EQ(text, expected) << fixture;
}

INSTANTIATE_TEST_SUITE_P(Jobs, QemuArgv, ::testing::ValuesIn(kArgvCases),
                         [](const ::testing::TestParamInfo<ARGV_CASE>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) name += isalnum(*p) ? *p : '_';
                           return name;
                         });

TEST(QemuOptionValue, CommasDoubledAndNothingElse) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"/slot/disk.qcow2", "/slot/disk.qcow2"},
      {"/a,b/disk", "/a,,b/disk"},
      {",", ",,"},
      {",,x,", ",,,,x,,"},
      {"a=b c:d\\e'f\"", "a=b c:d\\e'f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qemu::option_value(c.value), c.escaped) << c.value;
}

}  // namespace
