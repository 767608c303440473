// The stand-in driven through the command sequences that create, configure
// and remove a job's VM, in the exact form the controller builds them (run
// through the shell, values in double quotes), for the option combinations
// of a job description.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

using gk_test::path_exists;
using gk_test::write_file;

// One option set, read by build, by the test's expectations and by remove, which must all
// interpret a field the same way. The cases fill it by position, so inserting or swapping a bool
// still compiles while silently changing what existing cases mean.
struct JOB_CASE {
  // Also becomes the last part of the test's name, so it has to be unique among the cases and made
  // of letters and digits, as GoogleTest requires.
  const char* label;
  bool iso;  // contextualisation ISO, SATA controller
  bool cache_disk;  // with iso only
  bool floppy;
  bool bridged;
  bool network;
  bool remote_desktop;
  bool extpack;  // the host has the extension pack
  bool delete_media;  // remove the VM with closemedium --delete
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JOB_CASE& c, std::ostream* os) { *os << c.label; }

// A value in double quotes with the controller's escaping: a backslash
// before \ " $ and backquote.
std::string q(const std::string& value) {
  // The result is shell text, not the value itself: a$b becomes "a\$b" in quotes, which the shell
  // turns back into a$b.
  std::string text = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') text += '\\';
    text += c;
  }
  // The space after the closing quote lets callers append the next option directly. Literals that
  // follow q() therefore start without a space.
  return text + "\" ";
}

// Runs one command and fails the test when it reports an error code.
void ok(const STANDIN& s, const std::string& args) {
  gk_test::RunResult r = s.shell(args);
  // A non-fatal expectation, so the remaining commands of a sequence still run after one fails.
  // The command and its output are printed to show which step it was.
  EXPECT_EQ(first_code(r.out), 0ul) << args << "\n" << r.out;
}

// Reads the path from the property listing: finds the label, takes the rest of that line and drops
// the padding. Relies on the line being present with a path on it.
std::string additions_iso(const STANDIN& s) {
  std::string out = s.shell("list systemproperties").out;
  size_t at = out.find("Default Guest Additions ISO:");
  // 28 is the length of the label including its colon, so the cut starts right behind it and ends
  // before the newline.
  std::string rest = out.substr(at + 28, out.find('\n', at) - at - 28);
  return rest.substr(rest.find_first_not_of(' '));
}

