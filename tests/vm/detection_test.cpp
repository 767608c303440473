// Where VirtualBox keeps its settings and what the installation offers, on
// real VBoxManage outputs served by a fake spawn.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "records/init_data.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

using ::testing::HasSubstr;
using vm_test::fixture_text;

namespace {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnvVar {
 public:
  // A null value unsets the variable for the object's life, so a test can also stage a machine
  // where it is missing.
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // getenv points into the environment itself, which the setenv or unsetenv below may change, so
    // the old value is copied out first.
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one set to an empty text: old_ is empty for both, but the
  // destructor must unset the first and restore the second.
  bool had_ = false;
};

class Detection : public ::testing::Test {
 protected:
  Detection() {
    vm.vbm_env = &env;
    vm.init_data = &aid;
    vm.machine_name = "job_1";
  }
  vm_test::ScopedSlot slot;
  vm_test::FakeVbmEnv env;
  APP_INIT_DATA aid;
  vboxmanage::VBOX_VM vm;
};

TEST_F(Detection, UserHomeFromTheEnvironment) {
  // Both variables are set, so the result shows which one wins: VBOX_USER_HOME is taken as it
  // stands and HOME is not consulted for the path.
  ScopedEnvVar user_home("VBOX_USER_HOME", "/opt/vbox-home");
  ScopedEnvVar home("HOME", "/home/volunteer");
  env.on("--version", "7.0.14r161095\n");
  EXPECT_EQ(vm.setup_environment(), 0);
  EXPECT_EQ(vm.vbox_home_path, "/opt/vbox-home");
  EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/opt/vbox-home");
  // The version is read at detection, once, for every later question.
  EXPECT_EQ(vm.vbox_version_text, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
  // The comparison is strict: 7.0.14 is newer than 7.0.13 but not newer than itself.
  EXPECT_TRUE(vm.vbox_version.newer_than(7, 0, 13));
  EXPECT_FALSE(vm.vbox_version.newer_than(7, 0, 14));
}

TEST_F(Detection, UserHomeUnderHomeWhenNotSet) {
  ScopedEnvVar user_home("VBOX_USER_HOME", nullptr);
  ScopedEnvVar home("HOME", "/home/volunteer");
  env.on("--version", "7.0.14r161095\n");
  EXPECT_EQ(vm.setup_environment(), 0);
  EXPECT_EQ(vm.vbox_home_path, "/home/volunteer/.VirtualBox");
  // The path derived from HOME is kept in the controller only; the variable stays unset.
  EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
}

TEST_F(Detection, SandboxOrNoHomeUsesTheProjectsSibling) {
  gk_test::make_dirs(slot.file("projects/proj"));
  std::string project_dir = slot.file("projects/proj");
  snprintf(aid.project_dir, sizeof aid.project_dir, "%s", project_dir.c_str());
  env.on("--version", "7.0.14r161095\n");
  // Either condition alone is enough: first a sandbox with HOME set, then no sandbox with HOME
  // missing. VBOX_USER_HOME is set in both rounds and loses in both.
  for (bool sandbox : {true, false}) {
    // Set again in every round, because setup_environment overwrites the variable with the
    // project's sibling; without this the second round would start from the first one's result.
    ScopedEnvVar user_home("VBOX_USER_HOME", "/opt/vbox-home");
    ScopedEnvVar home("HOME", sandbox ? "/home/volunteer" : nullptr);
    aid.using_sandbox = sandbox;
    EXPECT_EQ(vm.setup_environment(), 0);
    EXPECT_EQ(vm.vbox_home_path, project_dir + "/../virtualbox");
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), (project_dir + "/../virtualbox").c_str());
    // The directory is made on the way: projects/proj/../virtualbox is projects/virtualbox, and
    // only projects/proj was created above. The second round finds it already there.
    EXPECT_TRUE(gk_test::path_exists(slot.file("projects/virtualbox")));
  }
}

TEST_F(Detection, SetupFailsWithTheVersionQuery) {
  env.on("--version", "VBoxManage: error: Failed to create the VirtualBox object! (0x80080005)\n");
  vm_test::StderrCapture capture;
  // The result comes from the code in the error text, 0x80080005, and setup ends there without
  // going on to the system properties.
  EXPECT_EQ(vm.setup_environment(), vboxmanage::VBM_SERVER_UNREACHABLE);
  EXPECT_TRUE(env.commands_with("list systemproperties").empty());
}

