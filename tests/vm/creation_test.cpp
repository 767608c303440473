// Creating and registering the VM: the exact command lines build_vm issues
// for each option (on a fake spawn), the hardware acceleration decision,
// registration of a left-over machine file and the removal of a stale VM.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "driver/floppy_io.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "records/init_data.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Runs build_vm and its companions against a fake spawn. env records each command line as text and
// answers with canned output chosen by a piece of that text, so no VirtualBox is needed. vm keeps
// a pointer to env, not a copy, and tests may therefore assign a fresh FakeVbmEnv to env between
// builds: the address stays valid while commands and canned answers start over. Settings made on
// vm are not reset by that and carry over into the next build.
class Creation : public ::testing::Test {
 protected:
  // Sets up a job whose build succeeds, so that a test changes just the settings it is about. The
  // features contain vmx and the client is 7.4.0, which keeps hardware acceleration on. The memory
  // size has a fraction on purpose: 512.9 must reach VBoxManage as 512. The version is given as
  // the full text VBoxManage prints because set_vbox_version extracts the number, and several
  // options depend on it.
  Creation() {
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 4;
    aid.release = 0;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vme de pse vmx sse2");
    vm.vbm_env = &env;
    vm.init_data = &aid;
    vm.machine_name = "job_1";
    vm.machine_description = "a test job";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 512.9;
    vm.cpu_count_text = "2";
    vm.disk_image_file = "vm_image.vdi";
    vm.iso_image_file = "vm_isocontext.iso";
    vm.cache_disk_file = "vm_cache.vdi";
    vm.floppy_image_file = "vm_floppy_3.img";
    vm.set_vbox_version("VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
    dir = slot.path();
  }
  // Captures stderr only while build_vm runs and overwrites log on each call, so log describes the
  // latest build alone.
  int build() {
    vm_test::StderrCapture capture;
    int rc = vm.build_vm();
    log = capture.text();
    return rc;
  }
  // Expected lines are compared as exact text, including a blank at the end. Where the code under
  // test leaves a trailing blank the argument must carry it too: modify("--memory 512 ") stands
  // for VBoxManage -q modifyvm "job_1" --memory 512 followed by one blank.
  std::string cmd(const std::string& args) const { return "VBoxManage -q " + args; }
  // The VM name is fixed here, so a test that changes machine_name has to spell out its modifyvm
  // lines through cmd().
  std::string modify(const std::string& options) const { return cmd("modifyvm \"job_1\" " + options); }

  // Members are destroyed in reverse order, so vm goes before the env and aid it points to, and
  // the slot folder goes last, after a floppy channel of vm that may still have its image open
  // there.
  vm_test::ScopedSlot slot;
  std::string dir;
  vm_test::FakeVbmEnv env;
  APP_INIT_DATA aid;
  vboxmanage::VBOX_VM vm;
  std::string log;
};

TEST_F(Creation, PlainVmCommandsInOrder) {
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(vm.target_vm, "job_1");
  // Comparing the whole vector makes an added, missing or reordered command fail, not only a
  // changed one. The cable is switched off twice: once together with the NAT adapter, then by the
  // step that handles disabled network access.
  EXPECT_EQ(
      env.commands,
      (std::vector<std::string>{
          cmd("createvm --name \"job_1\" --basefolder \"" + dir + "\" --ostype \"Linux26\" --register"),
          modify("--description \"a test job\" "),
          modify("--memory 512 "),
          modify("--cpus 2 "),
          modify("--acpi on --ioapic on "),
          modify("--boot1 disk --boot2 dvd --boot3 none --boot4 none "),
          modify("--nic1 nat --natdnsproxy1 on --cableconnected1 off "),
          modify("--cableconnected1 off "),
          modify("--usb off "),
          modify("--uart1 off --uart2 off "),
          modify("--lpt1 off --lpt2 off "),
          modify("--audio none "),
          modify("--clipboard disabled "),
          modify("--draganddrop disabled "),
          cmd("storagectl \"job_1\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" "),
          cmd("storageattach \"job_1\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
              "--setuuid \"\" --medium \"" +
              dir + "/vm_image.vdi\" "),
          cmd("bandwidthctl \"job_1\" add \"job_1_net\" --type network --limit 1024G "),
      }));
  EXPECT_THAT(log, HasSubstr("Create VM. (job_1, slot#3)\n"));
  EXPECT_THAT(log, HasSubstr("Setting Memory Size for VM. (512MB)\n"));
  EXPECT_THAT(log, HasSubstr("Setting CPU Count for VM. (2)\n"));
  EXPECT_THAT(log, HasSubstr("Disabling VM Network Access.\n"));
  EXPECT_THAT(log, HasSubstr("Adding virtual disk drive to VM. (vm_image.vdi)\n"));
  // Without enable_floppyio no channel is made, which is also why no floppy controller appears in
  // the list above.
  EXPECT_EQ(vm.floppy_channel, nullptr);
}

// Asking for contextualisation turns the default ide/PIIX4 controller into sata/IntelAHCI, and the
// new values are written back to vm. The ISO takes port 0, the cache disk port 1 and the Guest
// Additions port 2, although the commands come in the order 0, 2, 1. vm_image.vdi is not attached
// at all in this mode.
TEST_F(Creation, ContextualisationImageSwitchesToSata) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.additions_iso_path = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(vm.vm_disk_controller_type, "sata");
  EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
  const std::string attach = cmd("storageattach \"job_1\" --storagectl \"Hard Disk Controller\" ");
  EXPECT_THAT(env.commands_with("storage"),
              ElementsAre(cmd("storagectl \"job_1\" --name \"Hard Disk Controller\" --add \"sata\" "
                              "--controller \"IntelAHCI\" --hostiocache off --portcount 3"),
                          attach + "--port 0 --device 0 --type dvddrive --medium \"" + dir +
                              "/vm_isocontext.iso\" ",
                          attach + "--port 2 --device 0 --type dvddrive --medium "
                                   "\"/usr/share/virtualbox/VBoxGuestAdditions.iso\" ",
                          attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium \"" + dir +
                              "/vm_cache.vdi\" "));
  EXPECT_THAT(log, HasSubstr("Updating drive controller type and model for desired configuration.\n"));
}

// Each row picks a controller and a VirtualBox version. The ICH6 row shows that an ide controller
// other than the default model is kept even with contextualisation on. The type is passed on in
// the case it was given, yet "SATA" still gets the SATA options. Version 4.2.60 wants
// --sataportcount where 7.0.14 wants --portcount, and scsi and sas get no port count.
TEST_F(Creation, ControllerOptions) {
  const struct {
    const char* type;
    const char* model;
    const char* version;
    bool iso;
    const char* expected;  // options after --add
    // True if this version gets the network bandwidth group: 4.2.60 does, 4.2.0 does not, so the
    // limit lies within the 4.2 releases and comparing major and minor alone is not enough.
    bool throttle_group;
  } cases[] = {
      {"ide", "ICH6", "7.0.14", true, "\"ide\" --controller \"ICH6\" ", true},
      {"SATA", "IntelAHCI", "4.2.60", false,
       "\"SATA\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3", true},
      {"scsi", "LsiLogic", "4.3.12", false, "\"scsi\" --controller \"LsiLogic\" --hostiocache off ", true},
      {"sas", "LsiLogicSas", "4.2.0", false, "\"sas\" --controller \"LsiLogicSas\" --hostiocache off ",
       false},
  };
  for (const auto& c : cases) {
    // Drops the commands of the previous row; otherwise its storagectl and bandwidthctl lines
    // would be counted again.
    env = vm_test::FakeVbmEnv();
    vm.vm_disk_controller_type = c.type;
    vm.vm_disk_controller_model = c.model;
    vm.enable_isocontextualization = c.iso;
    vm.set_vbox_version(std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
    EXPECT_EQ(build(), 0);
    EXPECT_THAT(env.commands,
                Contains(cmd(std::string("storagectl \"job_1\" --name \"Hard Disk Controller\" --add ") +
                             c.expected)))
        << c.type;
    EXPECT_EQ(env.commands_with("bandwidthctl").size(), c.throttle_group ? 1u : 0u) << c.version;
  }
}

// In bridged mode the adapter is picked from the output of "list bridgedifs". The name in this
// sample contains a colon, blanks and parentheses, so it has to be taken whole: cutting it at its
// first colon would leave just "en1".
TEST_F(Creation, BridgedNetwork) {
  vm.network_bridged_mode = true;
  vm.enable_network = true;
  env.on("list bridgedifs", vm_test::fixture_text("bridgedifs_7.1_vagrant-unit-test.txt"));
  EXPECT_EQ(build(), 0);
  std::vector<std::string> nic = env.commands_with("--nic1");
  // Bridged mode omits --natdnsproxy1, which belongs to NAT. The cable starts disconnected here
  // and is connected by a separate command once the network is enabled.
  EXPECT_THAT(nic, ElementsAre(modify("--nic1 bridged --cableconnected1 off ")));
  EXPECT_THAT(env.commands, Contains(modify("--bridgeadapter1 \"en1: Wi-Fi (AirPort)\" ")));
  EXPECT_THAT(env.commands, Contains(modify("--cableconnected1 on ")));
  EXPECT_THAT(log, HasSubstr("Setting Bridged Interface. (en1: Wi-Fi (AirPort))\n"));
}

// Without network access the forwarding settings are left alone: no rule is issued, no host port
// is chosen and the list keeps its one entry. The second build uses the same vm with the network
// on. A remote entry then gets an empty host address, so it listens on all interfaces, while the
// rule for pf_guest_port is bound to 127.0.0.1.
TEST_F(Creation, PortForwardingOnlyWithNetwork) {
  vm.pf_guest_port = 80;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 700;
  remote.guest_port = 22;
  remote.is_remote = true;
  vm.port_forwards.push_back(remote);
  EXPECT_EQ(build(), 0);
  EXPECT_THAT(env.commands_with("--natpf1"), IsEmpty());
  EXPECT_EQ(vm.pf_host_port, 0);
  EXPECT_EQ(vm.port_forwards.size(), 1u);

  env = vm_test::FakeVbmEnv();
  vm.enable_network = true;
  EXPECT_EQ(build(), 0);
  // The host port was 0, so build_vm has to choose one and store it in pf_host_port. It differs
  // from run to run, which is why the expected rule is put together from the stored value.
  ASSERT_GT(vm.pf_host_port, 0);
  ASSERT_LE(vm.pf_host_port, 65535);
  EXPECT_THAT(env.commands_with("--natpf1"),
              ElementsAre(modify("--natpf1 \",tcp,,700,,22\" "),
                          modify("--natpf1 \",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) +
                                 ",,80\" ")));
  EXPECT_THAT(log, HasSubstr("forwarding host port 700 to guest port 22\n"));
}

// The extension pack is looked up with "list extpacks". If none is found the build still succeeds,
// just without remote desktop, and desktop_port stays 0 to show that. With a pack installed a port
// is chosen at run time and stored, and the same number must appear in --vrdeport.
TEST_F(Creation, RemoteDesktopNeedsTheExtensionPack) {
  vm.enable_remotedesktop = true;
  EXPECT_EQ(build(), 0);
  EXPECT_THAT(log, HasSubstr("Required extension pack not installed, remote desktop not enabled.\n"));
  EXPECT_THAT(env.commands_with("--vrde"), IsEmpty());
  EXPECT_EQ(vm.desktop_port, 0u);

  env = vm_test::FakeVbmEnv();
  env.on("list extpacks", vm_test::fixture_text("extpacks_6.0.4_cirlabs-vm-issue-81.txt"));
  EXPECT_EQ(build(), 0);
  ASSERT_NE(vm.desktop_port, 0u);
  EXPECT_THAT(env.commands_with("--vrde"),
              ElementsAre(
                  modify("--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
                         "--vrdeport " +
                         std::to_string(vm.desktop_port) + " ")));
}

// A failure here becomes the result of the whole build. The code is printed as unsigned hex but
// returned as int, so 0x80bb0004 comes back as a negative number, hence the cast.
TEST_F(Creation, SharedDirectoryIsTheLastStep) {
  vm.enable_shared_directory = true;
  env.on("sharedfolder", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  EXPECT_EQ(build(), static_cast<int>(0x80bb0004u));
  EXPECT_EQ(env.commands.back(),
            cmd("sharedfolder add \"job_1\" --name \"shared\" --hostpath \"" + dir + "/shared\""));
}

TEST_F(Creation, FloppyChannelIsCreatedAndAttached) {
  vm.enable_floppyio = true;
  EXPECT_EQ(build(), 0);
  ASSERT_NE(vm.floppy_channel, nullptr);
  // build_vm itself creates the image, full size and filled with zero bytes, before VirtualBox is
  // told to attach it.
  EXPECT_EQ(gk_test::read_file(slot.file("vm_floppy_3.img")), std::string(FloppyIO::kImageSize, '\0'));
  EXPECT_THAT(env.commands, Contains(cmd("storagectl \"job_1\" --name \"Floppy Controller\" --add floppy ")));
  EXPECT_THAT(env.commands,
              Contains(cmd("storageattach \"job_1\" --storagectl \"Floppy Controller\" --port 0 "
                           "--device 0 --medium \"" +
                           dir + "/vm_floppy_3.img\" ")));
  EXPECT_EQ(vm.put_floppy_data("hello"), 0);
  // The explicit length 6 keeps the zero byte in the expected string; built from the literal alone
  // it would end after "hello". The check covers the text at offset 0 and the zero right behind
  // it.
  EXPECT_EQ(gk_test::read_file(slot.file("vm_floppy_3.img")).substr(0, 6), std::string("hello\0", 6));
}

// Both calls return 1 unless enable_floppyio is set and build_vm has opened the channel, and a
// refused fetch leaves the caller's string as it was. After the build, a message is passed in each
// direction through the image file.
TEST_F(Creation, FloppyPassThroughNeedsTheOptionAndTheChannel) {
  std::string data = "untouched";
  EXPECT_EQ(vm.put_floppy_data("x"), 1);
  EXPECT_EQ(vm.fetch_floppy_data(data), 1);
  EXPECT_EQ(data, "untouched");
  vm.enable_floppyio = true;
  EXPECT_EQ(vm.put_floppy_data("x"), 1);  // no channel before build_vm
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(vm.put_floppy_data("to the guest"), 0);
  // Plays the guest's part on the image that build_vm made. The guest view reads where the host
  // writes and the other way round, and F_NOCREATE makes it use the existing file. The bare file
  // name works because the slot is the working directory.
  FloppyIO::FloppyIO guest("vm_floppy_3.img",
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_KEEP_IMAGE | FloppyIO::F_NOCREATE);
  std::string received;
  // Both receive and send return the number of bytes of text moved: 12 for "to the guest", 11 for
  // "to the host".
  EXPECT_EQ(guest.receive(received), 12);
  EXPECT_EQ(received, "to the guest");
  EXPECT_EQ(guest.send("to the host"), 11);
  EXPECT_EQ(vm.fetch_floppy_data(data), 0);
  EXPECT_EQ(data, "to the host");
  // The option is checked on each call, so switching it off blocks a channel that is still open.
  vm.enable_floppyio = false;
  EXPECT_EQ(vm.put_floppy_data("x"), 1);
}

// The parent folder does not exist, so the image cannot be opened. build_vm returns ERR_FWRITE,
// while the channel's own code -3 and its message go to the log.
TEST_F(Creation, FloppyImageThatCannotBeCreated) {
  vm.enable_floppyio = true;
  vm.floppy_image_file = "no_such_dir/vm_floppy.img";
  EXPECT_EQ(build(), ERR_FWRITE);
  EXPECT_THAT(log, HasSubstr("Creating virtual floppy image failed.\n"));
  EXPECT_THAT(log, HasSubstr("Error Code '-3' Error Message 'Error while creating floppy I/O file!'\n"));
  // The searched text matches the attach command alone, since storagectl continues with --add
  // after the controller name. No image may be attached that was never created.
  EXPECT_THAT(env.commands_with("Floppy Controller\" --port"), IsEmpty());
}

// Acceleration needs vmx or svm among the CPU features and no hypervisor flag. Two more reasons to
// switch it off depend on the client release: a failed earlier run counts from 7.2.17 but not at
// 7.2.16, and a single CPU counts at 7.2.16 but not at 7.3.0. A guest type ending in _64 cannot do
// without acceleration, so there the build is refused instead of falling back.
TEST_F(Creation, HardwareAccelerationDecision) {
  const struct {
    const char* features;
    // Major, minor and release number of the client, copied into aid before the build.
    int client[3];
    // Set when an earlier execution failed with the CPU extensions in use.
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    int result;
    bool accel_off;
    // An empty text matches any log, so rows with "" check nothing about the messages.
    const char* logged;
  } cases[] = {
      {"fpu vmx", {7, 4, 0}, false, "2", "Linux26", 0, false, ""},
      {"fpu svm", {7, 2, 16}, false, "2", "Linux26_64", 0, false, ""},
      {"fpu sse2",
       {7, 4, 0},
       false,
       "2",
       "Linux26",
       0,
       true,
       "Hardware acceleration CPU extensions not detected."},
      {"fpu vmx hypervisor", {7, 4, 0}, false, "2", "Linux26", 0, true, "Running under Hypervisor."},
      {"fpu vmx",
       {7, 2, 17},
       true,
       "2",
       "Linux26",
       0,
       true,
       "Hardware acceleration failed with previous execution."},
      {"fpu vmx", {7, 2, 16}, true, "2", "Linux26", 0, false, ""},
      {"fpu vmx", {7, 2, 16}, false, "1", "Linux26", 0, true, "NOTE: Upgrading to ZEMLO 7.2.16 or better"},
      {"fpu vmx", {7, 3, 0}, false, "1", "Linux26", 0, false, ""},
      {"fpu sse2",
       {7, 4, 0},
       false,
       "2",
       "Ubuntu_64",
       ERR_INVALID_PARAM,
       false,
       "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it."},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", c.features);
    aid.major_version = c.client[0];
    aid.minor_version = c.client[1];
    aid.release = c.client[2];
    aid.vm_extensions_disabled = c.extensions_disabled;
    vm.cpu_count_text = c.cpus;
    vm.os_name = c.os;
    EXPECT_EQ(build(), c.result) << c.features << " " << c.os;
    // Acceleration is left at VirtualBox's default when it can be used; a command is issued only
    // to turn it off. The refused _64 row expects none either, because the build ends with an
    // error instead.
    EXPECT_EQ(env.commands_with("--hwvirtex off").size(), c.accel_off ? 1u : 0u) << c.features;
    EXPECT_THAT(log, HasSubstr(c.logged));
    if (c.result) {
      EXPECT_THAT(env.commands_with("storage"), IsEmpty());  // nothing attached
    }
  }
}

// A failed --description is tolerated: it is tried once and the build goes on. A failed --memory
// ends the build with its code, after six attempts in all, and no later command follows. If
// createvm fails there is no VM to modify, so no modifyvm may be issued.
TEST_F(Creation, FailuresEndTheBuildExceptForIgnoredSteps) {
  const char* failure = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
  env.on("--description", failure);
  env.on("--usb off", failure);
  env.on("--memory", failure);
  EXPECT_EQ(build(), static_cast<int>(0x80004005u));
  EXPECT_EQ(env.commands.back(), modify("--memory 512 "));
  EXPECT_EQ(env.commands_with("--memory").size(), 6u);  // retried as a failure that matters
  EXPECT_EQ(env.commands_with("--description").size(), 1u);

  env = vm_test::FakeVbmEnv();
  env.on("createvm", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  EXPECT_EQ(build(), static_cast<int>(0x80bb0004u));
  EXPECT_EQ(env.commands_with("modifyvm"), std::vector<std::string>{});
  // The log shows the code as a signed decimal: 0x80bb0004 is 2159738884, and less 4294967296 that
  // gives -2135228412.
  EXPECT_THAT(log, HasSubstr("Error in create for VM: -2135228412"));
}

// Both values are checked before the first command, so a refused job leaves no half-built VM
// behind. env is not replaced between the builds, which means its command list has to stay empty
// through all four of them.
TEST_F(Creation, CpuCountAndMemoryMustBeUsableNumbers) {
  vm.cpu_count_text = "2; touch pwned";
  EXPECT_EQ(build(), ERR_INVALID_PARAM);
  EXPECT_THAT(env.commands, IsEmpty());
  vm.cpu_count_text = "2";
  // A double outside the range of the integer type must not be converted, as C++ leaves the result
  // undefined. NaN needs care of its own: each ordered comparison with it is false, so a check
  // that only looks for "too small" or "too large" lets it through.
  for (double memory : {-1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    vm.memory_size_mb = memory;
    EXPECT_EQ(build(), ERR_INVALID_PARAM) << memory;
    EXPECT_THAT(env.commands, IsEmpty());
  }
}

// Inside double quotes the shell still interprets the double quote, $, the backquote and the
// backslash, so each of these gets a backslash in front. The semicolon and the parentheses have no
// meaning there and stay as they are. The name ends in a backslash, which has to be doubled or it
// would escape the closing quote and run the name into the next option.
TEST_F(Creation, HostileNamesStayQuoted) {
  vm.machine_name = "a\"b$(touch x)`y`;z\\";
  vm.machine_description = "desc \"quoted\" $HOME";
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(env.commands[0], cmd("createvm --name \"a\\\"b\\$(touch x)\\`y\\`;z\\\\\" --basefolder \"" + dir +
                                 "\" --ostype \"Linux26\" --register"));
  EXPECT_EQ(env.commands[1], cmd("modifyvm \"a\\\"b\\$(touch x)\\`y\\`;z\\\\\" --description "
                                 "\"desc \\\"quoted\\\" \\$HOME\" "));
}

// The machine file is looked for at <slot>/<name>/<name>.vbox, the place where createvm puts it
// with the slot as base folder. Attaching it takes a single registervm and sets target_vm to the
// machine name, as build_vm does.
TEST_F(Creation, AttachExistingMachineFile) {
  EXPECT_FALSE(vm.machine_file_exists());
  gk_test::make_dirs(slot.file("job_1"));
  gk_test::write_file(slot.file("job_1/job_1.vbox"), "<VirtualBox/>");
  EXPECT_TRUE(vm.machine_file_exists());
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.attach_existing_vm(), 0);
  EXPECT_THAT(capture.text(), HasSubstr("Register VM. (job_1, slot#3)\n"));
  EXPECT_EQ(vm.target_vm, "job_1");
  EXPECT_THAT(env.commands, ElementsAre(cmd("registervm \"" + dir + "/job_1/job_1.vbox\" ")));
}

// A disk is known only if showhdinfo reports it without an error; a UUID mismatch counts as
// unknown although the output describes a disk. With contextualisation and a cache disk the answer
// for the cache disk decides. The last two rows have identical output and differ just in those
// options: known with them, unknown without.
TEST_F(Creation, DiskRegistration) {
  const struct {
    std::string disk_output;
    std::string cache_output;
    bool iso_and_cache;
    bool known;
  } cases[] = {
      {vm_test::fixture_text("showhdinfo_6.x_blog-vdi-compaction.txt"), "", false, true},
      {vm_test::fixture_text("showhdinfo_4.0_wiki-upgrade-notes.txt"), "", false,
       false},  // "does not match the value"
      {"VBoxManage: error: Could not find file\nVBOX_E_FILE_ERROR (0x80bb0004)\n", "", false, false},
      {"VBoxManage: error: VBOX_E_OBJECT_NOT_FOUND\n", "", false, false},
      {"error (0x80004005)\n", vm_test::fixture_text("showhdinfo_6.x_blog-vdi-compaction.txt"), true, true},
      {"error (0x80004005)\n", vm_test::fixture_text("showhdinfo_6.x_blog-vdi-compaction.txt"), false, false},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    // The canned answers are selected by file name, so the two showhdinfo queries of one call can
    // get different results.
    env.on("vm_image.vdi", c.disk_output);
    env.on("vm_cache.vdi", c.cache_output);
    vm.enable_isocontextualization = c.iso_and_cache;
    vm.enable_cache_disk = c.iso_and_cache;
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.check_disk_registered(), c.known) << c.disk_output;
    // The disk image is the first one asked, even in the row where the cache disk settles the
    // result.
    EXPECT_EQ(env.commands[0], cmd("showhdinfo \"" + dir + "/vm_image.vdi\" "));
    // Not finding a disk is a normal outcome of this check, so even the failing queries must leave
    // stderr empty.
    EXPECT_EQ(capture.text(), "");
  }
}

// The VM to remove is found from the disk: showhdinfo names the machine using it, and that UUID is
// stored in target_vm and passed to unregistervm. Afterwards target_vm refers to the stale VM,
// until build_vm or attach_existing_vm sets it to this job's name.
TEST_F(Creation, StaleVmHoldingTheDiskIsRemoved) {
  env.on("showhdinfo", vm_test::fixture_text("showhdinfo_5.x_edk2-notes.txt"));
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  EXPECT_EQ(vm.target_vm, "9bd05bc6-6628-41fd-8380-77ab23a7833a");
  EXPECT_THAT(env.commands, Contains(cmd("unregistervm \"9bd05bc6-6628-41fd-8380-77ab23a7833a\" --delete ")));
  // The media are closed, never deleted: they are this job's files.
  for (const std::string& c : env.commands_with("closemedium")) EXPECT_THAT(c, Not(HasSubstr("--delete")));
}

// A disk that VirtualBox knows but no VM uses would still be in the media registry, so it is
// closed, and with it the floppy image and the ISO, as those options are on. No VM is unregistered
// and target_vm stays empty.
TEST_F(Creation, KnownDiskWithoutVmOnlyClosesTheMedia) {
  vm.enable_floppyio = true;
  vm.enable_isocontextualization = true;
  env.on("showhdinfo", "UUID:           36524650-f833-4cbd-ac82-899603ae2f4c\nState:          created\n");
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  EXPECT_THAT(env.commands_with("closemedium"),
              ElementsAre(cmd("closemedium disk \"" + dir + "/vm_image.vdi\" "),
                          cmd("closemedium floppy \"" + dir + "/vm_floppy_3.img\" "),
                          cmd("closemedium dvd \"" + dir + "/vm_isocontext.iso\" ")));
  EXPECT_THAT(env.commands_with("unregistervm"), IsEmpty());
  EXPECT_EQ(vm.target_vm, "");

  // With a cache disk, the cache disk is asked instead, and an unused one
  // leaves everything as it is.
  env = vm_test::FakeVbmEnv();
  env.on("showhdinfo", "UUID:           36524650-f833-4cbd-ac82-899603ae2f4c\nState:          created\n");
  vm.enable_cache_disk = true;
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  // Both disks are queried, the image first. The exact list also shows that no closemedium
  // follows, unlike in the first half of the test.
  EXPECT_THAT(env.commands, ElementsAre(cmd("showhdinfo \"" + dir + "/vm_image.vdi\" "),
                                        cmd("showhdinfo \"" + dir + "/vm_cache.vdi\" ")));
}

// The image is known but unused, and it is the cache disk that leads to the VM. The UUID is taken
// from inside the parentheses, not the name "old" in front of it.
TEST_F(Creation, StaleVmFoundThroughTheCacheDisk) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  env.on("vm_image.vdi", "UUID:  1234\nState:  created\n");
  env.on("vm_cache.vdi", "In use by VMs:  old (UUID: 11111111-2222-3333-4444-555555555555)\n");
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  EXPECT_EQ(vm.target_vm, "11111111-2222-3333-4444-555555555555");
  EXPECT_THAT(env.commands_with("unregistervm"), Not(IsEmpty()));
}

// An error from the query is passed on and nothing is closed. check_disk_registered, given the
// same code in DiskRegistration, just reports the disk as unknown.
TEST_F(Creation, StaleDiskQueryFailureIsReturned) {
  env.on("showhdinfo", "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm.remove_stale_vm(), static_cast<int>(0x80004005u));
  EXPECT_THAT(env.commands_with("closemedium"), IsEmpty());
}

}  // namespace

// --- Against the VBoxManage stand-in. -------------------------------------

namespace {

class StandinCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the tests may use
    // standin without checking it for null.
    if (!vm_test::StandinSession::available()) GTEST_SKIP() << "stand-in not built";
    standin.reset(new vm_test::StandinSession());
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 4;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
    // The name is relative, so the file lands in the working directory, which is also the slot
    // that build_vm takes the disk from.
    gk_test::write_file("vm_image.vdi", "#guest-scenario\n");
  }
  // A controller for the VM `name` in the current slot, VirtualBox detected.
  std::unique_ptr<vboxmanage::VBOX_VM> controller(const std::string& name) {
    std::unique_ptr<vboxmanage::VBOX_VM> vm(new vboxmanage::VBOX_VM());
    vm->init_data = &aid;
    vm->machine_name = name;
    vm->machine_description = "job of slot 3";
    vm->os_name = "Linux26";
    vm->memory_size_mb = 256;
    vm->cpu_count_text = "1";
    vm->disk_image_file = "vm_image.vdi";
    vm->floppy_image_file = "vm_floppy_3.img";
    EXPECT_EQ(vm->setup_environment(), 0);
    return vm;
  }
  // The stand-in's log from entry `from` on, without the detection commands.
  std::vector<std::string> logged_since(size_t from) const {
    std::vector<std::string> log = standin->command_log();
    // from must not exceed the number of entries logged so far, or the iterator range is invalid.
    return std::vector<std::string>(log.begin() + static_cast<long>(from), log.end());
  }
  std::string slot_dir() const {
    std::string dir;
    // Asks VBOX_VM for the folder, so that expected paths are spelled just as build_vm spells
    // them.
    vboxmanage::VBOX_VM().current_directory(dir);
    return dir;
  }

  std::unique_ptr<vm_test::StandinSession> standin;
  APP_INIT_DATA aid;
};

TEST_F(StandinCreation, PlainVmExactCommandsAndState) {
  auto vm = controller("job_1");
  EXPECT_EQ(standin->command_log(),
            (std::vector<std::string>{"VBoxManage -q --version", "VBoxManage -q list systemproperties"}));
  vm_test::StderrCapture capture;
  ASSERT_EQ(vm->build_vm(), 0) << capture.text();
  const std::string slot = slot_dir();
  const std::string additions = standin->vbox_home() + "/VBoxGuestAdditions.iso";
  // Starts at 2 to leave out the detection commands checked above. The log is written from the
  // arguments as received, so the quotes of the original command line are gone and appear only
  // around an argument that is empty or contains blanks.
  EXPECT_EQ(logged_since(2),
            (std::vector<std::string>{
                "VBoxManage -q createvm --name job_1 --basefolder " + slot + " --ostype Linux26 --register",
                "VBoxManage -q modifyvm job_1 --description \"job of slot 3\"",
                "VBoxManage -q modifyvm job_1 --memory 256",
                "VBoxManage -q modifyvm job_1 --cpus 1",
                "VBoxManage -q modifyvm job_1 --acpi on --ioapic on",
                "VBoxManage -q modifyvm job_1 --boot1 disk --boot2 dvd --boot3 none --boot4 none",
                "VBoxManage -q modifyvm job_1 --nic1 nat --natdnsproxy1 on --cableconnected1 off",
                "VBoxManage -q modifyvm job_1 --cableconnected1 off",
                "VBoxManage -q modifyvm job_1 --usb off",
                "VBoxManage -q modifyvm job_1 --uart1 off --uart2 off",
                "VBoxManage -q modifyvm job_1 --lpt1 off --lpt2 off",
                "VBoxManage -q modifyvm job_1 --audio none",
                "VBoxManage -q modifyvm job_1 --clipboard disabled",
                "VBoxManage -q modifyvm job_1 --draganddrop disabled",
                "VBoxManage -q storagectl job_1 --name \"Hard Disk Controller\" --add ide --controller PIIX4",
                "VBoxManage -q storageattach job_1 --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                "--type hdd --setuuid \"\" --medium " +
                    slot + "/vm_image.vdi",
                "VBoxManage -q storageattach job_1 --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                "--type dvddrive --medium " +
                    additions,
                "VBoxManage -q bandwidthctl job_1 add job_1_net --type network --limit 1024G",
            }));
  // Reads the settings back from the VM, which shows that the commands took effect and were not
  // merely sent.
  auto info = standin->vm_info("job_1");
  EXPECT_EQ(info["memory"], "256");
  EXPECT_EQ(info["cpus"], "1");
  EXPECT_EQ(info["boot1"], "disk");
  EXPECT_EQ(info["ioapic"], "on");
  EXPECT_EQ(info["nic1"], "nat");
  EXPECT_EQ(info["cableconnected1"], "off");
  EXPECT_EQ(info["audio"], "none");
  EXPECT_EQ(info["storagecontrollertype0"], "PIIX4");
  EXPECT_EQ(info["Hard Disk Controller-0-0"], slot + "/vm_image.vdi");
  EXPECT_EQ(info["Hard Disk Controller-1-0"], additions);
  EXPECT_EQ(info["BandwidthGroup1"], "job_1_net,network,1024G");
  EXPECT_EQ(info["CfgFile"], slot + "/job_1/job_1.vbox");
}

// Switches on the options together to fix their order: both controllers exist before anything is
// attached, forwarding rules follow the drives, and the shared folder comes last.
TEST_F(StandinCreation, FullyFeaturedVm) {
  auto vm = controller("job_1");
  vm->enable_isocontextualization = true;
  vm->enable_cache_disk = true;
  vm->enable_floppyio = true;
  vm->enable_network = true;
  vm->enable_shared_directory = true;
  vm->enable_remotedesktop = true;
  vm->iso_image_file = "vm_isocontext.iso";
  vm->cache_disk_file = "vm_cache.vdi";
  vm->pf_guest_port = 80;
  // A host port set beforehand is kept; one is chosen only when the value is 0, as in
  // PortForwardingOnlyWithNetwork.
  vm->pf_host_port = 8080;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 2222;
  remote.guest_port = 22;
  remote.is_remote = true;
  vm->port_forwards.push_back(remote);
  gk_test::write_file("vm_isocontext.iso", "#guest-scenario\n");
  gk_test::write_file("vm_cache.vdi", "");
  gk_test::make_dirs("shared");
  vm_test::StderrCapture capture;
  ASSERT_EQ(vm->build_vm(), 0) << capture.text();
  const std::string slot = slot_dir();
  std::vector<std::string> log = logged_since(2);
  const std::string attach = "VBoxManage -q storageattach job_1 --storagectl \"Hard Disk Controller\" ";
  // Skips createvm and the thirteen modifyvm calls up to --draganddrop, which
  // PlainVmExactCommandsAndState lists in full. Adding a step before the storage controller means
  // changing this 14.
  std::vector<std::string> tail(log.begin() + 14, log.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "VBoxManage -q storagectl job_1 --name \"Hard Disk Controller\" --add sata --controller "
                "IntelAHCI --hostiocache off --portcount 3",
                "VBoxManage -q storagectl job_1 --name \"Floppy Controller\" --add floppy",
                attach + "--port 0 --device 0 --type dvddrive --medium " + slot + "/vm_isocontext.iso",
                attach + "--port 2 --device 0 --type dvddrive --medium " + standin->vbox_home() +
                    "/VBoxGuestAdditions.iso",
                attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium " + slot + "/vm_cache.vdi",
                "VBoxManage -q storageattach job_1 --storagectl \"Floppy Controller\" --port 0 --device 0 "
                "--medium " +
                    slot + "/vm_floppy_3.img",
                "VBoxManage -q bandwidthctl job_1 add job_1_net --type network --limit 1024G",
                "VBoxManage -q modifyvm job_1 --natpf1 ,tcp,,2222,,22",
                "VBoxManage -q modifyvm job_1 --natpf1 ,tcp,127.0.0.1,8080,,80",
                "VBoxManage -q list extpacks",
                "VBoxManage -q modifyvm job_1 --vrde on --vrdeextpack default --vrdeauthlibrary default "
                "--vrdeauthtype null --vrdeport " +
                    std::to_string(vm->desktop_port),
                "VBoxManage -q sharedfolder add job_1 --name shared --hostpath " + slot + "/shared",
            }));
  // This command is among the 14 entries cut from tail, so it is looked up in the full log.
  EXPECT_THAT(log, Contains("VBoxManage -q modifyvm job_1 --cableconnected1 on"));
  auto info = standin->vm_info("job_1");
  EXPECT_EQ(info["cableconnected1"], "on");
  EXPECT_EQ(info["storagecontrollertype0"], "IntelAHCI");
  EXPECT_EQ(info["storagecontrollerportcount0"], "3");
  EXPECT_EQ(info["vrde"], "on");
  EXPECT_EQ(info["vrdeport"], std::to_string(vm->desktop_port));
  EXPECT_EQ(info["SharedFolderPathMachineMapping1"], slot + "/shared");
  // Joined into one text so that the test does not depend on which rule gets which index.
  std::string forwards = info["Forwarding(0)"] + " " + info["Forwarding(1)"];
  EXPECT_THAT(forwards, HasSubstr(",tcp,,2222,,22"));
  EXPECT_THAT(forwards, HasSubstr(",tcp,127.0.0.1,8080,,80"));
  EXPECT_EQ(gk_test::read_file("vm_floppy_3.img").size(), static_cast<size_t>(FloppyIO::kImageSize));
}

