// The job description parser: defaults, every field, lists and port ranges,
// and the malformed files a project may ship.
#include "driver/vbox_job.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/vm/vm_test_helpers.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each test gets a fresh slot directory and a fresh job. Its XML goes through parse(), which runs
// the real parser and folds stderr and the job's notes into `log`, so one string holds everything
// a project author would be told. Tests then check three things separately: the return code, the
// fields of `job`, and `log`. The helper does not clear `job` between calls, so a test that parses
// more than once calls job.clear() itself where an earlier value could hide a failure.
class VboxJobParse : public ::testing::Test {
 protected:
  // Writes through slot.file() but hands the parser the bare name, so both have to resolve to the
  // same file. `log` is assigned, not appended to, and therefore describes the latest call only.
  int parse(const std::string& xml) {
    gk_test::write_file(slot.file("vbox_job.xml"), xml);
    // Set up before the parse, so that what the parser prints on stderr ends up in `log`.
    vm_test::StderrCapture capture;
    int rc = job.parse("vbox_job.xml");
    // What the reader logged, then what it noted, one line each.
    log = capture.text();
    for (const JOB_NOTE& n : job.notes) {
      log += "line " + std::to_string(n.line) + " <" + n.element + ">" + (n.fails ? " fails" : "") + ": " +
             n.text + "\n";
    }
    return rc;
  }
  // Declared before `job` and `log`, hence constructed first and destroyed last.
  vm_test::ScopedSlot slot;
  VBOX_JOB job;
  std::string log;
};

// The newline between the tags must not count as stray text: the empty `log` proves that nothing
// was noted.
TEST_F(VboxJobParse, EmptyDescriptionGivesTheDefaults) {
  EXPECT_EQ(parse("<vbox_job>\n</vbox_job>\n"), 0);
  EXPECT_EQ(job.vm_disk_controller_type, "ide");
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(job.memory_size_mb, 0);
  EXPECT_EQ(job.job_duration, 0);
  EXPECT_EQ(job.minimum_checkpoint_interval, 600);
  EXPECT_FALSE(job.enable_network);
  EXPECT_TRUE(job.port_forwards.empty());
  EXPECT_EQ(log, "");
}

// Also covers what may surround the fields: an XML declaration, a comment, the entity &amp;, and
// both spellings of a switch (<enable_network/> and a number). The empty `log` shows that no
// element was refused or taken for unknown.
TEST_F(VboxJobParse, EveryFieldIsRead) {
  EXPECT_EQ(parse(R"(<?xml version="1.0"?>
<vbox_job>
  <!-- a comment -->
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <memory_size_mb>2048.5</memory_size_mb>
  <enable_vemo_dataformat/>
  <enable_isocontextualization>1</enable_isocontextualization>
  <enable_cache_disk/>
  <enable_network/>
  <network_bridged_mode>1</network_bridged_mode>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_remotedesktop/>
  <enable_gbac/>
  <enable_graphics_support/>
  <enable_vm_savestate_usage/>
  <disable_automatic_checkpoints/>
  <job_duration>86400</job_duration>
  <fraction_done_filename>progress &amp; more</fraction_done_filename>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>8080</pf_host_port>
  <minimum_checkpoint_interval>1800</minimum_checkpoint_interval>
  <copy_to_shared>input.dat</copy_to_shared>
  <trickle_trigger_file>trickle_out</trickle_trigger_file>
  <intermediate_upload_file>part1.out</intermediate_upload_file>
  <completion_trigger_file>done</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
</vbox_job>
)"),
            0);
  EXPECT_EQ(log, "");
  EXPECT_EQ(job.os_name, "Linux26_64");
  EXPECT_EQ(job.vm_disk_controller_type, "sata");
  EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI");
  // Exact comparison is fine here, since 2048.5 has an exact binary representation.
  EXPECT_EQ(job.memory_size_mb, 2048.5);
  EXPECT_TRUE(job.enable_vemo_dataformat && job.enable_isocontextualization && job.enable_cache_disk &&
              job.enable_network && job.network_bridged_mode && job.enable_shared_directory &&
              job.enable_floppyio && job.enable_remotedesktop && job.enable_gbac &&
              job.enable_graphics_support && job.enable_vm_savestate_usage &&
              job.disable_automatic_checkpoints);
  EXPECT_EQ(job.job_duration, 86400);
  EXPECT_EQ(job.fraction_done_filename, "progress & more");
  EXPECT_EQ(job.pf_guest_port, 80);
  EXPECT_EQ(job.pf_host_port, 8080);
  EXPECT_EQ(job.minimum_checkpoint_interval, 1800);
  EXPECT_EQ(job.copy_to_shared, std::vector<std::string>{"input.dat"});
  EXPECT_EQ(job.trickle_trigger_files, std::vector<std::string>{"trickle_out"});
  // ASSERT, because the next lines index element 0 and must not run on an empty list.
  ASSERT_EQ(job.intermediate_upload_files.size(), 1u);
  EXPECT_EQ(job.intermediate_upload_files[0].file_name, "part1.out");
  // The file gives only the name; `requested` and `settled` have to start out false.
  EXPECT_FALSE(job.intermediate_upload_files[0].requested);
  EXPECT_FALSE(job.intermediate_upload_files[0].settled);
  EXPECT_EQ(job.completion_trigger_file, "done");
  EXPECT_EQ(job.temporary_exit_trigger_file, "later");
}