// A shell that finds no VBoxManage answers with its own complaint and no
// result marker: that is no version, and the log says plainly why.
TEST_F(Detection, AnswerThatIsNoVersionFailsTheSetup) {
  // Two shells word the missing command differently and both lead to the same message. Other
  // output is quoted in the log after a fixed beginning, even when it is empty.
  const struct {
    const char* output;
    const char* logged;
  } cases[] = {
      {"sh: 1: VBoxManage: not found\n", vboxmanage::VBOX_NOT_INSTALLED},
      {"bash: line 1: VBoxManage: command not found\n", vboxmanage::VBOX_NOT_INSTALLED},
      {"", "VBoxManage --version printed no version: \n"},
      {"Oops, something odd\n", "VBoxManage --version printed no version: Oops, something odd\n"},
  };
  for (const auto& c : cases) {
    // Assigning in place keeps vm.vbm_env valid while it drops the last case's replies and
    // recorded commands, so the count of one below is this case's own.
    env = vm_test::FakeVbmEnv();
    env.on("--version", c.output);
    vm.vbox_version_text.clear();
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.setup_environment(), ERR_NOT_FOUND) << c.output;
    EXPECT_THAT(capture.text(), HasSubstr(c.logged)) << c.output;
    EXPECT_EQ(vm.vbox_version_text, "") << c.output;
    EXPECT_EQ(env.commands.size(), 1u) << "retried, or went on after the version: " << c.output;
  }
}

TEST_F(Detection, KnownBadVersions) {
  // The match is on the text, not on the number: 4.3.10 passes because it does not contain 4.3.0,
  // although it begins with 4.3.
  const struct {
    const char* version;
    bool bad;
  } cases[] = {{"4.2.6", true},
               {"4.2.18", true},
               {"4.3.0", true},
               // Searched for as texts, as the job always has: 4.2.60 holds 4.2.6.
               {"4.2.60", true},
               {"4.3.10", false},
               {"7.0.14r161095", false}};
  for (const auto& c : cases) {
    std::string text = std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")";
    EXPECT_EQ(VBOX_VERSION::from_text(text).is_known_bad(), c.bad) << c.version;
  }
}

TEST_F(Detection, VersionTextsFromRealOutputs) {
  // The distributor's suffix and the revision stay in the stored text but do not take part in the
  // comparison: 7.0.16_Ubuntur162802 is newer than 7.0.15 and not newer than 7.0.16. The numbers
  // are compared from the left, so 7.0.12 is newer than 6.1.50.
  const struct {
    const char* fixture;
    const char* version;
    int newer_than[3];  // strictly newer than this
    int not_newer_than[3];
  } cases[] = {
      {"version_7.0.16_composed-ubuntu.txt", "7.0.16_Ubuntur162802", {7, 0, 15}, {7, 0, 16}},
      {"version_4.3.36_composed-debian.txt", "4.3.36_Debianr105129", {4, 2, 0}, {4, 3, 36}},
      {"version_7.0.12_composed.txt", "7.0.12r159484", {6, 1, 50}, {7, 1, 0}},
      // The kernel's 5.15.146 in the warning must not be taken for the version.
      {"version-after-driver-warning_6.0.8_composed.txt", "6.0.8r130520", {6, 0, 7}, {6, 0, 8}},
  };
  for (const auto& c : cases) {
    env.on("--version", fixture_text(c.fixture));
    EXPECT_EQ(vm.read_vbox_version(vm.vbox_version_text), 0);
    EXPECT_EQ(vm.vbox_version_text,
              std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
    const VBOX_VERSION version = VBOX_VERSION::from_text(vm.vbox_version_text);
    EXPECT_TRUE(version.newer_than(c.newer_than[0], c.newer_than[1], c.newer_than[2])) << c.fixture;
    EXPECT_FALSE(version.newer_than(c.not_newer_than[0], c.not_newer_than[1], c.not_newer_than[2]))
        << c.fixture;
    env = vm_test::FakeVbmEnv();
  }
  // The carriage return before the line feed must not end up inside the parentheses of the version
  // text.
  env.on("--version", "4.3.12r93733\r\n");
  EXPECT_EQ(vm.read_vbox_version(vm.vbox_version_text), 0);
  EXPECT_EQ(vm.vbox_version_text, "VirtualBox VboxManage Interface (Version: 4.3.12r93733)");
}

TEST_F(Detection, GuestAdditionsImageMustExist) {
  env.on("systemproperties", fixture_text("systemproperties_4.3_packer-issue-1123.txt"));
  // Starts with a leftover value to show that a failed search empties the result instead of
  // leaving it alone. The fixture does name an image, but a path that is not on this machine does
  // not count.
  std::string path = "stale";
  EXPECT_EQ(vm.find_guest_additions_iso(path), ERR_NOT_FOUND);
  EXPECT_EQ(path, "");

  // An empty file will do: the image has to exist, its content is not looked at.
  gk_test::write_file(slot.file("additions.iso"), "");
  env = vm_test::FakeVbmEnv();
  env.on("systemproperties",
         "API version:   7_0\r\nDefault Guest Additions ISO:     " + slot.file("additions.iso") + "\r\n");
  EXPECT_EQ(vm.find_guest_additions_iso(path), 0);
  EXPECT_EQ(path, slot.file("additions.iso"));

  // The property line may be missing, or be there with nothing but blanks after the colon; both
  // mean that no image is known.
  for (const char* output : {"API version:   7_0\n", "Default Guest Additions ISO:   \n"}) {
    env = vm_test::FakeVbmEnv();
    env.on("systemproperties", output);
    EXPECT_EQ(vm.find_guest_additions_iso(path), ERR_NOT_FOUND) << output;
  }
}

TEST_F(Detection, HypervisorReadiness) {
  const struct {
    std::string output;
    bool ready;
    const char* message;
    const char* logged;
  } cases[] = {
      {fixture_text("hostinfo_4.2_ievms-pr-165.txt"), true, "", ""},
      // An empty answer: its own warning alone, and its reason in full.
      {"", false, "Communication with VM Hypervisor failed. (Possibly Out of Memory).",
       "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"},
      {"Host Information:\n\nHost time: now\n", false, "Communication with VM Hypervisor failed.",
       "WARNING: Communication with VM Hypervisor failed.\n"},
      {fixture_text("hostinfo-vboxdrv-missing_4.2_composed.txt"), false,
       "Please update/recompile VirtualBox kernel drivers.",
       "WARNING: The vboxdrv kernel module is not loaded.\n"},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    env.on("list hostinfo", c.output);
    std::string message;
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.check_hypervisor_ready(message), c.ready) << c.output;
    EXPECT_EQ(message, c.message);
    EXPECT_THAT(capture.text(), HasSubstr(c.logged));
    // The out-of-memory warning begins with the same words as the general one, so this count would
    // reach two if an empty answer were given both.
    EXPECT_LE(occurrences(capture.text(), "WARNING: Communication with VM Hypervisor failed."), 1)
        << capture.text();
  }
}

