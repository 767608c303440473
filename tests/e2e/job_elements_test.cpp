// The element tables of docs/job-description.md as the case table of the
// suite that proves them: each element is written into a job description,
// the VM is built against the VBoxManage stand-in (--register_only, so the
// job ends once the VM is registered), and the VBoxManage command lines show
// its effect. What the document says is part of the check: every VBoxManage
// option a row's effect names is in its case's command lines, and a switch
// whose default is "off" gives none of them without the element. An element
// whose effect shows only while a job runs is named below with the test that
// proves it; a row that is neither run here nor named fails.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/markdown_table.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace {

// What every case builds on: a description with none of the elements
// below but the memory VirtualBox insists on.
const char kBaseBody[] = "  <memory_size_mb>128</memory_size_mb>\n";

struct ElementCase {
  std::string name;  // the test's name
  std::string element;  // its row in the tables
  std::string body;  // more of the job description
  std::vector<std::string> commands;  // each in the command log ("VM" the VM, "SLOT" the slot)
  std::vector<std::string> slot_files;  // written into the slot first (media the element needs)
};

void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ElementCase>& element_cases() {
  static const std::vector<ElementCase> cases = {
      {"OsName",
       "os_name",
       "<os_name>Linux26</os_name>\n",
       {" createvm --name VM --basefolder SLOT --ostype Linux26 "},
       {}},
      {"MemorySize",
       "memory_size_mb",
       "<memory_size_mb>300.2</memory_size_mb>\n",
       {" modifyvm VM --memory 301 "},
       {}},
      // PIIX4, the default model, is an IDE controller: another bus names its own.
      {"DiskControllerType",
       "vm_disk_controller_type",
       "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
       "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n",
       {" storagectl VM --name \"Hard Disk Controller\" --add sata --controller IntelAHCI --hostiocache off "
        "--portcount 3"},
       {}},
      {"DiskControllerModel",
       "vm_disk_controller_model",
       "<vm_disk_controller_model>ICH6</vm_disk_controller_model>\n",
       {" storagectl VM --name \"Hard Disk Controller\" --add ide --controller ICH6 "},
       {}},
      {"Network", "enable_network", "<enable_network/>\n", {" modifyvm VM --cableconnected1 on "}, {}},
      {"NetworkBridged",
       "network_bridged_mode",
       "<network_bridged_mode/>\n",
       {" modifyvm VM --nic1 bridged --cableconnected1 off "},
       {}},
      {"SharedDirectory",
       "enable_shared_directory",
       "<enable_shared_directory/>\n",
       {" sharedfolder add VM --name shared --hostpath SLOT/shared"},
       {}},
      {"Floppy",
       "enable_floppyio",
       "<enable_floppyio/>\n",
       {" storagectl VM --name \"Floppy Controller\" --add floppy ",
        " storageattach VM --storagectl \"Floppy Controller\" --port 0 --device 0 "},
       {}},
      {"IsoContext",
       "enable_isocontextualization",
       "<enable_isocontextualization/>\n",
       {" storagectl VM --name \"Hard Disk Controller\" --add sata --controller IntelAHCI ",
        "--port 0 --device 0 --type dvddrive --medium SLOT/vm_isocontext.iso"},
       {"vm_isocontext.iso"}},
      {"CacheDiskWithIso",
       "enable_cache_disk",
       "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
       {"--port 1 --device 0 --type hdd --setuuid \"\" --medium SLOT/vm_cache.vdi"},
       {"vm_isocontext.iso", "vm_cache.vdi"}},
      {"RemoteDesktop", "enable_remotedesktop", "<enable_remotedesktop/>\n", {" modifyvm VM --vrde on "}, {}},
      {"GuestPortForward",
       "pf_guest_port",
       "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n",
       {" modifyvm VM --natpf1 ,tcp,127.0.0.1,", ",,80"},
       {}},
      {"PortForwardRange",
       "port_forward",
       "<enable_network/>\n<port_forward><host_port>18080</host_port><guest_port>80</guest_port>"
       "<nports>2</nports></port_forward>\n",
       {" modifyvm VM --natpf1 ,tcp,127.0.0.1,18080,,80", " modifyvm VM --natpf1 ,tcp,127.0.0.1,18081,,81"},
       {}},
      {"PortForwardRemote",
       "is_remote",
       "<enable_network/>\n<port_forward><host_port>18080</host_port><guest_port>80</guest_port><is_remote/>"
       "</port_forward>\n",
       {" modifyvm VM --natpf1 ,tcp,,18080,,80"},
       {}},
      {"PortForwardHostPort",
       "host_port",
       "<enable_network/>\n<port_forward><host_port>18090</host_port><guest_port>90</guest_port></port_forward>\n",
       {",18090,,90"},
       {}},
      {"PortForwardGuestPort",
       "guest_port",
       "<enable_network/>\n<port_forward><host_port>18090</host_port><guest_port>91</guest_port></port_forward>\n",
       {",18090,,91"},
       {}},
      {"PortForwardCount",
       "nports",
       "<enable_network/>\n<port_forward><host_port>18090</host_port><guest_port>90</guest_port><nports>3</nports>"
       "</port_forward>\n",
       {",18090,,90", ",18091,,91", ",18092,,92"},
       {}},
  };
  return cases;
}