// The value 7 shows that a switch is on for a number other than 1 as well, while 0 turns it off.
TEST_F(VboxJobParse, BooleanForms) {
  const struct {
    const char* element;
    bool on;
  } cases[] = {
      {"<enable_network/>", true},
      {"<enable_network>1</enable_network>", true},
      {"<enable_network>7</enable_network>", true},
      {"<enable_network>0</enable_network>", false},
  };
  for (const auto& c : cases) {
    // Without this, the `true` left by the case with 7 could carry over into the next one, which
    // expects false.
    job.clear();
    EXPECT_EQ(parse(std::string("<vbox_job>") + c.element + "</vbox_job>"), 0);
    EXPECT_EQ(job.enable_network, c.on) << c.element;
  }
}

// A single-valued element keeps its last value, so "b" replaces "a"; list elements append in file
// order.
TEST_F(VboxJobParse, RepeatedElements) {
  EXPECT_EQ(
      parse("<vbox_job><completion_trigger_file>a</completion_trigger_file>"
            "<completion_trigger_file>b</completion_trigger_file>"
            "<copy_to_shared>one</copy_to_shared><copy_to_shared>two</copy_to_shared>"
            "<trickle_trigger_file>t1</trickle_trigger_file><trickle_trigger_file>t2</trickle_trigger_file>"
            "</vbox_job>"),
      0);
  EXPECT_EQ(job.completion_trigger_file, "b");
  EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(job.trickle_trigger_files, (std::vector<std::string>{"t1", "t2"}));
}

// The fields of a stored rule that the range tests compare. The range length is left out because
// rules_of() checks it by itself.
struct Rule {
  int host, guest;
  bool remote;
};

// Flattens the stored rules for comparison and checks on the way that each has nports 0, meaning
// the range was already expanded and no consumer has to expand it again. EXPECT is needed here:
// gtest's ASSERT macros work only in functions returning void.
std::vector<Rule> rules_of(const VBOX_JOB& job) {
  std::vector<Rule> rules;
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    EXPECT_EQ(pf.nports, 0);
    rules.push_back({pf.host_port, pf.guest_port, pf.is_remote});
  }
  return rules;
}

// Host and guest ports advance together and is_remote is copied to each rule: 700/80 with nports 3
// gives 700 to 80, 701 to 81 and 702 to 82. Leaving out nports gives one rule, and -2 gives none,
// so 3 + 1 + 0 = 4 rules remain, in file order.
TEST_F(VboxJobParse, PortRangesExpandToSingleRules) {
  EXPECT_EQ(
      parse(
          "<vbox_job>"
          "<port_forward><host_port>700</host_port><guest_port>80</guest_port><nports>3</nports>"
          "<is_remote/></port_forward>"
          "<port_forward><host_port>22</host_port><guest_port>2222</guest_port></port_forward>"
          "<port_forward><host_port>9</host_port><guest_port>9</guest_port><nports>-2</nports></port_forward>"
          "</vbox_job>"),
      0);
  auto rules = rules_of(job);
  ASSERT_EQ(rules.size(), 4u);
  const Rule expected[] = {{700, 80, true}, {701, 81, true}, {702, 82, true}, {22, 2222, false}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(rules[i].host, expected[i].host);
    EXPECT_EQ(rules[i].guest, expected[i].guest);
    EXPECT_EQ(rules[i].remote, expected[i].remote);
  }
}