// Neither a VM nor a machine file exists, so bring_up has to create the VM. With registration_only
// it stops after that and returns ERR_FOPEN even though registration worked; the proof of success
// is check_registered changing from ERR_NOT_FOUND to 0.
TEST_F(StandinCreation, BringUpRegistersFromNothing) {
  auto vm = controller("job_1");
  vm->registration_only = true;
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm->check_registered(), ERR_NOT_FOUND);
  EXPECT_EQ(vm->bring_up(false), ERR_FOPEN);  // registered, and told to go no further
  EXPECT_EQ(vm->check_registered(), 0);
  EXPECT_THAT(capture.text(), HasSubstr("Create VM. (job_1, slot#3)"));
}

TEST_F(StandinCreation, BringUpRegistersTheMachineFileLeftInTheSlot) {
  {
    auto first = controller("job_1");
    vm_test::StderrCapture capture;
    ASSERT_EQ(first->build_vm(), 0);
  }
  // Without --delete the VM is forgotten but its machine file stays, which is the situation the
  // second controller has to deal with.
  gk_test::run_program({"VBoxManage", "-q", "unregistervm", "job_1"});
  ASSERT_TRUE(gk_test::path_exists("job_1/job_1.vbox"));
  auto vm = controller("job_1");
  vm->registration_only = true;
  // Taken after controller(), so its detection commands are not part of the entries examined
  // below.
  size_t before = standin->command_log().size();
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm->bring_up(false), ERR_FOPEN);
  EXPECT_THAT(capture.text(), HasSubstr("Register VM. (job_1, slot#3)"));
  EXPECT_THAT(logged_since(before), Contains("VBoxManage -q registervm " + slot_dir() + "/job_1/job_1.vbox"));
  EXPECT_THAT(logged_since(before), Not(Contains(HasSubstr("createvm"))));
  // No VM was created this time, so the memory size can only come from the machine file that was
  // registered again.
  EXPECT_EQ(standin->vm_info("job_1")["memory"], "256");
}

