// Broken job descriptions through the real `guestkeeper --check --job`
// (text and JSON) under each hypervisor, and through the job's own start-up:
// every finding with its line and element, failures exiting 1, the verdict
// after all findings, and the job logging the very same findings before it
// ends (at once, for a failure) or goes on to build its VM.
//
// With GK_JOB_CHECK_TRANSCRIPT naming a file, each case's check output and
// start-up lines are appended to it, for a reader who wants to see them.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace job_check_table {

using nlohmann::json;

// A VDI's first 68 bytes, and a VMDK's first bytes.
std::string vdi_image() {
  std::string head = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  head.resize(64, '\0');
  return head + std::string("\x7f\x10\xda\xbe", 4);
}
const char kVmdkImage[] = "KDMV\1\0\0\0 a sparse extent\n";
// The processor the client reports: no hardware virtualisation.
const char kSlowHostInitData[] =
    "<app_init_data>\n<host_info>\n<p_features>fpu sse sse2 lm</p_features>\n</host_info>\n</app_init_data>\n";

struct Expected {
  std::string check;
  std::string verdict;
  std::string found;  // a part of its "found"
};

enum class STARTUP {
  ENDS_AT_ONCE,  // -112 after the findings, before any VM is built
  BUILDS_THE_VM,  // the findings, then the VM's creation
};

struct JobCheckCase {
  std::string name;
  std::string hypervisor;  // "virtualbox" or "qemu"
  std::string job;  // vbox_job.xml in full
  std::string image;  // vm_image.vdi
  std::vector<Expected> findings;
  std::vector<std::string> absent;  // parts of a "found" no finding may hold
  int exit_status;
  STARTUP startup;
  std::string startup_line;  // a part of a further line the job logs; "" for none
  bool startup_with_image;  // the job's start-up gets `image` (else the guest scenario's disk)
};

void PrintTo(const JobCheckCase& c, std::ostream* os) { *os << c.name; }

const char kBase[] = "<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n";

std::string with_base(const std::string& body) { return job_xml(kBase + body); }