// The guest port reaches the limit first: 65530 to 65535 is 6 ports, so the host side ends at 100
// + 5 = 105. Cutting the count also keeps a huge nports from creating two billion rules. The note
// carries no "fails", as the shortened range is still usable.
TEST_F(VboxJobParse, RangeIsCutAtTheLastPortNumber) {
  EXPECT_EQ(parse("<vbox_job><port_forward><host_port>100</host_port><guest_port>65530</guest_port>"
                  "<nports>2000000000</nports></port_forward></vbox_job>"),
            0);
  auto rules = rules_of(job);
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules.back().host, 105);
  EXPECT_EQ(rules.back().guest, 65535);
  EXPECT_THAT(log, HasSubstr("line 1 <nports>: port range of 2000000000 ports from host port 100 cut to 6"));
}

// A bad rule does not change the return code, which stays 0; the problem shows only as a note
// marked "fails". The rule stays in the list with 0 for the port that is missing, so users of
// port_forwards must expect that value.
TEST_F(VboxJobParse, RuleWithoutPortIsReportedAndStillKept) {
  EXPECT_EQ(parse("<vbox_job><port_forward><guest_port>80</guest_port></port_forward></vbox_job>"), 0);
  EXPECT_THAT(log, HasSubstr("<port_forward> fails: no valid <host_port>: the rule cannot be set up"));
  ASSERT_EQ(job.port_forwards.size(), 1u);
  EXPECT_EQ(job.port_forwards[0].host_port, 0);
  EXPECT_EQ(job.port_forwards[0].guest_port, 80);

  // Drops the rule and notes of the first half before parsing the second description.
  job.clear();
  EXPECT_EQ(
      parse("<vbox_job><port_forward><host_port>80</host_port><color>red</color></port_forward></vbox_job>"),
      0);
  // The note names <port_forward>, the element directly around the unknown one, and not the root.
  EXPECT_THAT(log, HasSubstr("<color>: not an element of <port_forward>: ignored (a typo?)"));
  EXPECT_THAT(log, HasSubstr("<port_forward> fails: no valid <guest_port>: the rule cannot be set up"));
}

// A known element whose value the reader cannot take is logged as what it
// is, not as an unknown element, and leaves the default; what follows is
// still read.
TEST_F(VboxJobParse, KnownElementWithAValueItCannotTakeIsNamedAsSuch) {
  // A refused switch is only ignored, whereas a refused number is marked "fails". The numbers
  // cover a value too large for an int, trailing characters, and a hexadecimal form.
  const struct {
    const char* element;
    const char* logged;
  } cases[] = {
      {"<enable_network>true</enable_network>",
       "<enable_network>: ignoring the value 'true': a switch is written <enable_network/>, or with a number (0: off)\n"},
      {"<enable_network>yes</enable_network>",
       "<enable_network>: ignoring the value 'yes': a switch is written <enable_network/>, or with a number (0: off)\n"},
      {"<pf_guest_port>99999999999</pf_guest_port>",
       "<pf_guest_port> fails: ignoring the value '99999999999': not a decimal whole number from -2147483648 to "
       "2147483647\n"},
      {"<pf_host_port>80x</pf_host_port>",
       "<pf_host_port> fails: ignoring the value '80x': not a decimal whole number from -2147483648 to 2147483647\n"},
      {"<pf_host_port>0x1F90</pf_host_port>",
       "<pf_host_port> fails: ignoring the value '0x1F90': not a decimal whole number from -2147483648 to "
       "2147483647\n"},
  };
  for (const auto& c : cases) {
    job.clear();
    // The <os_name> behind the refused element shows that the reader resumes at the right place.
    EXPECT_EQ(parse(std::string("<vbox_job>") + c.element + "<os_name>x</os_name></vbox_job>"), 0)
        << c.element;
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.element;
    EXPECT_THAT(log, Not(HasSubstr("not an element")));
    EXPECT_THAT(log, Not(HasSubstr("unexpected")));
    // Exactly one note: the refused value's own end tag must not cause a second complaint.
    EXPECT_EQ(job.notes.size(), 1u) << log;
    EXPECT_FALSE(job.enable_network) << c.element;
    EXPECT_EQ(0, job.pf_guest_port) << c.element;
    EXPECT_EQ(0, job.pf_host_port) << c.element;
    EXPECT_EQ("x", job.os_name) << c.element;
  }
}