// Both controllers use vm_image.vdi in the same slot, so old_job holds the disk that job_1 needs.
// bring_up has to find that VM through the disk, remove it and then build its own.
TEST_F(StandinCreation, BringUpClearsAwayAStaleVmHoldingTheDisk) {
  {
    auto old = controller("old_job");
    vm_test::StderrCapture capture;
    ASSERT_EQ(old->build_vm(), 0);
  }
  // Read now because the information is gone once bring_up has removed the VM.
  std::string old_uuid = standin->vm_info("old_job")["UUID"];
  ASSERT_FALSE(old_uuid.empty());
  auto vm = controller("job_1");
  vm->registration_only = true;
  size_t before = standin->command_log().size();
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm->bring_up(false), ERR_FOPEN);
  capture.text();
  EXPECT_THAT(logged_since(before), Contains("VBoxManage -q unregistervm " + old_uuid + " --delete"));
  EXPECT_TRUE(standin->vm_info("old_job").empty());
  EXPECT_EQ(standin->vm_info("job_1")["Hard Disk Controller-0-0"], slot_dir() + "/vm_image.vdi");
  // The old VM was unregistered with --delete while both jobs share this disk file, so its
  // survival has to be checked separately.
  EXPECT_TRUE(gk_test::path_exists("vm_image.vdi"));  // the job's own disk survives
}