std::vector<JobCheckCase> job_check_cases() {
  std::vector<JobCheckCase> cases;
  // The same description under both hypervisors; `qemu_findings` and
  // `qemu_status` where QEMU sees it otherwise.
  auto both = [&](const std::string& name, const std::string& job, const std::vector<Expected>& findings,
                  int status, STARTUP startup, const std::string& image = vdi_image()) {
    for (const char* hypervisor : {"virtualbox", "qemu"}) {
      cases.push_back({name + (hypervisor[0] == 'q' ? "UnderQemu" : "UnderVirtualBox"),
                       hypervisor,
                       job,
                       image,
                       findings,
                       {},
                       status,
                       startup,
                       "",
                       false});
    }
  };
  const char kDescription[] = "job-description";

  // The image's format: QEMU is given VDI, qcow2 or raw disks only.
  cases.push_back({"VmdkImageUnderQemu",
                   "qemu",
                   with_base(""),
                   kVmdkImage,
                   {{"disk-image", "fail", "is of a format QEMU is not given (VDI, qcow2 or a raw disk)."}},
                   {},
                   1,
                   STARTUP::BUILDS_THE_VM,
                   "is of a format QEMU is not given (VDI, qcow2 or a raw disk).",
                   true});
  cases.push_back({"VmdkImageUnderVirtualBox",
                   "virtualbox",
                   with_base(""),
                   kVmdkImage,
                   {{"disk-image", "ok", ": VMDK, 0 MB."}},
                   {"format QEMU is not given"},
                   0,
                   STARTUP::BUILDS_THE_VM,
                   "",
                   false});

  // No memory size: one default for both, said as such.
  both("NoMemorySize", job_xml("<os_name>Linux26</os_name>\n"),
       {{kDescription, "warning", "vbox_job.xml, <memory_size_mb>: not given: the VM gets 512 MB"},
        {"memory", "ok", "The job asks for 512 MB of memory"}},
       0, STARTUP::BUILDS_THE_VM);
  for (JobCheckCase& c : cases) {
    if (c.name.rfind("NoMemorySize", 0) == 0) c.startup_line = "Setting Memory Size for VM. (512MB)";
  }
  // Past the hypervisor's limit: no longer ignored.
  cases.push_back(
      {"MemoryPastTheLimitUnderVirtualBox",
       "virtualbox",
       job_xml("<os_name>Linux26</os_name>\n<memory_size_mb>1000000000000</memory_size_mb>\n"),
       vdi_image(),
       {{kDescription, "fail",
         "vbox_job.xml, <memory_size_mb>: 1000000000000 MB is outside what VirtualBox gives a VM (4 to "
         "2097152 MB)"}},
       {"ignoring memory_size_mb"},
       1,
       STARTUP::ENDS_AT_ONCE,
       "",
       false});
  cases.push_back({"MemoryPastTheLimitUnderQemu",
                   "qemu",
                   job_xml("<os_name>Linux26</os_name>\n<memory_size_mb>1000000000000</memory_size_mb>\n"),
                   vdi_image(),
                   {{kDescription, "fail",
                     "vbox_job.xml, <memory_size_mb>: 1000000000000 MB is outside what QEMU gives a VM (1 to "
                     "1048576 MB)"}},
                   {},
                   1,
                   STARTUP::ENDS_AT_ONCE,
                   "",
                   false});

  // A 64-bit guest on a host without acceleration: VirtualBox's rule only.
  const std::string guest64 =
      job_xml("<os_name>Linux26_64</os_name>\n<memory_size_mb>128</memory_size_mb>\n");
  cases.push_back({"SixtyFourBitGuestUnderVirtualBox",
                   "virtualbox",
                   guest64,
                   vdi_image(),
                   {{"guest-type", "fail", "VM type requires acceleration"}},
                   {},
                   1,
                   STARTUP::BUILDS_THE_VM,
                   "",
                   false});
  cases.push_back(
      {"SixtyFourBitGuestUnderQemu",
       "qemu",
       guest64,
       vdi_image(),
       {{"kvm", "warning", "software emulation"}, {"hypervisor", "ok", "The job would run under QEMU."}},
       {"64-bit guests cannot run", "VirtualBox hardware acceleration", "VM type requires acceleration"},
       0,
       STARTUP::BUILDS_THE_VM,
       "",
       false});

  // Values the reader refuses or ignores, each with its line and element.
  both("SwitchWrittenTrue", with_base("<enable_network>true</enable_network>\n"),
       {{kDescription, "warning",
         "vbox_job.xml line 4, <enable_network>: ignoring the value 'true': a switch is written "
         "<enable_network/>, or with a number (0: off)"}},
       0, STARTUP::BUILDS_THE_VM);
  both("MisspelledElement", with_base("<enable_shared_directroy/>\n"),
       {{kDescription, "warning",
         "vbox_job.xml line 4, <enable_shared_directroy>: not an element of <vbox_job>: ignored (a typo?)"}},
       0, STARTUP::BUILDS_THE_VM);
  both("CopyToSharedWithoutTheSharedDirectory", with_base("<copy_to_shared>input.txt</copy_to_shared>\n"),
       {{kDescription, "warning",
         "vbox_job.xml, <copy_to_shared>: has no effect without <enable_shared_directory/>"}},
       0, STARTUP::BUILDS_THE_VM);
  both("PortForwardWithoutAPort",
       with_base("<enable_network/>\n<port_forward>\n<guest_port>80</guest_port>\n</port_forward>\n"),
       {{kDescription, "fail",
         "vbox_job.xml line 7, <port_forward>: no valid <host_port>: the rule cannot be set up"}},
       1, STARTUP::ENDS_AT_ONCE);
  both("PortOutOfRange",
       with_base("<enable_network/>\n<port_forward><host_port>70000</host_port><guest_port>80</guest_port>"
                 "</port_forward>\n"),
       {{kDescription, "fail", "vbox_job.xml line 5, <host_port>: port 70000 is out of range (1 to 65535)"}},
       1, STARTUP::ENDS_AT_ONCE);
  both("HexadecimalPort", with_base("<enable_network/>\n<pf_guest_port>0x1F90</pf_guest_port>\n"),
       {{kDescription, "fail",
         "vbox_job.xml line 5, <pf_guest_port>: ignoring the value '0x1F90': not a decimal whole number"}},
       1, STARTUP::ENDS_AT_ONCE);
  // A leading 0 is no octal prefix: 010 is port 10, and nothing is wrong.
  both("LeadingZeroPortIsDecimal",
       with_base("<enable_network/>\n<port_forward><host_port>08080</host_port><guest_port>010</guest_port>"
                 "</port_forward>\n"),
       {{kDescription, "ok", "parses"}}, 0, STARTUP::BUILDS_THE_VM);
  for (JobCheckCase& c : cases) {
    if (c.name.rfind("LeadingZeroPort", 0) != 0) continue;
    c.absent = {"_port>"};
    // The controller under VirtualBox says the rule it sets up.
    if (c.hypervisor == "virtualbox") c.startup_line = "forwarding host port 8080 to guest port 10\n";
  }

  // Files the reader cannot take: the cause and where.
  both("FileCutBeforeItsEnd",
       "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n",
       {{kDescription, "fail", "ERROR: Cannot parse job file: -112"},
        {kDescription, "fail",
         "vbox_job.xml line 4, <vbox_job>: the file ends where </vbox_job> was expected"}},
       1, STARTUP::ENDS_AT_ONCE);
  both("AnotherRootElement", "<?xml version=\"1.0\"?>\n<job>\n<os_name>Linux26</os_name>\n</job>\n",
       {{kDescription, "fail",
         "vbox_job.xml line 2, <vbox_job>: the file's first element is not <vbox_job>, the root a job "
         "description has"}},
       1, STARTUP::ENDS_AT_ONCE);
  both("ValueWithoutItsEndTag",
       "<vbox_job>\n<os_name>Linux26\n<memory_size_mb>128</memory_size_mb>\n</vbox_job>\n",
       {{kDescription, "fail", "<os_name>: its value cannot be read: </os_name> was expected after it"}}, 1,
       STARTUP::ENDS_AT_ONCE);
  return cases;
}

