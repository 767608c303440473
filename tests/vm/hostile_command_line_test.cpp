// Outside values on VBoxManage command lines, against the stand-in: the slot
// directory's path (chosen by the client) and the texts of "vbox_job.xml"
// that reach a command (from the project), read by the real job parser. Each
// must arrive as one unchanged argument, and nothing in it may run: the
// shell payloads would create a file named "pwned".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "support/base.h"
#include "tests/common/hostile_inputs.h"
#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

namespace {

using ::testing::HasSubstr;

// Each with a line feed, which a shell line must keep inside its quotes too.
const std::vector<std::string> kPayloads = {
    "a \"quoted\"\n\\back\\slash\\",       "$(touch pwned)\n$(touch ../pwned)",       "`touch pwned`\nx",
    "x; touch pwned;\ny || touch pwned &", "${IFS}$HOME'single'\n|touch pwned>pwned",
};

// The real shell, without the waits between retries of a refused command.
class NoWaitEnv : public vboxmanage::VBM_ENV {
 public:
  int run_shell(const std::string& command_line, double time_limit, std::string& output) override {
    return vboxmanage::system_vbm_env().run_shell(command_line, time_limit, output);
  }
  void sleep(double) override {}
};

class HostileCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vm_test::StandinSession::available()) GTEST_SKIP() << "stand-in not built";
    standin.reset(new vm_test::StandinSession());
    aid.slot = 2;
    aid.major_version = 7;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
  }
  void TearDown() override {
    if (standin) {
      EXPECT_EQ(0, chdir(standin->path().c_str()));
    }
  }

  // Enters a new slot folder named `name` below the session's, with a disk.
  std::string enter_slot(const std::string& name) {
    std::string dir = standin->path() + "/" + name;
    gk_test::make_dirs(dir);
    EXPECT_EQ(0, chdir(dir.c_str()));
    gk_test::write_file("vm_image.vdi", "#guest-scenario\n");
    gk_test::make_dirs("shared");
    return dir;
  }

  // A controller whose job description is read from `job_xml` by the parser.
  std::unique_ptr<vboxmanage::VBOX_VM> controller(const std::string& job_xml) {
    std::unique_ptr<vboxmanage::VBOX_VM> vm(new vboxmanage::VBOX_VM());
    gk_test::write_file("vbox_job.xml", job_xml);
    EXPECT_EQ(0, vm->parse("vbox_job.xml"));
    vm->init_data = &aid;
    vm->vbm_env = &no_wait;
    vm->machine_name = "job_1";
    vm->machine_description = "job of slot 2";
    vm->cpu_count_text = "1";
    vm->disk_image_file = "vm_image.vdi";
    EXPECT_EQ(vm->setup_environment(), 0);
    return vm;
  }

  // Entries of the command log from `from` on holding `verb`.
  std::vector<std::string> logged(size_t from, const std::string& verb) const {
    std::vector<std::string> lines;
    std::vector<std::string> log = standin->command_log();
    for (size_t i = from; i < log.size(); i++) {
      if (log[i].find(verb) != std::string::npos) lines.push_back(log[i]);
    }
    return lines;
  }

  bool nothing_ran() const {
    return gk_test::run_program({"find", standin->path(), "-name", "pwned"}).out.empty();
  }

  std::unique_ptr<vm_test::StandinSession> standin;
  APP_INIT_DATA aid;
  NoWaitEnv no_wait;
};

TEST_F(HostileCommandLine, SlotPathAndOsTypeAreOneArgumentAndTheVmWorks) {
  int n = 0;
  for (const std::string& payload : kPayloads) {
    SCOPED_TRACE(payload);
    const std::string dir = enter_slot("slot " + std::to_string(n++) + " " + payload);
    auto vm = controller("<vbox_job>\n<os_name>" + gk_test::xml_text(payload) +
                         "</os_name>\n"
                         "<memory_size_mb>128</memory_size_mb>\n<enable_shared_directory/>\n</vbox_job>\n");
    ASSERT_EQ(payload, vm->os_name) << "the parser keeps the text as it is";
    vm->machine_description = payload;
    size_t from = standin->command_log().size();
    vm_test::StderrCapture capture;
    EXPECT_EQ(0, vm->build_vm()) << capture.text();
    capture.text();
    std::vector<std::string> created = logged(from, " createvm ");
    ASSERT_EQ(1u, created.size());
    EXPECT_TRUE(gk_test::logged_as_one_argument(created[0], dir)) << created[0];
    EXPECT_TRUE(gk_test::logged_as_one_argument(created[0], payload)) << created[0];
    std::vector<std::string> described = logged(from, " --description ");
    ASSERT_EQ(1u, described.size());
    EXPECT_TRUE(gk_test::logged_as_one_argument(described[0], payload)) << described[0];
    std::vector<std::string> disks = logged(from, "/vm_image.vdi");
    ASSERT_FALSE(disks.empty());
    for (const std::string& line : disks) {
      EXPECT_TRUE(gk_test::logged_as_one_argument(line, dir + "/vm_image.vdi")) << line;
    }
    std::vector<std::string> shared = logged(from, " --hostpath ");
    ASSERT_EQ(1u, shared.size());
    EXPECT_TRUE(gk_test::logged_as_one_argument(shared[0], dir + "/shared")) << shared[0];
    // The stand-in made the VM where it was told to.
    EXPECT_TRUE(gk_test::path_exists(dir + "/job_1/job_1.vbox"));
    EXPECT_TRUE(nothing_ran());
    // Cleared away through the same quoting, ready for the next slot.
    {
      vm_test::StderrCapture quiet;
      EXPECT_EQ(0, vm->remove_vm(true));
    }
    EXPECT_TRUE(standin->vm_info("job_1").empty());
    gk_test::count_tried(3);
  }
}

TEST_F(HostileCommandLine, DiskControllerTextsAreOneArgumentEach) {
  enter_slot("slot");
  for (const std::string& payload : kPayloads) {
    SCOPED_TRACE(payload);
    // The type and the model apart, so the stand-in sees each in its place.
    const std::string model = payload + " model";
    auto vm = controller("<vbox_job>\n<vm_disk_controller_type>" + gk_test::xml_text(payload) +
                         "</vm_disk_controller_type>\n<vm_disk_controller_model>" + gk_test::xml_text(model) +
                         "</vm_disk_controller_model>\n<memory_size_mb>128</memory_size_mb>\n</vbox_job>\n");
    size_t from = standin->command_log().size();
    vm_test::StderrCapture capture;
    EXPECT_NE(0, vm->build_vm()) << "the stand-in knows no such controller";
    EXPECT_THAT(capture.text(), HasSubstr("Error in add storage controller"));
    std::vector<std::string> added = logged(from, " storagectl ");
    ASSERT_FALSE(added.empty());
    EXPECT_THAT(added[0], HasSubstr(" --add " + gk_test::standin_logged(payload) + " --controller " +
                                    gk_test::standin_logged(model)));
    EXPECT_TRUE(nothing_ran());
    {
      vm_test::StderrCapture quiet;
      vm->remove_vm(true);
    }
    gk_test::count_tried(2);
    gk_test::count_refused();
  }
}

}  // namespace
