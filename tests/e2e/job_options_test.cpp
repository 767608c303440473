// How the command line, the client's init data and the job description
// shape the VM that guestkeeper builds: CPU count, memory, disk image, the
// VM's name and description, standalone mode.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace {

// Runs one short job for each row of a table and judges the outcome by the VirtualBox commands it
// left in the log. Each row pairs a setup, made of client arguments, job arguments, job
// description and guest script, with the commands that must and must not appear. Rows are written
// with the placeholders VM and SLOT, because the slot directory exists only once a test has its
// harness; the test body fills them in just before searching. The guest completes at once, so a
// row costs little more than bringing the VM up and down.
const char kQuickGuest[] = "complete zemlo_finished 0\n";

struct OptionCase {
  std::string name;
  JobSetup setup;
  std::string vm;  // the VM name expected
  std::vector<std::string> commands;  // each in the command log ("VM" stands for the name)
  std::vector<std::string> not_commands;  // none of these
  std::vector<std::string> log_lines;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of the struct's raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// The search resumes after the inserted name, so a name that itself contains "VM" is not expanded
// again and the loop ends. Matching is case-sensitive: in " modifyvm VM --cpus 1" only the second
// word changes.
std::string with_vm(std::string text, const std::string& vm) {
  for (size_t at = text.find("VM"); at != std::string::npos; at = text.find("VM", at + vm.size())) {
    text.replace(at, 2, vm);
  }
  return text;
}

// Fills in what most rows share; rows that need another VM name, job description or disk image
// overwrite those fields afterwards.
OptionCase option_case(const std::string& name, std::vector<std::string> client_args,
                       std::vector<std::string> job_args, std::vector<std::string> commands,
                       std::vector<std::string> not_commands = {}) {
  OptionCase c{name, {}, vm_name_for("test_wu"), std::move(commands), std::move(not_commands), {}};
  c.setup.job_xml = standard_job();
  c.setup.scenario = kQuickGuest;
  c.setup.client_args = std::move(client_args);
  c.setup.job_args = std::move(job_args);
  return c;
}

std::vector<OptionCase> option_cases() {
  std::vector<OptionCase> cases;
  cases.push_back(option_case("Defaults", {}, {}, {" modifyvm VM --memory 256", " modifyvm VM --cpus 1"}));
  cases.push_back(option_case("CpuCountFromClient", {"--ncpus", "4"}, {}, {" modifyvm VM --cpus 4"}));
  cases.push_back(option_case("CpuOptionRoundedUp", {}, {"--ncpus", "2.5"}, {" modifyvm VM --cpus 3"}));
  cases.push_back(option_case("CpuOptionOverridesClient", {"--ncpus", "4"}, {"--ncpus", "2"},
                              {" modifyvm VM --cpus 2"}, {" --cpus 4"}));
  cases.push_back(option_case("MemoryOptionRoundedUp", {}, {"--memory_size_mb", "512.5"},
                              {" modifyvm VM --memory 513"}, {" --memory 256"}));
  // The capitalised "--NCPUS" is not the option, which leaves "8" as a stray word, and the final
  // "--ncpus" has nothing after it, so the count stays at 1.
  cases.push_back(option_case("UnknownArgumentsAndAMissingValueIgnored", {},
                              {"--verbose", "--NCPUS", "8", "--ncpus"}, {" modifyvm VM --cpus 1"}));
  // Only "--help" and "--version" standing on their own answer instead of
  // running: as an option's value, or spelled otherwise, they change nothing.
  cases.push_back(option_case("HelpAsAValueOrMisspelledRunsTheJob", {},
                              {"--ncpus", "--help", "--HELP", "-h", "--vmimage", "--version"},
                              {" modifyvm VM --cpus 1", "--medium SLOT/vm_image.vdi"}));

  // The forbidden "vm_image.vdi" is not a substring of "vm_image_2.vdi", so the two lists cannot
  // contradict each other.
  OptionCase image = option_case("NumberedDiskImage", {}, {"--vmimage", "2"},
                                 {"--type hdd --setuuid \"\" --medium SLOT/vm_image_2.vdi",
                                  " closemedium disk SLOT/vm_image_2.vdi"},
                                 {"vm_image.vdi"});
  image.setup.scenario.clear();
  // The guest script travels inside the numbered image here, in place of the setup's scenario.
  image.setup.slot_files = {{"vm_image_2.vdi", std::string("#guest-scenario\n") + kQuickGuest}};
  cases.push_back(image);

  OptionCase named = option_case("VmNamedFromTheWorkunitDigest", {"--wu-name", "wu 42 of batch_7"}, {},
                                 {" createvm --name VM ", " modifyvm VM --description \"wu 42 of batch_7\"",
                                  " startvm VM --type headless"});
  // Must be derived from the same string as "--wu-name", since option_case filled in the name for
  // "test_wu".
  named.vm = vm_name_for("wu 42 of batch_7");
  cases.push_back(named);

  OptionCase slot_floppy = option_case("FloppyNamedAfterTheSlot", {"--slot-number", "3"}, {},
                                       {" closemedium floppy SLOT/vm_floppy_3.img"});
  slot_floppy.setup.job_xml = standard_job("<enable_floppyio/>\n");
  cases.push_back(slot_floppy);

  // The newline after " startvm zemlo_standalone" requires the command to end there, with no
  // "--type" following.
  OptionCase standalone =
      option_case("StandaloneNames", {"--no-init-data"}, {},
                  {" createvm --name zemlo_standalone ",
                   " modifyvm zemlo_standalone --description standalone",
                   " closemedium floppy SLOT/vm_floppy.img", " startvm zemlo_standalone\n"},
                  {"--type headless"});
  standalone.vm = "zemlo_standalone";
  standalone.setup.job_xml = standard_job("<enable_floppyio/>\n");
  standalone.log_lines = {"Detected: Headless Mode Disabled"};
  cases.push_back(standalone);
  return cases;
}

class JobOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(JobOptions, ShapeTheVm) {
  const OptionCase& c = GetParam();
  JobHarness h;
  JobResult r = h.run(c.setup);
  expect_end(r, finished(0, c.log_lines), c.vm);
  // The VM name goes in before the slot path, so a "VM" within the path is left alone. Only the
  // first SLOT is replaced, so an entry may hold just one.
  auto expand = [&](const std::string& text) {
    std::string out = with_vm(text, c.vm);
    size_t at = out.find("SLOT");
    if (at != std::string::npos) out.replace(at, 4, h.slot());
    return out;
  };
  for (const std::string& command : c.commands) {
    EXPECT_NE(std::string::npos, r.commands.find(expand(command))) << expand(command) << "\n" << r.commands;
  }
  for (const std::string& command : c.not_commands) {
    EXPECT_EQ(std::string::npos, r.commands.find(expand(command))) << expand(command) << "\n" << r.commands;
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, JobOptions, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gk_test