// The creation sequence: create, memory and CPUs, chipset, boot, network,
// devices off, storage, media, throttle group, port forward, remote
// desktop, shared folder.
void build(const STANDIN& s, const JOB_CASE& c, const std::string& vm) {
  // Ends in a slash for joining file names. The --basefolder argument uses s.slot() without it.
  std::string slot = s.slot() + "/";
  std::string m = "modifyvm " + q(vm);
  ok(s,
     "createvm --name " + q(vm) + "--basefolder " + q(s.slot()) + "--ostype " + q("Linux26") + "--register");
  // Holds the characters q() escapes, apart from the backslash, so a mistake in quoting would
  // change the stored text or let the shell expand $5 or run now.
  ok(s, m + "--description " + q("job \"one\" costs $5 `now`"));
  ok(s, m + "--memory 256 ");
  ok(s, m + "--cpus 2 ");
  ok(s, m + "--acpi on --ioapic on ");
  ok(s, m + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ");
  if (c.bridged) {
    ok(s, m + "--nic1 bridged --cableconnected1 off ");
    std::string bridges = s.shell("list bridgedifs").out;
    // A fatal assertion returns from build only, not from the calling test, and is allowed here
    // because build returns void.
    ASSERT_NE(bridges.find("Name:            eth0"), std::string::npos) << bridges;
    ok(s, m + "--bridgeadapter1 " + q("eth0"));
  } else {
    ok(s, m + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ");
  }
  // Both network branches leave the cable off; this later command decides the final state, so it
  // has to come after them.
  ok(s, m + (c.network ? "--cableconnected1 on " : "--cableconnected1 off "));
  // One command per group, as separate modifyvm calls. The test later reads back usb, uart, lpt
  // and audio; for clipboard and drag and drop it only matters that the command is accepted.
  for (const char* devices : {"--usb off ", "--uart1 off --uart2 off ", "--lpt1 off --lpt2 off ",
                              "--audio none ", "--clipboard disabled ", "--draganddrop disabled "}) {
    ok(s, m + devices);
  }
  std::string ctl = "storagectl " + q(vm) + "--name \"Hard Disk Controller\" ";
  // The SATA form needs three ports because the media below use port 0 for the context ISO, 1 for
  // the cache disk and 2 for the additions ISO.
  ok(s, ctl + (c.iso ? "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"
                     : "--add \"ide\" --controller \"PIIX4\" "));
  if (c.floppy) ok(s, "storagectl " + q(vm) + "--name \"Floppy Controller\" --add floppy ");
  std::string attach = "storageattach " + q(vm) + "--storagectl \"Hard Disk Controller\" ";
  std::string additions = additions_iso(s);
  if (c.iso) {
    ok(s, attach + "--port 0 --device 0 --type dvddrive --medium " + q(slot + "context.iso"));
    // Stays on port 2 even without a cache disk, which leaves port 1 empty; the test expects
    // exactly that gap.
    ok(s, attach + "--port 2 --device 0 --type dvddrive --medium " + q(additions));
    if (c.cache_disk) {
      ok(s, attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium " + q(slot + "cache.vdi"));
    }
  } else {
    ok(s, attach + "--port 0 --device 0 --type hdd --setuuid \"\" --medium " + q(slot + "vm_image.vdi"));
    ok(s, attach + "--port 1 --device 0 --type dvddrive --medium " + q(additions));
  }
  if (c.floppy) {
    ok(s, "storageattach " + q(vm) + "--storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
              q(slot + "vm_floppy.img"));
  }
  // The group name is derived from the VM name, here zemlo_job_1_net. remove builds the same name,
  // so the two must change together.
  ok(s, "bandwidthctl " + q(vm) + "add " + q(vm + "_net") + "--type network --limit 1024G ");
  // The first field, the rule's name, is left empty. The rule is then listed under a name made
  // from protocol, host port and guest port: tcp_5000_80.
  if (c.network) ok(s, m + "--natpf1 " + q(",tcp,127.0.0.1,5000,,80"));
  if (c.remote_desktop) {
    std::string packs = s.shell("list extpacks").out;
    // Both the pack's name and its VBoxVRDP module must be listed. Comparing the outcome with
    // c.extpack keeps a wrongly missing pack from just skipping the remote desktop step unnoticed.
    bool usable = packs.find("Oracle VM VirtualBox Extension Pack") != std::string::npos &&
                  packs.find("VBoxVRDP") != std::string::npos;
    EXPECT_EQ(usable, c.extpack) << packs;
    if (usable) {
      ok(s,
         m + "--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null --vrdeport 5901 ");
    }
  }
  ok(s, "sharedfolder add " + q(vm) + "--name \"shared\" --hostpath \"" + slot + "shared\"");
}

// The removal sequence: snapshots, throttle group, controllers, the VM,
// then the media.
void remove(const STANDIN& s, const JOB_CASE& c, const std::string& vm) {
  std::string slot = s.slot() + "/";
  std::string del = c.delete_media ? "--delete " : "";
  // Run without ok(), so an error code from this listing does not fail the test.
  s.shell("snapshot " + q(vm) + "list ");
  ok(s, "bandwidthctl " + q(vm) + "remove " + q(vm + "_net"));
  // Removing the controllers detaches the media, and must come before the two steps that follow.
  // unregistervm --delete deletes disks that are still attached, which would break the cases that
  // keep their media, and closemedium refuses a disk that is in use.
  ok(s, "storagectl " + q(vm) + "--name \"Hard Disk Controller\" --remove ");
  if (c.floppy) ok(s, "storagectl " + q(vm) + "--name \"Floppy Controller\" --remove ");
  ok(s, "unregistervm " + q(vm) + "--delete ");
  if (c.iso) {
    // With an empty del the medium is only forgotten and its file stays; with --delete the file
    // goes too.
    ok(s, "closemedium dvd " + q(slot + "context.iso") + del);
    if (c.cache_disk) ok(s, "closemedium disk " + q(slot + "cache.vdi") + del);
  } else {
    ok(s, "closemedium disk " + q(slot + "vm_image.vdi") + del);
  }
  if (c.floppy) ok(s, "closemedium floppy " + q(slot + "vm_floppy.img") + del);
}

// Holds no state of its own; each case creates a fresh STANDIN in the test body.
class JobCombination : public ::testing::TestWithParam<JOB_CASE> {};

// Takes one option set through a VM's whole life: build it, compare the reported settings, run the
// guest, power off, remove, then check which files and registrations are left.
TEST_P(JobCombination, BuildsRunsAndRemovesTheConfiguredVm) {
  const JOB_CASE& c = GetParam();
  STANDIN s;
  // Has to be written before build, which lists the extension packs to decide on remote desktop.
  if (!c.extpack) s.write_faults("no-extpack\n");
  // All four files exist in every case, used or not. Whichever one boots has a scenario to run,
  // and the final checks can tell a deleted file from an untouched one.
  for (const char* f : {"vm_image.vdi", "context.iso", "cache.vdi", "vm_floppy.img"}) {
    write_file(s.slot_file(f), "#guest-scenario\nrun 0.05\nfraction fraction_done 1\n");
  }
  const std::string vm = "zemlo_job_1";
  build(s, c, vm);

  auto info = s.info(vm);
  EXPECT_EQ(info["name"], vm);
  // The double quotes come back with a backslash in front, while the dollar sign and backquotes
  // come back plain.
  EXPECT_EQ(info["description"], "job \\\"one\\\" costs $5 `now`");
  EXPECT_EQ(info["memory"], "256");
  EXPECT_EQ(info["cpus"], "2");
  EXPECT_EQ(info["boot1"], "disk");
  EXPECT_EQ(info["storagecontrollertype0"], c.iso ? "IntelAHCI" : "PIIX4");
  EXPECT_EQ(info["storagecontrollerportcount0"], c.iso ? "3" : "2");
  EXPECT_EQ(info["storagecontrollerhostiocache0"], c.iso ? "off" : "on");
  std::string slot = s.slot() + "/";
  // The key is controller name, port and device, and its surrounding quotes are part of it. An
  // empty expected value means nothing is attached there.
  EXPECT_EQ(info["\"Hard Disk Controller-0-0\""], slot + (c.iso ? "context.iso" : "vm_image.vdi"));
  EXPECT_EQ(info["\"Hard Disk Controller-1-0\""],
            c.iso ? (c.cache_disk ? slot + "cache.vdi" : "") : s.home() + "/VBoxGuestAdditions.iso");
  EXPECT_EQ(info["\"Hard Disk Controller-2-0\""], c.iso ? s.home() + "/VBoxGuestAdditions.iso" : "");
  EXPECT_EQ(info["\"Floppy Controller-0-0\""], c.floppy ? slot + "vm_floppy.img" : "");
  EXPECT_EQ(info["nic1"], c.bridged ? "bridged" : "nat");
  EXPECT_EQ(info["bridgeadapter1"], c.bridged ? "eth0" : "");
  EXPECT_EQ(info["cableconnected1"], c.network ? "on" : "off");
  EXPECT_EQ(info["Forwarding(0)"], c.network ? "tcp_5000_80,tcp,127.0.0.1,5000,,80" : "");
  // Without the pack build never sends the vrde options, so the settings stay off and at port 3389
  // even though the case asks for remote desktop.
  EXPECT_EQ(info["vrde"], c.remote_desktop && c.extpack ? "on" : "off");
  EXPECT_EQ(info["vrdeport"], c.remote_desktop && c.extpack ? "5901" : "3389");
  EXPECT_EQ(info["BandwidthGroup1"], vm + "_net,network,1024G");
  EXPECT_EQ(info["SharedFolderPathMachineMapping1"], slot + "shared");
  for (const char* off : {"usb", "uart1", "uart2", "lpt1", "lpt2"}) EXPECT_EQ(info[off], "off") << off;
  EXPECT_EQ(info["audio"], "none");

  // The boot medium's scenario runs and writes into the shared folder.
  ok(s, "startvm " + q(vm) + "--type headless");
  // startvm returns without waiting for the scenario to finish, so the file has to be polled for.
  EXPECT_TRUE(wait_until([&] { return path_exists(s.slot_file("shared/fraction_done")); }));
  // Needed before remove, because a running VM refuses both controller removal and unregistering.
  ok(s, "controlvm " + q(vm) + "poweroff");
  EXPECT_EQ(s.state(vm), "poweroff");

  remove(s, c, vm);
  EXPECT_EQ(first_code(s.shell("showvminfo " + q(vm) + "--machinereadable ").out), 0x80bb0001ul);
  EXPECT_FALSE(path_exists(s.slot_file(vm)));
  std::string image = c.iso ? "context.iso" : "vm_image.vdi";
  EXPECT_EQ(path_exists(s.slot_file(image)), !c.delete_media);
  // A case without a floppy never registers this image, so the file must survive even when media
  // are deleted.
  EXPECT_EQ(path_exists(s.slot_file("vm_floppy.img")), !(c.floppy && c.delete_media));
  // Two different errors: 0x80bb0004 when the file is gone, 0x80bb0001 when it exists but is not
  // registered. PlainNatNetworkOn deletes the image and gets the first; the ISO cases never attach
  // it, so it stays on disk and gives the second.
  EXPECT_EQ(first_code(s.shell("showhdinfo " + q(slot + "vm_image.vdi")).out),
            c.delete_media && !c.iso ? 0x80bb0004ul : 0x80bb0001ul);
}

// Values follow the field order of JOB_CASE. The last case, for example, sets floppy, network and
// remote_desktop, with no extension pack and media kept. The lambda turns the label into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Options, JobCombination,
    ::testing::Values(JOB_CASE{"PlainNatNetworkOn", false, false, false, false, true, false, true, true},
                      JOB_CASE{"PlainNatNetworkOff", false, false, false, false, false, false, true, false},
                      JOB_CASE{"IsoWithCacheDiskAndFloppy", true, true, true, false, true, false, true, true},
                      JOB_CASE{"IsoWithoutCacheDisk", true, false, false, false, false, false, true, false},
                      JOB_CASE{"BridgedWithRemoteDesktop", false, false, false, true, true, true, true, true},
                      JOB_CASE{"RemoteDesktopWithoutExtensionPack", false, false, true, false, true, true,
                               false, false}),
    [](const ::testing::TestParamInfo<JOB_CASE>& info) { return std::string(info.param.label); });

TEST(Registration, MachineFileOutlivesUnregisterAndRegistersAgain) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  std::string file = s.slot_file("vm_a/vm_a.vbox");
  ASSERT_TRUE(path_exists(file));
  EXPECT_EQ(s.vbm({"unregistervm", "vm_a"}).exit_status, 0);
  EXPECT_EQ(first_code(s.vbm({"showvminfo", "vm_a"}).out), 0x80bb0001ul);
  EXPECT_TRUE(path_exists(file));
  ASSERT_EQ(s.shell("registervm \"" + file + "\" ").exit_status, 0);
  // These settings can only come from the machine file, since unregistering made the VM unknown;
  // they show that the file holds the full configuration.
  auto info = s.info("vm_a");
  EXPECT_EQ(info["SharedFolderNameMachineMapping1"], "shared");
  EXPECT_EQ(info["\"Hard Disk Controller-0-0\""], s.slot_file("vm_a.vdi"));
  // Registering twice, or a file that is not there, is refused.
  EXPECT_EQ(first_code(s.shell("registervm \"" + file + "\" ").out), 0x80bb000cul);
  EXPECT_EQ(first_code(s.shell("registervm \"" + s.slot_file("none/none.vbox") + "\" ").out), 0x80bb0004ul);
}

TEST(Registration, UnregisterDeleteRemovesAttachedDisksAndTheFolder) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  auto r = s.vbm({"unregistervm", "vm_a", "--delete"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_FALSE(path_exists(s.slot_file("vm_a")));
  // The disk lies beside the VM's folder, not in it, so removing the folder alone would not have
  // deleted it.
  EXPECT_FALSE(path_exists(s.slot_file("vm_a.vdi")));  // still attached, so deleted with the VM
  EXPECT_EQ(first_code(s.vbm({"showhdinfo", s.slot_file("vm_a.vdi")}).out), 0x80bb0004ul);
}

TEST(Registration, StaleDiskNamesTheVmUsingItAndCannotBeClosedWhileAttached) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  std::string uuid = s.info("vm_a")["UUID"];
  std::string disk = s.slot_file("vm_a.vdi");
  std::string out = s.shell("showhdinfo \"" + disk + "\" ").out;
  size_t marker = out.find("(UUID: ");
  ASSERT_NE(marker, std::string::npos) << out;
  // 7 is the length of the marker text, so this cuts out just the UUID up to the closing
  // parenthesis.
  EXPECT_EQ(out.substr(marker + 7, out.find(')', marker) - marker - 7), uuid);
  EXPECT_EQ(first_code(s.vbm({"closemedium", "disk", disk}).out), 0x80bb000cul);
  // Detached, it closes; the file stays without --delete.
  s.vbm({"storagectl", "vm_a", "--name", "Hard Disk Controller", "--remove"});
  EXPECT_EQ(s.vbm({"closemedium", "disk", disk}).exit_status, 0);
  EXPECT_TRUE(path_exists(disk));
  // Not found rather than a file error: the file is still there, but closing it ended its
  // registration.
  EXPECT_EQ(first_code(s.vbm({"showhdinfo", disk}).out), 0x80bb0001ul);
}

// As VirtualBox does, a medium is known by the file its path resolves to,
// and --delete deletes that file: through a link, the file it points to.
TEST(Registration, CloseDeleteOfALinkDeletesTheFileItResolvesTo) {
  STANDIN s;
  const std::string target = s.slot_file("elsewhere.vdi");
  const std::string link = s.slot_file("linked.vdi");
  write_file(target, "#guest-scenario\nrun 0.01\n");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ASSERT_EQ(s.vbm({"createvm", "--name", "vm_l", "--basefolder", s.slot(), "--register"}).exit_status, 0);
  ASSERT_EQ(s.vbm({"storagectl", "vm_l", "--name", "c", "--add", "ide", "--controller", "PIIX4"}).exit_status,
            0);
  auto attached = s.vbm({"storageattach", "vm_l", "--storagectl", "c", "--port", "0", "--device", "0",
                         "--type", "hdd", "--medium", link});
  ASSERT_EQ(attached.exit_status, 0) << attached.out;
  // Detaches the disk first, as closemedium refuses one that a VM still uses.
  ASSERT_EQ(s.vbm({"storagectl", "vm_l", "--name", "c", "--remove"}).exit_status, 0);
  auto r = s.vbm({"closemedium", "disk", link, "--delete"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_FALSE(path_exists(target)) << "the file the link resolves to stays";
  struct stat entry;
  // lstat looks at the link itself; stat would follow it to the deleted target and fail.
  EXPECT_EQ(0, lstat(link.c_str(), &entry)) << "the link stays, pointing at nothing";
}

TEST(Registration, VmWhoseFolderVanishedCanBeCreatedAgainOnce) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  gk_test::remove_tree(s.slot_file("vm_a"));  // a slot wiped without unregistering
  EXPECT_EQ(first_code(s.vbm({"showvminfo", "vm_a"}).out), 0x80bb0001ul);
  ASSERT_EQ(s.vbm({"createvm", "--name", "vm_a", "--basefolder", s.slot(), "--register"}).exit_status, 0);
  std::string listed = s.vbm({"list", "vms"}).out;
  // First and last match being equal means the name is not listed twice. It would also hold for no
  // match, but the unregistering below succeeds only if the VM is there.
  EXPECT_EQ(listed.find("\"vm_a\""), listed.rfind("\"vm_a\"")) << listed;
  ASSERT_EQ(s.vbm({"unregistervm", "vm_a", "--delete"}).exit_status, 0);
  // An empty list shows that the entry of the wiped VM was dropped too, not just hidden behind the
  // new one.
  EXPECT_EQ(s.vbm({"list", "vms"}).out, "");
}

TEST(Registration, CreateRefusesAnExistingMachineFileOrName) {
  STANDIN s;
  ASSERT_EQ(s.vbm({"createvm", "--name", "vm_a", "--basefolder", s.slot(), "--register"}).exit_status, 0);
  // Here both the machine file and the name are taken, and the file error is the one reported. The
  // next attempt uses another base folder, where no such file exists, so only the name clashes and
  // the code differs.
  EXPECT_EQ(first_code(s.vbm({"createvm", "--name", "vm_a", "--basefolder", s.slot(), "--register"}).out),
            0x80bb0004ul);
  gk_test::make_dirs(s.slot_file("other"));
  EXPECT_EQ(
      first_code(
          s.vbm({"createvm", "--name", "vm_a", "--basefolder", s.slot_file("other"), "--register"}).out),
      0x80bb000cul);
}

// The rule a stale VM of the same job runs into: its disk cannot be
// attached to the new VM until the stale one lets it go, and a new UUID
// (what the controller always asks for) does not make it another disk.
TEST(Registration, DiskHeldByAnotherVmIsRefusedEvenUnderANewUuid) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  const std::string disk = s.slot_file("vm_a.vdi");
  ASSERT_EQ(s.vbm({"createvm", "--name", "vm_b", "--basefolder", s.slot(), "--register"}).exit_status, 0);
  ASSERT_EQ(s.vbm({"storagectl", "vm_b", "--name", "Hard Disk Controller", "--add", "ide"}).exit_status, 0);
  // The first pass attaches plainly, the second asks for a new UUID; both must fail with the same
  // code.
  for (bool new_uuid : {false, true}) {
    std::vector<std::string> attach = {"storageattach", "vm_b", "--storagectl", "Hard Disk Controller",
                                       "--port",        "0",    "--device",     "0",
                                       "--type",        "hdd",  "--medium",     disk};
    if (new_uuid) attach.insert(attach.end(), {"--setuuid", ""});
    auto r = s.vbm(attach);
    EXPECT_EQ(first_code(r.out), 0x80bb000cul) << new_uuid << " " << r.out;
  }
  EXPECT_EQ(s.info("vm_a")["\"Hard Disk Controller-0-0\""], disk);
  ASSERT_EQ(s.vbm({"unregistervm", "vm_a", "--delete"}).exit_status, 0);
  // Gone because vm_a still held the disk: the refused attachments did not take it away from its
  // owner.
  EXPECT_FALSE(gk_test::path_exists(disk));
}

// A command that must fail, with the code expected in its error block.
struct BAD_COMMAND {
  std::vector<std::string> args;
  unsigned long code;
};

TEST(Errors, UnknownObjectsAndBadArgumentsGiveVirtualBoxErrorBlocks) {
  STANDIN s;
  s.make_vm("vm_a", "run 0.01\n");
  // Grouped by code: names that are not found, a missing file, invalid arguments, and commands
  // that need a running VM while vm_a was never started. The bad port rule has five fields instead
  // of six, as the leading empty name is missing.
  const BAD_COMMAND cases[] = {
      {{"showvminfo", "nosuch", "--machinereadable"}, 0x80bb0001},
      {{"modifyvm", "nosuch", "--memory", "64"}, 0x80bb0001},
      {{"startvm", "nosuch"}, 0x80bb0001},
      {{"snapshot", "vm_a", "delete", "nosuch"}, 0x80bb0001},
      {{"storagectl", "vm_a", "--name", "nosuch", "--remove"}, 0x80bb0001},
      {{"bandwidthctl", "vm_a", "set", "nosuch", "--limit", "5K"}, 0x80bb0001},
      {{"showhdinfo", s.slot_file("vm_a.iso")}, 0x80bb0004},
      {{"modifyvm", "vm_a", "--memory", "1"}, 0x80070057},
      {{"modifyvm", "vm_a", "--frobnicate", "on"}, 0x80070057},
      {{"modifyvm", "vm_a", "--natpf1", "tcp,127.0.0.1,5000,,80"}, 0x80070057},
      {{"frobnicate"}, 0x80070057},
      {{"controlvm", "vm_a", "pause"}, 0x80bb0007},
      {{"debugvm", "vm_a", "statistics"}, 0x80bb0007},
  };
  for (const auto& c : cases) {
    auto r = s.vbm(c.args);
    EXPECT_EQ(first_code(r.out), c.code) << c.args[0] << " " << r.out;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("VBoxManage: error: Details: code "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VBoxManage: error: Context: "), std::string::npos) << r.out;
  }
  EXPECT_NE(s.vbm({"showvminfo", "nosuch"}).out.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"),
            std::string::npos);
}

TEST(Errors, RunningVmIsLockedForChangesExceptTheRuntimeOnes) {
  STANDIN s;
  // The 30 second scenario keeps the guest running while the commands below are tried.
  s.make_vm("vm_a", "run 30\n");
  s.vbm({"bandwidthctl", "vm_a", "add", "vm_a_net", "--type", "network", "--limit", "1024G"});
  ASSERT_EQ(s.vbm({"startvm", "vm_a", "--type", "headless"}).exit_status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"modifyvm", "vm_a", "--memory", "512"},
        {"startvm", "vm_a"},
        {"storagectl", "vm_a", "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", "vm_a", "--delete"},
        {"snapshot", "vm_a", "restorecurrent"}}) {
    auto r = s.vbm(args);
    EXPECT_EQ(first_code(r.out), 0x80bb0007ul) << args[0] << " " << r.out;
  }
  EXPECT_EQ(s.vbm({"modifyvm", "vm_a", "--cableconnected1", "off"}).exit_status, 0);
  EXPECT_EQ(s.vbm({"modifyvm", "vm_a", "--natpf1", ",tcp,,8080,,80"}).exit_status, 0);
  EXPECT_EQ(s.vbm({"bandwidthctl", "vm_a", "set", "vm_a_net", "--limit", "5K"}).exit_status, 0);
  auto info = s.info("vm_a");
  // Still the value from before the start, so the refused change to 512 left nothing behind. The
  // three changes accepted at run time are visible below.
  EXPECT_EQ(info["memory"], "128");
  EXPECT_EQ(info["cableconnected1"], "off");
  EXPECT_EQ(info["Forwarding(0)"], "tcp_8080_80,tcp,,8080,,80");
  EXPECT_EQ(info["BandwidthGroup1"], "vm_a_net,network,5K");
}

}  // namespace
}  // namespace standin_test