// An unknown element is one note at its line, its text and end tag skipped
// with it; stray text and a stray end tag are noted as what they are.
TEST_F(VboxJobParse, UnknownElementIsOneNoteAtItsLine) {
  EXPECT_EQ(
      parse(
          "<vbox_job>\n<foo>bar<x/></foo>\n<enable_netwrok/>\nstray\n</bar>\n<os_name>x</os_name>\n</vbox_job>"),
      0);
  EXPECT_EQ(log,
            "line 2 <foo>: not an element of <vbox_job>: ignored (a typo?)\n"
            "line 3 <enable_netwrok>: not an element of <vbox_job>: ignored (a typo?)\n"
            "line 5 <vbox_job>: unexpected text 'stray' in <vbox_job>: ignored\n"
            "line 5 <bar>: unexpected end tag </bar> in <vbox_job>: ignored (</vbox_job> or an element was "
            "expected)\n");
  EXPECT_EQ(job.os_name, "x");
}

// An empty number is 0, as it always was; "<name/>" is no number; a long
// refused value is quoted cut.
TEST_F(VboxJobParse, EmptySelfClosedAndLongValues) {
  // The interval's default is 600, so reading 0 shows that the empty element was taken as a value
  // and not skipped.
  EXPECT_EQ(parse("<vbox_job><minimum_checkpoint_interval></minimum_checkpoint_interval><pf_host_port>"
                  "</pf_host_port></vbox_job>"),
            0);
  EXPECT_EQ(job.minimum_checkpoint_interval, 0);
  EXPECT_EQ(log, "");
  EXPECT_EQ(parse("<vbox_job><memory_size_mb/></vbox_job>"), 0);
  EXPECT_EQ(log,
            "line 1 <memory_size_mb> fails: ignoring <memory_size_mb/>: a number is written "
            "<memory_size_mb>N</memory_size_mb>\n");
  // Of the 1000 characters, 64 are quoted, followed by "...".
  EXPECT_EQ(parse("<vbox_job><enable_network>" + std::string(1000, 'y') + "</enable_network></vbox_job>"), 0);
  EXPECT_THAT(log, HasSubstr("ignoring the value '" + std::string(64, 'y') + "...': a switch"));
}

// Ports are decimal: a leading 0 is no octal prefix.
TEST_F(VboxJobParse, PortsAreReadAsDecimal) {
  // Read as octal, 010 would be 8, and 08080 would not be a number at all. The blanks around the
  // second 010 are accepted without a note.
  EXPECT_EQ(parse("<vbox_job><pf_guest_port>010</pf_guest_port><port_forward><host_port>08080</host_port>"
                  "<guest_port> 010 </guest_port></port_forward></vbox_job>"),
            0);
  EXPECT_EQ(job.pf_guest_port, 10);
  ASSERT_EQ(job.port_forwards.size(), 1u);
  EXPECT_EQ(job.port_forwards[0].host_port, 8080);
  EXPECT_EQ(job.port_forwards[0].guest_port, 10);
  EXPECT_EQ(log, "");
}

TEST_F(VboxJobParse, ForwardedPortOutOfRangeFails) {
  EXPECT_EQ(parse("<vbox_job><port_forward>\n<host_port>70000</host_port><guest_port>80</guest_port>"
                  "</port_forward></vbox_job>"),
            0);
  EXPECT_THAT(log, HasSubstr("line 2 <host_port> fails: port 70000 is out of range (1 to 65535)\n"));
  EXPECT_THAT(log, HasSubstr("<port_forward> fails: no valid <host_port>"));
}

// Three kinds of damage, all returning ERR_XML_PARSE: a wrong root, a missing </vbox_job>, and a
// file cut inside an element. Under a wrong root nothing is read, so os_name stays empty.
TEST_F(VboxJobParse, MalformedFiles) {
  EXPECT_EQ(parse("<init_data><os_name>x</os_name></init_data>"), ERR_XML_PARSE);
  EXPECT_EQ(log,
            "line 1 <vbox_job> fails: the file's first element is not <vbox_job>, the root a job "
            "description has\n");
  EXPECT_EQ(job.os_name, "");

  EXPECT_EQ(parse("<vbox_job><os_name>kept</os_name>\n<memory_size_mb>512</memory_size_mb>"), ERR_XML_PARSE);
  // Fields read before the damage keep their values, so only the return code tells a caller that
  // the description is incomplete.
  EXPECT_EQ(job.os_name, "kept");
  EXPECT_EQ(job.memory_size_mb, 512);
  // The exact match also requires parse() to drop the notes of the call before it, since the
  // helper does not clear them.
  EXPECT_EQ(log, "line 2 <vbox_job> fails: the file ends where </vbox_job> was expected\n");

  EXPECT_EQ(parse("<vbox_job>\n<os_name>cut"), ERR_XML_PARSE);
  EXPECT_THAT(log, HasSubstr("line 2 <os_name> fails: its value cannot be read: </os_name> was expected"));
}

