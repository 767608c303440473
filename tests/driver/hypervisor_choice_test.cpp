// Choosing the hypervisor: the names the job description and the command
// line may give, what "auto" asks of the host, and the log line a broken
// name leaves.
#include "driver/hypervisor_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/main_loop.h"
#include "support/base.h"

namespace {

// Answers from fields and counts the questions.
class ScriptedProbe : public HYPERVISOR_PROBE {
 public:
  ScriptedProbe(bool vbox, bool qemu) : vbox_(vbox), qemu_(qemu) {}
  bool vboxmanage_answers() override {
    ++questions;
    return vbox_;
  }
  bool qemu_installed() override {
    ++questions;
    return qemu_;
  }
  int questions = 0;

 private:
  bool vbox_;
  bool qemu_;
};

struct ChoiceCase {
  const char* label;
  std::string name;
  bool vbox_answers;
  bool qemu_installed;
  int result;
  HYPERVISOR_KIND kind;  // when result is 0
  bool probed;  // the host was asked anything
};

class HypervisorChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(HypervisorChoice, NameAndHostGiveTheKind) {
  const ChoiceCase& c = GetParam();
  ScriptedProbe probe(c.vbox_answers, c.qemu_installed);
  // Starts as the opposite of the expectation, so a kind left unset shows.
  HYPERVISOR_KIND kind =
      c.kind == HYPERVISOR_KIND::QEMU ? HYPERVISOR_KIND::VIRTUALBOX : HYPERVISOR_KIND::QEMU;
  ::testing::internal::CaptureStderr();
  int r = choose_hypervisor(c.name, probe, kind);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, c.result);
  if (c.result == 0) {
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(log, "");
  } else {
    EXPECT_NE(log.find("ERROR: Unknown hypervisor '" + c.name + "' (expected virtualbox, qemu or auto)\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(probe.questions > 0, c.probed);
}

const HYPERVISOR_KIND kVbox = HYPERVISOR_KIND::VIRTUALBOX;
const HYPERVISOR_KIND kQemu = HYPERVISOR_KIND::QEMU;

INSTANTIATE_TEST_SUITE_P(Table, HypervisorChoice,
                         ::testing::Values(
                             // Named ones are taken as they are, whatever the host has.
                             ChoiceCase{"VirtualBoxNamed", "virtualbox", false, true, 0, kVbox, false},
                             ChoiceCase{"QemuNamed", "qemu", true, false, 0, kQemu, false},
                             ChoiceCase{"AutoPrefersAnsweringVirtualBox", "auto", true, true, 0, kVbox, true},
                             ChoiceCase{"AutoFallsBackToQemu", "auto", false, true, 0, kQemu, true},
                             // Neither: VirtualBox's detection then reports the host unusable.
                             ChoiceCase{"AutoWithNeither", "auto", false, false, 0, kVbox, true},
                             ChoiceCase{"CaseMatters", "QEMU", true, true, ERR_XML_PARSE, kVbox, false},
                             ChoiceCase{"Unknown", "kvm", true, true, ERR_XML_PARSE, kVbox, false},
                             ChoiceCase{"Empty", "", true, true, ERR_XML_PARSE, kVbox, false},
                             ChoiceCase{"SpaceAround", " qemu", true, true, ERR_XML_PARSE, kVbox, false}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.label; });

// The file's text is anyone's: a long name is cut and a line feed cannot
// start a forged log line.
TEST(HypervisorChoiceLog, HostileNameIsCutAndKeptOnOneLine) {
  ScriptedProbe probe(true, true);
  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  std::string name = "x\nguestkeeper: VM Completion File Detected." + std::string(200, 'y');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(choose_hypervisor(name, probe, kind), ERR_XML_PARSE);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  std::string shown = name.substr(0, 64);
  shown[1] = '?';
  EXPECT_NE(log.find("'" + shown + "' (expected"), std::string::npos) << log;
}

TEST(HypervisorRequest, OptionOverridesTheJobDescription) {
  EXPECT_EQ(requested_hypervisor("qemu", "virtualbox"), "qemu");
  EXPECT_EQ(requested_hypervisor("", "auto"), "auto");
  EXPECT_EQ(requested_hypervisor("", ""), "");
}

TEST(HypervisorRequest, CommandLineOption) {
  struct Case {
    std::vector<const char*> args;
    std::string hypervisor;
  };
  const std::vector<Case> cases = {
      {{"guestkeeper", "--hypervisor", "qemu"}, "qemu"},
      {{"guestkeeper", "--ncpus", "2", "--hypervisor", "auto", "--register_only"}, "auto"},
      {{"guestkeeper", "--hypervisor"}, ""},  // missing its value: ignored
      {{"guestkeeper", "--HYPERVISOR", "qemu"}, ""},  // compared in full
      {{"guestkeeper", "--hypervisor", "--help"}, "--help"},  // a value, not a request
  };
  for (const Case& c : cases) {
    COMMAND_LINE options = parse_command_line(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(options.hypervisor, c.hypervisor) << c.args.size() << " arguments, last " << c.args.back();
  }
  const char* help_as_value[] = {"guestkeeper", "--hypervisor", "--help"};
  EXPECT_FALSE(parse_command_line(3, help_as_value).help);
}

}  // namespace