// Elements whose effect shows only in a running job, and the tests that
// prove each.
const struct {
  const char* element;
  const char* checked_by;
} kElementsCheckedElsewhere[] = {
    {"copy_to_shared", "HostileJob suites (tests/e2e/hostile_job_test.cpp) and GuestFiles (tests/driver)"},
    {"enable_vemo_dataformat", "JobEnd.EndsAsExpected/FixedDurationWithOutputFile (job_ends_test.cpp)"},
    {"enable_graphics_support",
     "RuntimeTrickle.GraphicsAddressFollowsTheUrlOnceTaken and MainLoopTest (tests/driver)"},
    {"enable_vm_savestate_usage", "JobEnd.EndsAsExpected/QuitSavesWithSnapshot (job_ends_test.cpp)"},
    {"disable_automatic_checkpoints", "MainLoopTest (tests/driver/main_loop_test.cpp)"},
    {"enable_gbac", "ElementsWithoutEffect below: the VM is built as without it"},
    {"job_duration", "JobEnd.EndsAsExpected/FixedDuration and PastTheFixedDuration (job_ends_test.cpp)"},
    {"hypervisor",
     "JobEnd.EndsAsExpected/UnknownHypervisorInTheJob, AutoChoosesAnsweringVirtualBox and QemuNotInstalled "
     "(job_ends_test.cpp), HypervisorChoice (tests/driver) and the QemuJob cases of the QEMU controller (tests/qemu/qemu_job_test.cpp)"},
    {"minimum_checkpoint_interval", "JobEnd.EndsAsExpected/CheckpointSnapshotFails (job_ends_test.cpp)"},
    {"fraction_done_filename", "JobProgress.FractionDoneFollowsTheGuestsFile (job_relay_test.cpp)"},
    {"completion_trigger_file", "JobEnd.EndsAsExpected/CompletionFile (job_ends_test.cpp)"},
    {"temporary_exit_trigger_file", "JobEnd.EndsAsExpected/TemporaryExitFile (job_ends_test.cpp)"},
    {"trickle_trigger_file",
     "JobRelay.TricklesSentAndDeletedUploadRequestedOnceAndSettled (job_relay_test.cpp)"},
    {"pf_host_port",
     "not yet: the job draws a free host port whatever the element says, a fault being mended apart from this "
     "suite, whose case comes with that mending"},
    {"intermediate_upload_file",
     "JobRelay.TricklesSentAndDeletedUploadRequestedOnceAndSettled (job_relay_test.cpp)"},
};

struct DocumentedElement {
  std::string name, type, default_value, effect;
};

// The rows of both element tables of docs/job-description.md.
std::vector<DocumentedElement> documented_elements() {
  std::string doc = read_file(source_dir() + "/docs/job-description.md");
  std::vector<DocumentedElement> rows;
  for (const char* heading : {"## Elements", "### port_forward"}) {
    for (const auto& cells : markdown_table_cells(markdown_section(doc, heading))) {
      EXPECT_EQ(4u, cells.size()) << "a row of " << heading << " has " << cells.size() << " cells";
      if (cells.size() != 4 || cells[0].size() < 2) continue;
      rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2], cells[3]});
    }
  }
  return rows;
}