// Folder, VM name, description and OS type all contain characters the shell would act on. A value
// that was split or expanded would show up as a different path or name in the VM's state, or as a
// file named pwned.
TEST_F(StandinCreation, HostileValuesArriveAsOneUnchangedArgument) {
  const std::string hostile_dir = "slot \"q\" $(touch pwned) `touch pwned`; touch pwned \\";
  gk_test::make_dirs(hostile_dir);
  // Has to come before controller() and the files below: slot paths are derived from the working
  // directory, so this puts the awkward folder name into each of them.
  ASSERT_EQ(chdir(hostile_dir.c_str()), 0);
  gk_test::write_file("vm_image.vdi", "");
  gk_test::make_dirs("shared");
  const std::string name = "job \"1\" $(touch pwned) `touch pwned`; touch pwned";
  auto vm = controller(name);
  vm->machine_description = "it's \"$HOME\" `id` ; rm -rf x";
  vm->os_name = "Linux26 $(touch pwned)";
  vm->enable_shared_directory = true;
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm->build_vm(), 0) << capture.text();
  // Looking the VM up again by its name shows that the name was stored unchanged.
  EXPECT_EQ(vm->check_registered(), 0);
  std::string log = capture.text();
  EXPECT_THAT(log, Not(HasSubstr("Error in")));
  const std::string slot = slot_dir();
  EXPECT_THAT(slot, HasSubstr(hostile_dir));
  auto info = standin->vm_info(name);
  EXPECT_EQ(info["CfgFile"], slot + "/" + name + "/" + name + ".vbox");
  EXPECT_EQ(info["Hard Disk Controller-0-0"], slot + "/vm_image.vdi");
  EXPECT_EQ(info["SharedFolderPathMachineMapping1"], slot + "/shared");
  EXPECT_TRUE(gk_test::path_exists(name + "/" + name + ".vbox"));
  // Nothing ran: no file named pwned anywhere below the scratch folder.
  gk_test::RunResult found = gk_test::run_program({"find", standin->path(), "-name", "pwned"});
  EXPECT_EQ(found.out, "");
  // The working directory belongs to the whole process; this goes back to the session's own folder
  // before the session is torn down.
  ASSERT_EQ(chdir(standin->path().c_str()), 0);
}

// showvminfo is held up for 30 seconds and the limit is half a second. check_registered reports
// the timeout as such, while bring_up turns it into VBOX_CLEANUP_NEEDED instead of taking the VM
// for missing and creating it.
TEST_F(StandinCreation, HungVBoxManageTimesOut) {
  standin->set_faults("delay command=showvminfo seconds=30\n");
  auto vm = controller("job_1");
  vm->vbm_time_limit = 0.5;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vm->check_registered(), ERR_TIMEOUT);
  vm_test::StderrCapture capture;
  EXPECT_EQ(vm->bring_up(false), VBOX_CLEANUP_NEEDED);
  // Covers both calls together. Ten seconds is well below a single 30 second delay, so the test
  // passes only if the hanging commands were really given up.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
}

}  // namespace