TEST_F(Detection, Registration) {
  // A listed reply may carry a result of its own besides the output, as the timeout does. An error
  // code in the output becomes a signed int: 0x80004005 is returned as -2147467259.
  const struct {
    std::vector<vm_test::FakeVbmEnv::Reply> replies;
    int result;
    bool logged;
  } cases[] = {
      {{{"name=\"job_1\"\nVMState=\"poweroff\"\n"}}, 0, false},
      {{{fixture_text("error-notfound_5.2_hardenedloader-issue-103.txt")}}, ERR_NOT_FOUND, false},
      {{{"", ERR_TIMEOUT}}, ERR_TIMEOUT, false},
      {{{"VMState=\"poweroff\"\n"}}, 0, true},  // no name line: logged, still registered
      {{{"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n"}},
       static_cast<int>(0x80004005u),
       true},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    env.on("showvminfo", c.replies);
    vm_test::StderrCapture capture;
    EXPECT_EQ(vm.check_registered(), c.result);
    std::string log = capture.text();
    EXPECT_EQ(log.find("Error in registration for VM: ") != std::string::npos, c.logged) << log;
    EXPECT_EQ(log.find("Error in registration detection"), std::string::npos);  // runner stays quiet
    // Must hold before commands[0] is read, and shows that no failure here is retried, not even
    // the timeout.
    ASSERT_EQ(env.commands.size(), 1u);
    EXPECT_EQ(env.commands[0], "VBoxManage -q showvminfo \"job_1\" --machinereadable ");
  }
}

TEST_F(Detection, ExtensionPack) {
  // An answer that ends in an error is not believed: the last case lists the very pack that the
  // first accepts, but counts as absent because of the error line after it.
  const struct {
    std::string output;
    bool present;
  } cases[] = {
      {fixture_text("extpacks_6.0.4_cirlabs-vm-issue-81.txt"), true},
      {fixture_text("extpacks_7.1.12_course-docs.txt"), true},  // 7.1 names it without "VM"
      {fixture_text("extpacks_6.1.8_macos-virtualbox-issue-233.txt"), false},  // a VNC pack serves no RDP
      {"Extension Packs: 0\n", false},
      {fixture_text("extpacks_6.0.4_cirlabs-vm-issue-81.txt") + "VBoxManage: error: (0x80004005)\n", false},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    env.on("list extpacks", c.output);
    EXPECT_EQ(vm.has_extension_pack(), c.present) << c.output;
  }
}

TEST_F(Detection, BridgeAdapter) {
  // The name is everything after the label, trimmed: a colon inside it ("en1: Wi-Fi") and bytes
  // outside ASCII are kept as they are. A blank name is the same as no adapter, and the leftover
  // value is cleared.
  const struct {
    std::string output;
    int result;
    const char* name;
  } cases[] = {
      {fixture_text("bridgedifs_5.1.26_vagrant-issue-8967.txt"), 0,
       "DW1501 Wireless-N WLAN Half-Mini \xe5\x8d\xa1"},
      {fixture_text("bridgedifs_7.1_vagrant-unit-test.txt"), 0, "en1: Wi-Fi (AirPort)"},
      {"Name:       \r\nGUID: x\n", ERR_NOT_FOUND, ""},
      {"", ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    env = vm_test::FakeVbmEnv();
    env.on("list bridgedifs", c.output);
    std::string name = "stale";
    EXPECT_EQ(vm.find_bridge_adapter(name), c.result);
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(Detection, CurrentDirectoryIsTheSlot) {
  char resolved[PATH_MAX];
  // The slot's path may lead through a symbolic link, so it is resolved before it is compared with
  // the directory the controller reports.
  ASSERT_TRUE(realpath(slot.path().c_str(), resolved));
  std::string dir;
  EXPECT_TRUE(vm.current_directory(dir));
  EXPECT_EQ(dir, resolved);
}

}  // namespace