// Calls job.parse() directly because the helper would create a file first. The return code sets
// this case apart from a malformed file, and the message goes to stderr.
TEST_F(VboxJobParse, MissingFile) {
  vm_test::StderrCapture capture;
  EXPECT_EQ(job.parse("no_such_job.xml"), ERR_FOPEN);
  EXPECT_THAT(capture.text(), HasSubstr("VBOX_JOB::parse(): can't open job file no_such_job.xml\n"));
}

TEST_F(VboxJobParse, HypervisorIsStoredAsWritten) {
  EXPECT_EQ(parse("<vbox_job></vbox_job>"), 0);
  EXPECT_EQ(job.hypervisor, "virtualbox");
  EXPECT_EQ(parse("<vbox_job><hypervisor>qemu</hypervisor></vbox_job>"), 0);
  EXPECT_EQ(job.hypervisor, "qemu");
  EXPECT_EQ(log, "");  // known to the parser, judged by the program's entry
  job.clear();
  EXPECT_EQ(job.hypervisor, "virtualbox");
}

// The early look at the one element: found wherever it stands, silent about
// everything else, the default where the file gives none.
TEST_F(VboxJobParse, HypervisorNameReadAlone) {
  struct Case {
    const char* xml;
    const char* name;
  };
  // An empty <hypervisor> gives an empty name, not the default, which is kept for files without
  // the element. The first of two wins, unlike the repeated <completion_trigger_file> above. The
  // case without </vbox_job> still finds "qemu", although parse() reports such a file as an error.
  const Case cases[] = {
      {"<vbox_job></vbox_job>", "virtualbox"},
      {"<vbox_job><os_name>x</os_name><foo>bar</foo><hypervisor>auto</hypervisor></vbox_job>", "auto"},
      {"<vbox_job><port_forward><host_port>1</host_port></port_forward><hypervisor>qemu</hypervisor>",
       "qemu"},
      {"<vbox_job><hypervisor></hypervisor></vbox_job>", ""},
      {"<vbox_job><hypervisor>first</hypervisor><hypervisor>second</hypervisor></vbox_job>", "first"},
      {"<vbox_job></vbox_job><hypervisor>qemu</hypervisor>", "virtualbox"},  // past the end
      {"<init_data><hypervisor>qemu</hypervisor></init_data>", "virtualbox"},
      {"", "virtualbox"},
  };
  for (const Case& c : cases) {
    // Written directly, not through parse(), since the static reader is called without a job and
    // must stay silent by itself.
    gk_test::write_file(slot.file("vbox_job.xml"), c.xml);
    vm_test::StderrCapture capture;
    EXPECT_EQ(VBOX_JOB::read_hypervisor_name("vbox_job.xml"), c.name) << c.xml;
    EXPECT_EQ(capture.text(), "") << c.xml;
  }
  // A missing file gives the default and no message, where parse() would log that it cannot open
  // it.
  vm_test::StderrCapture capture;
  EXPECT_EQ(VBOX_JOB::read_hypervisor_name("no_such_job.xml"), "virtualbox");
  EXPECT_EQ(capture.text(), "");
}

// Zero matters as the starting value because the parser leaves a port at 0 when a rule does not
// give it. The fields are set to other values first, so that clear() has something to undo.
TEST(VboxPortForward, ConstructionAndClearZeroEverything) {
  VBOX_PORT_FORWARD pf;
  EXPECT_EQ(pf.host_port, 0);
  EXPECT_EQ(pf.guest_port, 0);
  EXPECT_FALSE(pf.is_remote);
  EXPECT_EQ(pf.nports, 0);
  pf.host_port = 5;
  pf.is_remote = true;
  pf.nports = 3;
  pf.clear();
  EXPECT_EQ(pf.host_port, 0);
  EXPECT_FALSE(pf.is_remote);
  EXPECT_EQ(pf.nports, 0);
}

}  // namespace