const DocumentedElement* documented_element(const std::string& name) {
  static const std::vector<DocumentedElement> rows = documented_elements();
  for (const DocumentedElement& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The VBoxManage options (`--name` in backticks) a row's effect names;
// guestkeeper's own ("guestkeeper's `--memory_size_mb`") are not VirtualBox's.
std::vector<std::string> options_named(const std::string& effect) {
  static const std::string own = "guestkeeper's ";
  std::vector<std::string> options;
  for (size_t at = effect.find("`--"); at != std::string::npos; at = effect.find("`--", at + 1)) {
    size_t end = effect.find('`', at + 1);
    bool guestkeepers = at >= own.size() && effect.compare(at - own.size(), own.size(), own) == 0;
    if (end != std::string::npos && !guestkeepers) options.push_back(effect.substr(at + 1, end - at - 1));
  }
  return options;
}

// A command of a case as the stand-in logs it: the names put in, and no
// blank at its end (the log keeps none).
std::string expanded(std::string text, const JobHarness& h) {
  text.erase(text.find_last_not_of(' ') + 1);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"VM", test_vm()}, {"SLOT", h.slot()}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Builds the VM of a job description holding kBaseBody and `body`, and
// returns the stand-in's command log.
JobResult build_only(JobHarness& h, const std::string& body, const std::vector<std::string>& media) {
  JobSetup setup;
  setup.job_xml = job_xml(kBaseBody + body);
  setup.scenario = kIdleGuest;
  for (const std::string& file : media)
    setup.slot_files.push_back({file, "#guest-scenario\n" + std::string(kIdleGuest)});
  setup.job_args = {"--register_only"};
  JobResult r = h.run(setup);
  EXPECT_EQ(finish_text(-108), r.end_text) << r.log;
  return r;
}

class JobElement : public ::testing::TestWithParam<ElementCase> {};

TEST_P(JobElement, ShapesTheVmAsItsRowSays) {
  const ElementCase& c = GetParam();
  const DocumentedElement* row = documented_element(c.element);
  ASSERT_NE(nullptr, row) << c.element << " has no row in docs/job-description.md";
  SCOPED_TRACE("docs/job-description.md row: " + row->name + " | " + row->default_value + " | " +
               row->effect);
  JobHarness h;
  JobResult r = build_only(h, c.body, c.slot_files);
  for (const std::string& command : c.commands) {
    EXPECT_NE(std::string::npos, r.commands.find(expanded(command, h))) << expanded(command, h) << "\n"
                                                                        << r.commands;
  }
  // The options the document names are those the element brings about.
  for (const std::string& option : options_named(row->effect)) {
    bool shown = false;
    for (const std::string& command : c.commands)
      shown = shown || (command + " ").find(option + " ") != std::string::npos;
    EXPECT_TRUE(shown) << "the row names " << option << ", which no command of the case holds";
  }
  // A switch that is off by default gives none of its commands without it.
  if (row->type == "bool" && row->default_value == "off") {
    JobHarness without;
    JobResult base = build_only(without, "", c.slot_files);
    for (const std::string& command : c.commands) {
      EXPECT_EQ(std::string::npos, base.commands.find(expanded(command, without)))
          << "the row says the switch is off by default, yet without it the VM gets: "
          << expanded(command, without);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JobElement, ::testing::ValuesIn(element_cases()),
                         [](const ::testing::TestParamInfo<ElementCase>& info) { return info.param.name; });

// "read and kept, no effect": the VM is built with the same commands.
TEST(JobElementTable, ElementsWithoutEffect) {
  const DocumentedElement* row = documented_element("enable_gbac");
  ASSERT_NE(nullptr, row);
  ASSERT_NE(std::string::npos, row->effect.find("no effect")) << row->effect;
  JobHarness with, without;
  std::string a = build_only(with, "<enable_gbac/>\n", {}).commands;
  std::string b = build_only(without, "", {}).commands;
  // The two runs differ only in their folders.
  auto normalized = [](std::string text, const JobHarness& h) {
    for (const std::string& folder : {h.slot(), h.vbox_home()}) {
      for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
        text.replace(at, folder.size(), "FOLDER");
      }
    }
    return text;
  };
  EXPECT_EQ(normalized(b, without), normalized(a, with));
}

// Every row is run above or named with its test; a new row without either
// fails, and so does a name that is no row.
TEST(JobElementTable, EveryRowIsRunOrNamedWithItsTest) {
  std::vector<DocumentedElement> rows = documented_elements();
  ASSERT_GT(rows.size(), 20u) << "the element tables were not found in docs/job-description.md";
  for (const DocumentedElement& row : rows) {
    int covered = 0;
    for (const ElementCase& c : element_cases()) covered += c.element == row.name;
    for (const auto& elsewhere : kElementsCheckedElsewhere) covered += row.name == elsewhere.element;
    EXPECT_GT(covered, 0) << "no case runs the element " << row.name << ", nor is it named with its test";
  }
  for (const auto& elsewhere : kElementsCheckedElsewhere) {
    EXPECT_NE(nullptr, documented_element(elsewhere.element)) << elsewhere.element;
  }
}

}  // namespace
}  // namespace gk_test