std::string check_environment_path() { return "PATH=" + testbed_bin_dir() + ":/usr/bin:/bin"; }

std::string padded(const std::string& verdict) {
  std::string head = verdict;
  head.resize(8, ' ');
  return head;
}

// A text's lines; with `log`, without the job log's time and process prefix.
std::vector<std::string> text_lines(const std::string& text, bool log) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = log ? line.find("): ") : std::string::npos;
    lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return lines;
}

void append_transcript(const std::string& text) {
  const char* path = getenv("GK_JOB_CHECK_TRANSCRIPT");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

class JobCheckTable : public ::testing::TestWithParam<JobCheckCase> {};

TEST_P(JobCheckTable, CheckListsEveryFindingAndTheJobLogsTheSame) {
  const JobCheckCase& c = GetParam();
  TempDir place("gk-job-check");
  const std::string slot = place.file("slot");
  make_dirs(slot);
  make_dirs(place.file("virtualbox"));
  write_file(slot + "/vbox_job.xml", c.job);
  write_file(slot + "/vm_image.vdi", c.image);
  write_file(slot + "/init_data.xml", kSlowHostInitData);
  const std::vector<std::string> env = {check_environment_path(),
                                        "VBOX_USER_HOME=" + place.file("virtualbox")};
  const std::vector<std::string> argv = {
      program_path("guestkeeper"), "--check", "--job", "vbox_job.xml", "--hypervisor", c.hypervisor};
  RunResult text = run_program(argv, slot, env);
  std::vector<std::string> json_argv = argv;
  json_argv.push_back("--json");
  RunResult as_json = run_program(json_argv, slot, env);

  EXPECT_EQ(c.exit_status, text.exit_status) << text.out << text.err;
  EXPECT_EQ(c.exit_status, as_json.exit_status) << as_json.out;
  EXPECT_EQ(text.err, "") << "every finding belongs on standard output, before the verdict";
  json report = json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << as_json.out;
  EXPECT_EQ(report["can_run"], c.exit_status == 0);
  // The verdict comes after all the findings.
  const std::string verdict = c.exit_status == 0 ? "A job could run here.\n" : "A job could not run here.\n";
  ASSERT_GE(text.out.size(), verdict.size());
  EXPECT_EQ(text.out.substr(text.out.size() - verdict.size()), verdict) << text.out;

  for (const Expected& e : c.findings) {
    bool in_json = false;
    for (const json& f : report["findings"]) {
      in_json = in_json || (f["check"] == e.check && f["verdict"] == e.verdict &&
                            f["found"].get<std::string>().find(e.found) != std::string::npos);
    }
    EXPECT_TRUE(in_json) << e.verdict << " " << e.check << ": ..." << e.found << "...\n" << as_json.out;
    bool in_text = false;
    for (const std::string& line : text_lines(text.out, false)) {
      in_text = in_text || (line.rfind(padded(e.verdict) + e.check + ": ", 0) == 0 &&
                            line.find(e.found) != std::string::npos);
    }
    EXPECT_TRUE(in_text) << e.found << "\n" << text.out;
  }
  for (const std::string& part : c.absent) {
    for (const json& f : report["findings"]) {
      EXPECT_EQ(f["found"].get<std::string>().find(part), std::string::npos) << f.dump();
    }
  }

  // The job's own start-up: the same findings of its description, line for
  // line, then its end at once or its VM's creation.
  JobHarness h;
  JobSetup setup;
  setup.job_xml = c.job;
  setup.scenario = kIdleGuest;
  setup.init_data = "<host_info>\n<p_features>fpu sse sse2 lm</p_features>\n</host_info>\n";
  if (c.startup_with_image) setup.slot_files.push_back({"vm_image.vdi", c.image});
  if (c.hypervisor == "qemu") {
    setup.controller = VM_CONTROLLER::QEMU;
  } else {
    setup.job_args = {"--register_only"};
  }
  JobResult job = h.run(setup);
  std::vector<std::string> lines = text_lines(job.log, true);
  std::vector<std::string> described;
  for (const std::string& line : lines) {
    if (line.rfind("vbox_job.xml", 0) == 0) described.push_back(line);
  }
  std::vector<std::string> expected_lines;
  for (const json& f : report["findings"]) {
    std::string found = f["found"];
    if (f["check"] == "job-description" && f["verdict"] != "ok" && found.rfind("vbox_job.xml", 0) == 0) {
      expected_lines.push_back(found);
    }
  }
  EXPECT_EQ(expected_lines, described) << job.log;
  const bool created = job.log.find("Setting Memory Size for VM.") != std::string::npos;
  if (c.startup == STARTUP::ENDS_AT_ONCE) {
    EXPECT_EQ(finish_text(ERR_XML_PARSE), job.end_text) << job.log;
    EXPECT_NE(job.log.find("ERROR: Cannot parse job file: -112\n"), std::string::npos) << job.log;
    EXPECT_FALSE(created) << job.log;
    EXPECT_EQ(job.commands.find(" createvm "), std::string::npos) << job.commands;
    EXPECT_EQ(job.registered, "") << "no VM is made for a description that cannot work";
  } else {
    EXPECT_TRUE(created) << job.log;
  }
  if (!c.startup_line.empty()) {
    EXPECT_NE(job.log.find(c.startup_line), std::string::npos) << job.log;
  }

  std::string transcript = "==== " + c.name + " (--hypervisor " + c.hypervisor + ")\n--- vbox_job.xml\n" +
                           c.job + "--- guestkeeper --check --job vbox_job.xml --hypervisor " + c.hypervisor +
                           "   (exit " + std::to_string(text.exit_status) + ")\n" + text.out +
                           "--- with --json (exit " + std::to_string(as_json.exit_status) + ")\n" +
                           as_json.out +
                           "--- the job's start-up, its lines up to the VM's creation or its end\n";
  for (const std::string& line : lines) {
    transcript += line + "\n";
    if (line.rfind("Setting Memory Size", 0) == 0 || line.rfind("ERROR: Cannot parse job file", 0) == 0)
      break;
  }
  append_transcript(transcript + "--- the job's end: " + job.end_file + " " + job.end_text + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(BrokenDescriptions, JobCheckTable, ::testing::ValuesIn(job_check_cases()),
                         [](const ::testing::TestParamInfo<JobCheckCase>& info) { return info.param.name; });

// guestkeeper's own --memory_size_mb is judged as the element is: a size no
// hypervisor can be given ends the job at once, where it used to reach QEMU
// as -m -2147483648 through an int cast.
TEST(JobCheckMemoryOption, SizePastTheLimitEndsTheJobAtOnce) {
  for (VM_CONTROLLER controller : {VM_CONTROLLER::STANDIN, VM_CONTROLLER::QEMU}) {
    SCOPED_TRACE(controller_name(controller));
    JobHarness h;
    JobSetup setup;
    setup.job_xml = standard_job();
    setup.scenario = kIdleGuest;
    setup.controller = controller;
    setup.job_args = {"--memory_size_mb", "1000000000000"};
    JobResult job = h.run(setup);
    const std::string limit = controller == VM_CONTROLLER::QEMU ? "QEMU gives a VM (1 to 1048576 MB)"
                                                                : "VirtualBox gives a VM (4 to 2097152 MB)";
    EXPECT_NE(job.log.find("): --memory_size_mb: 1000000000000 MB is outside what " + limit + "\n"),
              std::string::npos)
        << job.log;
    EXPECT_EQ(finish_text(ERR_XML_PARSE), job.end_text) << job.log;
    EXPECT_EQ(job.log.find("Setting Memory Size"), std::string::npos) << job.log;
    EXPECT_EQ(job.registered, "") << job.log;
  }
}

}  // namespace job_check_table
}  // namespace gk_test
