// `guestkeeper --check` end to end: the real program against the VBoxManage
// stand-in, one host state per finding, in a scratch slot; and the job's own
// start-up in the same host states, which must come to the same verdicts
// with the same lines.
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/test_util.h"
#include "tests/e2e/job_harness.h"
#include "vm/vbox_vm.h"

namespace gk_test {
namespace {

using nlohmann::json;

// Lists names only, so comparing two results shows entries added or removed but not changed
// contents. A folder that cannot be opened looks the same as an empty one.
std::vector<std::string> sorted_entries(const std::string& path) {
  // readdir promises no order; the set sorts the names so that two listings of the same folder
  // compare equal.
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return {};
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return std::vector<std::string>(names.begin(), names.end());
}

// The first finding named `check`; null when there is none.
json finding_named(const json& report, const std::string& check) {
  // The report is const here, so it must already hold "findings": indexing a const object does not
  // create a missing key.
  for (const json& f : report["findings"]) {
    if (f["check"] == check) return f;
  }
  // Converts to a JSON null, which callers detect with is_null().
  return nullptr;
}

// The only VBoxManage commands a check may run: questions, never a change.
void expect_only_questions(const std::string& command_log) {
  // Whole lines are compared, so a question asked with one more argument also counts as a failure.
  static const std::set<std::string> kQuestions = {"VBoxManage -q --version", "VBoxManage -q list hostinfo",
                                                   "VBoxManage -q list systemproperties",
                                                   "VBoxManage -q list extpacks"};
  std::istringstream lines(command_log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(kQuestions.count(line)) << "the check ran: " << line;
  }
  // Without this, an empty log would pass the loop above and prove nothing.
  EXPECT_GT(count, 0) << "the check asked VirtualBox nothing";
}

// A slot and a VirtualBox home in one scratch folder.
class CheckPlace {
 public:
  CheckPlace() : root_("gk-check") {
    make_dirs(slot());
    make_dirs(home());
  }
  std::string slot() const { return root_.file("slot"); }
  std::string home() const { return root_.file("virtualbox"); }
  // PATH with the VBoxManage stand-in first or not, and the system's
  // programs (QEMU's among them) or none.
  std::vector<std::string> environment(bool with_standin, bool with_system_programs = true) const {
    std::vector<std::string> path;
    if (with_standin) path.push_back(testbed_bin_dir());
    if (with_system_programs) path.insert(path.end(), {"/usr/bin", "/bin"});
    std::string joined;
    for (const std::string& folder : path) joined += (joined.empty() ? "" : ":") + folder;
    // An empty PATH entry means the current folder to a POSIX search, so a PATH without programs
    // names a folder that is not created here instead.
    return {"PATH=" + (joined.empty() ? root_.file("no-programs") : joined), "VBOX_USER_HOME=" + home()};
  }
  // Runs the check inside the slot, with args after --check. Each call is a separate process, but
  // the home folder, and with it the command log, is shared by all calls on one CheckPlace.
  RunResult check(const std::vector<std::string>& args, bool with_standin = true,
                  bool with_system_programs = true) const {
    std::vector<std::string> argv = {program_path("guestkeeper"), "--check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, slot(), environment(with_standin, with_system_programs));
  }
  std::string commands() const { return read_file(home() + "/standin-commands.log"); }

 private:
  TempDir root_;
};

// A VDI's first 68 bytes: the text line and the signature at offset 64.
std::string vdi_header() {
  std::string head = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  // The text line is 40 bytes long; 24 zero bytes bring it to 64, where the signature has to
  // start.
  head.resize(64, '\0');
  return head + std::string("\x7f\x10\xda\xbe", 4);
}

// With an empty hypervisor the element is left out altogether, which is how a job that makes no
// choice is described.
std::string check_job(const std::string& os_name, const std::string& memory_mb,
                      const std::string& hypervisor = "") {
  return job_xml("<os_name>" + os_name + "</os_name>\n<memory_size_mb>" + memory_mb + "</memory_size_mb>\n" +
                 (hypervisor.empty() ? "" : "<hypervisor>" + hypervisor + "</hypervisor>\n"));
}

// The feature list has lm but neither vmx nor svm, so a case can describe a processor without
// hardware virtualisation whatever machine runs the test.
const char kNoVmxInitData[] =
    "<app_init_data>\n<host_info>\n<p_features>fpu sse sse2 lm</p_features>\n</host_info>\n</app_init_data>\n";

// The cases fill this by position, so a new field belongs at the end with a default; put in the
// middle, it would shift the values of the existing cases.
struct CheckCase {
  // Also the test's name in GoogleTest, so it must be unique and made of letters and digits.
  std::string name;
  std::string faults;
  bool with_standin = true;
  std::vector<std::pair<std::string, std::string>> slot_files;
  std::string check;  // the finding this host state shows
  std::string verdict;  // its verdict
  std::string found;  // a part of its "found"
  std::string advice;  // a part of its "advice"; "" for any
  // Failing cases can leave this at 1; a case whose finding is "ok" or "warning" passes 0, because
  // neither keeps a job from running.
  int exit_status = 1;
  // Done to the slot after the files are written (e.g. a huge sparse image).
  std::function<void(const std::string& slot)> prepare = nullptr;
  std::vector<std::string> args = {};  // more options of --check
  bool with_system_programs = true;  // PATH holds /usr/bin and /bin, and so QEMU
  std::string absent = "";  // a finding the check must not make
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class HostCheckFinding : public ::testing::TestWithParam<CheckCase> {};

// Builds one host state, runs the check on it and looks at a single finding. Other findings in the
// report are not compared, but they still count through the exit status, which covers the whole
// host state.
TEST_P(HostCheckFinding, ShowsTheFindingAndChangesNothing) {
  const CheckCase& c = GetParam();
  CheckPlace place;
  if (!c.faults.empty()) write_file(place.home() + "/standin-faults.txt", c.faults);
  for (const auto& file : c.slot_files) write_file(place.slot() + "/" + file.first, file.second);
  if (c.prepare) c.prepare(place.slot());
  // Taken after the files and prepare, so that only what the check itself does can make a
  // difference.
  std::vector<std::string> before = sorted_entries(place.slot());

  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = place.check(args, c.with_standin, c.with_system_programs);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
  // The last argument turns exceptions off: output that is not JSON comes back as a discarded
  // value, and the next line can then show it.
  json report = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  json f = finding_named(report, c.check);
  // Must stop the test: the lines below read string fields, which a null finding does not have.
  ASSERT_FALSE(f.is_null()) << c.check << " missing in " << r.out;
  EXPECT_EQ(f["verdict"], c.verdict) << f.dump();
  // Searching for an empty string succeeds at position 0, so a case with "" here or as its advice
  // accepts any text.
  EXPECT_NE(f["found"].get<std::string>().find(c.found), std::string::npos) << f.dump();
  EXPECT_NE(f["advice"].get<std::string>().find(c.advice), std::string::npos) << f.dump();
  // The JSON answer and the exit status have to agree: can_run is true exactly for status 0.
  EXPECT_EQ(report["can_run"], c.exit_status == 0);
  if (!c.absent.empty()) {
    EXPECT_TRUE(finding_named(report, c.absent).is_null()) << r.out;
  }

  EXPECT_EQ(sorted_entries(place.slot()), before) << "the check wrote into the current folder";
  if (c.with_standin) expect_only_questions(place.commands());
}

// Builds the cases in groups: the VirtualBox installation, the processor, the job's files and
// needs, then the choice of hypervisor. Two cases may share a host state when they look at
// different findings, as each holds only one.
std::vector<CheckCase> finding_cases() {
  std::vector<CheckCase> cases;
  auto add = [&cases](CheckCase c) { cases.push_back(std::move(c)); };
  const std::string image_ok = vdi_header();
  const std::string job_ok = check_job("Linux26", "256");

  add({"VirtualBoxMissing",
       "",
       false,
       {},
       "virtualbox",
       "fail",
       "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
       vboxmanage::VBOX_NOT_INSTALLED});
  add({"KnownBadVersion",
       "version text=4.2.18\n",
       true,
       {},
       "version",
       "fail",
       "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
       "4.2.18"});
  // The fault hits just one of the permitted questions, so the version query still gets its answer
  // and the finding is about the service.
  add({"ServiceNotAnswering",
       "silent match=\"list hostinfo\"\n",
       true,
       {},
       "service",
       "fail",
       "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.",
       "Communication with VM Hypervisor failed."});
  add({"KernelDriverMissing",
       "vboxdrv-missing\n",
       true,
       {},
       "kernel-driver",
       "fail",
       "WARNING: The vboxdrv kernel module is not loaded.",
       "Please update/recompile VirtualBox kernel drivers."});
  // A missing extension pack costs the remote desktop but not the job: a warning, and exit status
  // 0.
  add({"NoExtensionPack",
       "no-extpack\n",
       true,
       {},
       "extension-pack",
       "warning",
       "Required extension pack not installed, remote desktop not enabled.",
       "",
       0});
  add({"NoGuestAdditions",
       "no-guest-additions\n",
       true,
       {},
       "guest-additions",
       "warning",
       "No guest additions ISO",
       "",
       0});
  // No job lies in the slot, so the missing extensions alone are a warning; the next case adds a
  // 64-bit guest and the same processor becomes a failure.
  add({"NoVmxOrSvm",
       "",
       true,
       {{"init_data.xml", kNoVmxInitData}},
       "hardware-virtualisation",
       "warning",
       "Hardware acceleration CPU extensions not detected.",
       "VT-x",
       0});
  add({"SixtyFourBitGuestWithoutVmx",
       "",
       true,
       {{"init_data.xml", kNoVmxInitData},
        {"vbox_job.xml", check_job("Linux26_64", "256")},
        {"vm_image.vdi", image_ok}},
       "guest-type",
       "fail",
       "VM type requires acceleration but the current configuration cannot support it.",
       ""});
  // The closing vbox_job tag is left out on purpose, which makes the XML malformed.
  add({"JobDescriptionDoesNotParse",
       "",
       true,
       {{"vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n"}, {"vm_image.vdi", image_ok}},
       "job-description",
       "fail",
       "ERROR: Cannot parse job file: -112",
       ""});
  // The description is valid and names an image, but no such file is written.
  add({"ImageMissing",
       "",
       true,
       {{"vbox_job.xml", job_ok}},
       "disk-image",
       "fail",
       "/slot/vm_image.vdi is missing",
       ""});
  // Unrecognised contents give only a warning, unlike a missing file, so the exit status stays 0.
  add({"ImageNotADiskImage",
       "",
       true,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", "just some text\n"}},
       "disk-image",
       "warning",
       "is not a VDI, VMDK, VHD, qcow2 or ISO 9660 image",
       "",
       0});
  // The expected part starts with a colon because the image's path comes before it. The 68 bytes
  // of the header come out as 0 MB.
  add({"ImageRecognised",
       "",
       true,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
       "disk-image",
       "ok",
       ": VDI, 0 MB.",
       "",
       0});
  // About 954 TiB, far more than a test machine has, so the result does not depend on where the
  // test runs.
  add({"TooLittleMemory",
       "",
       true,
       {{"vbox_job.xml", check_job("Linux26", "1000000000")}, {"vm_image.vdi", image_ok}},
       "memory",
       "fail",
       "The job asks for 1000000000 MB of memory",
       ""});
  // The image of 8 TiB is 8388608 MB; the 256 MB on top equal the job's memory size, which gives
  // the 8388864 expected here.
  CheckCase disk{"TooLittleDisk",
                 "",
                 true,
                 {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
                 "disk",
                 "fail",
                 "The job needs up to 8388864 MB of disk",
                 "Free disk space"};
  // 8 TiB of image, sparse: more than this disk holds, though nothing is written.
  disk.prepare = [](const std::string& slot) {
    // Growing a file with truncate leaves a hole, so the header at the front survives and the disk
    // does not fill up. The LL matters: 8 shifted by 40 does not fit an int.
    ASSERT_EQ(truncate((slot + "/vm_image.vdi").c_str(), 8LL << 40), 0);
  };
  add(disk);
  // job_ok has no hypervisor element, so this pins VirtualBox as the default.
  add({"JobRunsUnderVirtualBox",
       "",
       true,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "ok",
       "The job would run under VirtualBox.",
       "",
       0});
  // The hypervisor finding does not repeat the cause but refers to the finding that holds it, here
  // "version".
  add({"NoHypervisorForTheJob",
       "version text=4.3.0\n",
       true,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "fail",
       "cannot run under VirtualBox here (see \"version\")",
       ""});

  // The job's choice of hypervisor: under QEMU VirtualBox is not asked, and
  // QEMU's programs decide.
  const std::string qemu_job = check_job("Linux26_64", "256", "qemu");
  // A 64-bit guest on a processor without vmx or svm fails under VirtualBox, as
  // SixtyFourBitGuestWithoutVmx shows; under QEMU the same pair must leave the exit status at 0.
  // The absent "virtualbox" finding shows that VirtualBox was not looked at.
  add({"QemuChosenByTheElementWithoutVirtualBox",
       "",
       false,
       {{"vbox_job.xml", qemu_job}, {"vm_image.vdi", image_ok}, {"init_data.xml", kNoVmxInitData}},
       "hypervisor",
       "ok",
       "The job would run under QEMU.",
       "",
       0,
       nullptr,
       {},
       true,
       "virtualbox"});
  // The job itself names no hypervisor, so without the option it would fall to VirtualBox, which
  // this host lacks.
  add({"QemuChosenByTheOption",
       "",
       false,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "ok",
       "The job would run under QEMU.",
       "",
       0,
       nullptr,
       {"--hypervisor", "qemu"},
       true,
       "virtualbox"});
  // With an empty slot the option alone must be enough to produce a hypervisor finding.
  add({"QemuChosenByTheOptionWithoutAJob",
       "",
       false,
       {},
       "hypervisor",
       "ok",
       "The job would run under QEMU.",
       "",
       0,
       nullptr,
       {"--hypervisor", "qemu"},
       true,
       "virtualbox"});
  add({"AutoWithoutVirtualBoxPicksQemu",
       "",
       false,
       {{"vbox_job.xml", check_job("Linux26", "256", "auto")}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "ok",
       "The job would run under QEMU.",
       "",
       0});
  add({"AutoWithVirtualBoxPicksIt",
       "",
       true,
       {{"vbox_job.xml", check_job("Linux26", "256", "auto")}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "ok",
       "The job would run under VirtualBox.",
       "",
       0});
  // Both PATH switches are off, so neither hypervisor can be found. This case checks the summary
  // finding, the next one the finding it refers to.
  add({"QemuChosenButNotInstalled",
       "",
       false,
       {{"vbox_job.xml", qemu_job}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "fail",
       "The job cannot run under QEMU here (see \"qemu-system\").",
       "choose the other hypervisor",
       1,
       nullptr,
       {},
       false});
  // The job's own line, when QEMU is its hypervisor.
  add({"QemuChosenButItsProgramMissing",
       "",
       false,
       {{"vbox_job.xml", qemu_job}, {"vm_image.vdi", image_ok}},
       "qemu-system",
       "fail",
       "QEMU is not installed: no qemu-system-x86_64 program was found on PATH.",
       "qemu-utils",
       1,
       nullptr,
       {},
       false});
  // The same missing program that fails a QEMU job is only a warning here, because the job runs
  // under VirtualBox.
  add({"QemuMissingIsAWarningUnderVirtualBox",
       "",
       true,
       {{"vbox_job.xml", job_ok}, {"vm_image.vdi", image_ok}},
       "qemu-system",
       "warning",
       "qemu-system-x86_64 not found.",
       "",
       0,
       nullptr,
       {},
       false});
  // A name outside the known three is a failure even though VirtualBox is there; it does not fall
  // back to a default.
  add({"UnknownHypervisor",
       "",
       true,
       {{"vbox_job.xml", check_job("Linux26", "256", "xen")}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "fail",
       "a hypervisor guestkeeper does not know",
       "virtualbox, qemu or auto"});
  // The job says "qemu", which is valid, so the failure shows two rules: the option wins over the
  // element, and its value is case-sensitive.
  add({"UnknownHypervisorOption",
       "",
       true,
       {{"vbox_job.xml", qemu_job}, {"vm_image.vdi", image_ok}},
       "hypervisor",
       "fail",
       "a hypervisor guestkeeper does not know",
       "",
       1,
       nullptr,
       {"--hypervisor", "QEMU"}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HostStates, HostCheckFinding, ::testing::ValuesIn(finding_cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// --job names a job description elsewhere; its image is looked up beside it.
TEST(HostCheckOptions, JobFileNamedOnTheCommandLine) {
  // The slot stays empty, so the findings about the job can come only from the file named with
  // --job.
  CheckPlace place;
  TempDir other("gk-check-job");
  write_file(other.file("vbox_job.xml"), check_job("Linux26", "128"));
  write_file(other.file("vm_image.vdi"), vdi_header());
  RunResult r = place.check({"--job", other.file("vbox_job.xml"), "--json"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  json report = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  EXPECT_EQ(finding_named(report, "job-description")["verdict"], "ok") << r.out;
  // Compared whole, path included, to prove that the image beside the named job was the one read.
  EXPECT_EQ(finding_named(report, "disk-image")["found"], other.file("vm_image.vdi") + ": VDI, 0 MB.")
      << r.out;
}

// Without HOME a job puts VirtualBox's settings beside its project folder,
// which it creates; the check has no project and must create nothing.
TEST(HostCheckOptions, NoHomeCreatesNoSettingsFolder) {
  CheckPlace place;
  // env -u takes the two variables out of whatever the test inherited; setting them to an empty
  // string would be a different state from not having them.
  RunResult r = run_program({"env", "-u", "HOME", "-u", "VBOX_USER_HOME",
                             "PATH=" + testbed_bin_dir() + ":/usr/bin:/bin", program_path("guestkeeper"),
                             "--check", "--json"},
                            place.slot());
  json report = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
  EXPECT_EQ(finding_named(report, "settings-folder")["verdict"], "warning") << r.out;
  // What a folder beside an empty project path would be called; it resolves to /virtualbox at the
  // root, so the machine must not have one already.
  EXPECT_FALSE(path_exists("/../virtualbox"));
  // The slot was empty at the start and has to be empty still.
  EXPECT_EQ(sorted_entries(place.slot()), std::vector<std::string>{});
}

// Covers an unknown option, two options without their value, and --ncpus, which --check does not
// accept. Status 2 keeps a wrong call apart from 1, the answer that a job cannot run.
TEST(HostCheckOptions, BadCommandLineExitsWithTwo) {
  CheckPlace place;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--job"}, {"--json", "--ncpus", "2"}, {"--hypervisor"}}) {
    RunResult r = place.check(args);
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("usage: guestkeeper --check"), std::string::npos) << r.err;
  }
  // All four calls share one home folder, so a single look at the log after the loop covers them
  // all.
  EXPECT_EQ(place.commands(), "") << "a bad command line reached VirtualBox";
}

// The text and the JSON carry the same findings, in the same order; the
// JSON is one object of exactly these keys.
TEST(HostCheckOutput, JsonShapeMatchesTheText) {
  // The missing extension pack puts a warning into the report, and the job and image in the slot
  // bring in the findings about a job.
  CheckPlace place;
  write_file(place.home() + "/standin-faults.txt", "no-extpack\n");
  write_file(place.slot() + "/vbox_job.xml", check_job("Linux26", "256"));
  write_file(place.slot() + "/vm_image.vdi", vdi_header());
  RunResult text = place.check({});
  RunResult as_json = place.check({"--json"});
  ASSERT_EQ(text.exit_status, as_json.exit_status);
  json report = json::parse(as_json.out, nullptr, false);
  // Must stop the test on empty output: the size minus one in the next check would wrap round to
  // npos and match a search that found nothing.
  ASSERT_TRUE(report.is_object()) << as_json.out;
  // The first newline has to be the last character, which rules out output spread over several
  // lines.
  EXPECT_EQ(as_json.out.find('\n'), as_json.out.size() - 1) << "one line, one object";
  // Has to come before the lookups by key: on a non-const object, operator[] adds a missing key as
  // null and would change the size.
  EXPECT_EQ(report.size(), 2u);
  ASSERT_TRUE(report["can_run"].is_boolean());
  ASSERT_TRUE(report["findings"].is_array());
  bool any_failure = false;
  // The text output is rebuilt from the JSON, so a finding that is missing, added or moved in
  // either form makes the comparison fail.
  std::string expected_text;
  for (const json& f : report["findings"]) {
    ASSERT_TRUE(f.is_object());
    // Four keys in all, counted before the loop below looks each of them up by name.
    EXPECT_EQ(f.size(), 4u) << f.dump();
    for (const char* key : {"check", "verdict", "found", "advice"}) ASSERT_TRUE(f[key].is_string()) << key;
    std::string verdict = f["verdict"];
    EXPECT_TRUE(verdict == "ok" || verdict == "warning" || verdict == "fail") << verdict;
    any_failure = any_failure || verdict == "fail";
    std::string head = verdict;
    // The verdict fills a column of 8: "ok" gets six spaces, "warning" one. The advice line is
    // indented by the same 8.
    head.resize(8, ' ');
    expected_text += head + f["check"].get<std::string>() + ": " + f["found"].get<std::string>() + "\n";
    if (!f["advice"].get<std::string>().empty())
      expected_text += "        what to do: " + f["advice"].get<std::string>() + "\n";
  }
  // Only a "fail" turns the answer; warnings leave can_run true and the exit status 0.
  EXPECT_EQ(report["can_run"], !any_failure);
  EXPECT_EQ(as_json.exit_status, any_failure ? 1 : 0);
  expected_text += any_failure ? "A job could not run here.\n" : "A job could run here.\n";
  // Free memory and disk change between the two runs: their figures are
  // left out of the comparison.
  std::regex figure("[0-9]+ MB are free");
  // Both sides get the same replacement, so "812 MB are free" and "790 MB are free" compare equal
  // while the other figures still have to match.
  EXPECT_EQ(std::regex_replace(text.out, figure, "N MB are free"),
            std::regex_replace(expected_text, figure, "N MB are free"));
  EXPECT_FALSE(finding_named(report, "disk-image").is_null()) << "the slot's job was not checked";
}

// The job's start-up and the check, in the same host state: a VirtualBox
// finding that fails is the very line the job logged before it stopped, and
// the job goes on exactly when the check finds nothing failing.
struct AgreementCase {
  std::string name;
  std::string faults;
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class HostCheckAgreesWithStartUp : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(HostCheckAgreesWithStartUp, SameVerdictSameLines) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  // Lets the guest finish at once, so a job that gets past its start-up ends with a finish file
  // and not a retry.
  setup.scenario = "complete zemlo_finished 0\n";
  setup.faults = GetParam().faults;
  JobResult job = h.run(setup);

  // Taken after the job, whose own files are in the slot by now; only the check's effect is
  // measured.
  std::vector<std::string> before = sorted_entries(h.slot());
  RunResult r = run_program({program_path("guestkeeper"), "--check", "--json"}, h.slot(), h.environment());
  json report = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
  EXPECT_EQ(sorted_entries(h.slot()), before);

  bool installation_fails = false;
  // Just the findings about the VirtualBox installation are compared; failures under other names
  // do not count here.
  for (const char* check : {"virtualbox", "version", "service", "kernel-driver"}) {
    json f = finding_named(report, check);
    // A finding may be absent from the report, which is treated like one that does not fail.
    if (f.is_null() || f["verdict"] != "fail") continue;
    installation_fails = true;
    EXPECT_NE(job.log.find(f["found"].get<std::string>()), std::string::npos)
        << check << ": " << f["found"] << " is not in the job's log:\n"
        << job.log;
  }
  // Compares two truth values, so it holds in both directions: a failing finding needs a retry,
  // and a retry needs a failing finding.
  EXPECT_EQ(installation_fails, job.end_file == "zemlo_temporary_exit") << job.log;
  // A job stopped by its start-up must not have created a VM, and one that was not stopped must
  // have.
  EXPECT_EQ(installation_fails, job.commands.find(" createvm ") == std::string::npos) << job.commands;
  if (!installation_fails) {
    // On a healthy host the lines must agree too: what the check says it found has to be in the
    // job's log.
    EXPECT_NE(job.log.find(finding_named(report, "virtualbox")["found"].get<std::string>()),
              std::string::npos)
        << report.dump() << "\n"
        << job.log;
    EXPECT_EQ(job.end_file, "zemlo_finish_called") << job.log;
  }
}

// Holds one healthy host and five faults, each meant to stop the start-up. The version and host
// queries appear both failing and in another bad form, since an error and a wrong or missing
// answer are different inputs.
INSTANTIATE_TEST_SUITE_P(HostStates, HostCheckAgreesWithStartUp,
                         ::testing::Values(AgreementCase{"Healthy", ""},
                                           AgreementCase{"VersionQueryFails", "fail match=--version\n"},
                                           AgreementCase{"KnownBadVersion", "version text=4.3.0\n"},
                                           AgreementCase{"ServiceSilent", "silent match=\"list hostinfo\"\n"},
                                           AgreementCase{"ServiceFails", "fail match=\"list hostinfo\"\n"},
                                           AgreementCase{"KernelDriverMissing", "vboxdrv-missing\n"}),
                         [](const ::testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gk_test
