#include "vm/vm_logs.h"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/test_util.h"
#include "tests/vm/standin_vm_helpers.h"
#include "tests/vm/vm_test_helpers.h"

namespace {

using gk_test::make_dirs;
using gk_test::path_exists;
using gk_test::read_file;
using gk_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using vboxmanage::take_new_guest_lines;

// A line of exactly `size` bytes including its line feed.
std::string line_of(size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

// Runs a controller against a scripted environment inside a scratch slot, so no real VBoxManage is
// started. Tests place log files by hand and call the controller's readers on them.
class VmLogTest : public ::testing::Test {
 protected:
  VmLogTest() {
    vm.machine_name = "zemlo_job";
    vm.vbm_env = &env;
    make_dirs(slot.file("zemlo_job/Logs"));
  }
  std::string source_log() const { return slot.file("zemlo_job/Logs/VBox.log"); }
  // Lines the relay wrote to the wrapper log, without their prefixes.
  std::vector<std::string> relayed() {
    // The capture must exist before the relay runs, since only what reaches standard error during
    // its lifetime is collected.
    vm_test::StderrCapture capture;
    vm.relay_guest_log();
    std::vector<std::string> lines;
    const std::string text = capture.text();
    size_t start = 0;
    // Only text ended by a line feed becomes an entry; a remainder without one is dropped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // The wrapper's prefix ends at the first "): ", three characters long, hence the + 3. A line
      // without that marker is kept whole, so unexpected output shows up in the comparison instead
      // of vanishing.
      const size_t marker = line.find("): ");
      lines.push_back(marker == std::string::npos ? line : line.substr(marker + 3));
    }
    return lines;
  }

  // Declaration order matters: members are destroyed in reverse, so vm goes first, while the env
  // it points to and the slot directory still exist.
  vm_test::ScopedSlot slot;
  vm_test::FakeVbmEnv env;
  vboxmanage::VBOX_VM vm;
};

TEST_F(VmLogTest, TailReadsCutPartialFirstLine) {
  struct Case {
    std::string log;
    bool tail;
    std::string expected;
  };
  std::string big;
  // 200 lines of 100 bytes give 20000. The last 8192 bytes begin at offset 11808, inside the line
  // at 11800, so the first whole line starts at 11900, which is 20000 - 8100.
  for (int i = 0; i < 200; ++i) big += line_of(100, static_cast<char>('a' + i % 26));
  // 50 + 8049 + 1 = 8100 bytes: smaller than the 8192 limit, yet above the 8077 below which a log
  // is returned whole. The result therefore starts at byte 50, after the x line.
  const std::string eight_k = line_of(50, 'x') + std::string(8049, 'y') + "\n";
  const Case cases[] = {
      // 20000 bytes: the last 8192 minus the line they start inside.
      {big, true, big.substr(20000 - 8100)},
      // Short logs come whole; 8100 is not below 8192 - 115, so it loses its first line.
      {line_of(100, 'c'), true, line_of(100, 'c')},
      {eight_k, true, eight_k.substr(50)},
      {big, false, big},
  };
  for (const Case& c : cases) {
    write_file(source_log(), c.log);
    // The old content proves that a read replaces the string rather than appending to it.
    std::string text = "old";
    EXPECT_EQ(vm.tail_vm_log(text, c.tail, 8192), 0);
    EXPECT_EQ(text, c.expected) << c.log.size() << " bytes, tail " << c.tail;
    EXPECT_EQ(read_file(slot.file("VBox.log")), c.log);  // the slot's copy follows the source
  }
}

// A missing source counts as success: the readers return 0 and leave the caller's string as it
// was, so a caller can't tell absence from the return value.
TEST_F(VmLogTest, MissingLogLeavesTextAndMakesNoCopy) {
  std::string text = "unchanged";
  EXPECT_EQ(vm.tail_vm_log(text, true, 8192), 0);
  EXPECT_EQ(vm.tail_startup_log(text, true, 8192), 0);
  EXPECT_EQ(vm.tail_vboxsvc_log(text, true, 8192), 0);
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(path_exists(slot.file("VBox.log")));
}

// Each source holds a different word, so a reader that opened the wrong file would be caught. The
// service log comes from vbox_home_path, the startup log from the VM's Logs directory and the
// trace straight from the slot; the first two also leave a copy in the slot under their own file
// name.
TEST_F(VmLogTest, ReadersUseTheirOwnSourcesAndCopies) {
  vm.vbox_home_path = slot.file("home");
  make_dirs(vm.vbox_home_path);
  write_file(vm.vbox_home_path + "/VBoxSVC.log", "service\n");
  write_file(slot.file("zemlo_job/Logs/VBoxStartup.log"), "startup\n");
  write_file(slot.file("vbox_trace.txt"), "trace\n");
  std::string service, startup, trace;
  vm.tail_vboxsvc_log(service, true, 8192);
  vm.tail_startup_log(startup, true, 8192);
  vm.tail_trace_log(trace, true, 8192);
  EXPECT_EQ(service, "service\n");
  EXPECT_EQ(startup, "startup\n");
  EXPECT_EQ(trace, "trace\n");
  EXPECT_EQ(read_file(slot.file("VBoxSVC.log")), "service\n");
  EXPECT_EQ(read_file(slot.file("VBoxStartup.log")), "startup\n");
}

TEST_F(VmLogTest, LogCopyAppendsWhenGrownAndCopiesWholeOtherwise) {
  const std::string copy = slot.file("copy.log");
  // This header is 48 bytes with its line feed; the rotated case below relies on that to swap it
  // for another of equal length.
  std::string log = "00:00:00.000001 Log opened 2024-01-01T00:00:00Z\n";
  for (int i = 0; i < 2000; ++i) log += "00:00:01.000000 line " + std::to_string(i) + "\n";
  write_file(source_log(), log);
  ASSERT_EQ(vboxmanage::refresh_log_copy(source_log().c_str(), copy.c_str()), 0);
  EXPECT_EQ(read_file(copy), log);

  // A byte of the copy outside its first and last blocks marks whether the
  // copy was appended to (mark kept) or rewritten (mark gone).
  auto mark_copy = [&] {
    // Replacing one byte keeps the size unchanged, so the copy still looks like an earlier state
    // of the source when only its length and its ends are compared.
    std::string text = read_file(copy);
    text[text.size() / 2] = '#';
    write_file(copy, text);
  };
  mark_copy();
  log += "00:00:02.000000 grown\n";
  write_file(source_log(), log);
  ASSERT_EQ(vboxmanage::refresh_log_copy(source_log().c_str(), copy.c_str()), 0);
  const std::string appended = read_file(copy);
  EXPECT_EQ(appended.size(), log.size());
  // The added line is 22 bytes long, so this slice is exactly what the refresh had to append.
  EXPECT_EQ(appended.substr(appended.size() - 22), "00:00:02.000000 grown\n");
  // The log has grown by 22 bytes since the mark was set, so the old midpoint is half of the size
  // without them. Finding the mark there shows the earlier bytes were not copied again.
  EXPECT_EQ(appended[(log.size() - 22) / 2], '#');

  // Each source breaks a different condition for appending. The rotated one has the same size but
  // another first line, the truncated one is shorter than the copy, and the last swaps the 6 bytes
  // "grown\n" for "other\n", so size and beginning match and only the end differs.
  struct Case {
    const char* what;
    std::string source;
  } replaced[] = {
      {"rotated", "00:00:00.000001 Log opened 2024-01-02T00:00:00Z\n" + log.substr(48)},
      {"truncated", log.substr(0, 1000)},
      {"rewritten tail", log.substr(0, log.size() - 6) + "other\n"},
  };
  for (const Case& c : replaced) {
    // Every case starts from a full, marked copy. If the refresh appended or did nothing, the mark
    // would survive and the comparison with the source would fail.
    write_file(copy, log);
    mark_copy();
    write_file(source_log(), c.source);
    ASSERT_EQ(vboxmanage::refresh_log_copy(source_log().c_str(), copy.c_str()), 0);
    EXPECT_EQ(read_file(copy), c.source) << c.what;
  }
}

TEST_F(VmLogTest, EachDetectorFiresOnItsOwnTextsOnly) {
  using Detector = bool (VBOX_BASE::*)();
  // The order here is what the detector numbers in the cases refer to; moving an entry means
  // renumbering them.
  const std::vector<Detector> detectors = {
      &VBOX_BASE::log_shows_hwaccel_disabled,   &VBOX_BASE::log_shows_hwaccel_in_use,
      &VBOX_BASE::log_shows_hwaccel_missing,    &VBOX_BASE::log_shows_powerup_failure,
      &VBOX_BASE::log_shows_host_out_of_memory, &VBOX_BASE::log_shows_guest_out_of_memory,
  };
  struct Case {
    const char* text;
    int detector;  // index into detectors
  } cases[] = {
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", 0},
      {"VERR_SVM_DISABLED", 0},
      {"VERR_VMX_MSR_VMXON_DISABLED", 0},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", 0},
      {"VERR_VMX_IN_VMX_ROOT_MODE", 1},
      {"VERR_SVM_IN_USE", 1},
      {"VERR_VMX_NO_VMX", 2},
      {"VERR_SVM_NO_SVM", 2},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", 3},
      {"VERR_EM_NO_MEMORY", 4},
      {"VERR_NO_MEMORY", 4},
      {"EXIT_OUT_OF_MEMORY", 5},
  };
  for (const Case& c : cases) {
    vm.vm_log_tail = std::string("00:00:01.618668 some text (") + c.text + ")\n";
    // All six detectors run on every text, so one that matches too broadly fails as surely as one
    // that misses its own.
    for (size_t d = 0; d < detectors.size(); ++d) {
      EXPECT_EQ((vm.*detectors[d])(), static_cast<int>(d) == c.detector) << c.text << " detector " << d;
    }
  }
  // An ordinary guest log must set off none of them.
  vm.vm_log_tail = vm_test::fixture_text("vboxlog-guest-log_2.1.4_forum-post.txt");
  for (const Detector d : detectors) EXPECT_FALSE((vm.*d)());
}

TEST_F(VmLogTest, DetectorsOnRealLogsAfterRefresh) {
  // The VM log of a host without VT-x, read as refresh_state reads it.
  write_file(source_log(), vm_test::fixture_text("vboxlog-vmx_6.1_macos-virtualbox-issue-340.txt"));
  // The fake answers unmatched commands with empty output, so the running state has to be scripted
  // for refresh_state to find a VMState.
  env.on("showvminfo", "VMState=\"running\"\n");
  ASSERT_EQ(vm.refresh_state(false), 0);
  EXPECT_TRUE(vm.log_shows_hwaccel_missing());
  EXPECT_FALSE(vm.log_shows_powerup_failure());  // vrc names the cause here
  EXPECT_FALSE(vm.log_shows_hwaccel_disabled());
  EXPECT_FALSE(vm.log_shows_hwaccel_in_use());
}

// The relay remembers the latest stamp and the lines already seen with it. The steps below build
// on that memory, so their order can't be changed.
TEST_F(VmLogTest, GuestLinesRelayedOnceEachAcrossReads) {
  std::string log = vm_test::fixture_text("vboxlog-guest-log_2.1.4_forum-post.txt");
  write_file(source_log(), log);
  const std::vector<std::string> first = relayed();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0], "Guest Log: BIOS: VirtualBox 2.1.4_OSE");
  // Two lines share the stamp 00:00:04.116; both reach the log.
  EXPECT_EQ(first[3], "Guest Log: BIOS: CDROM boot failure code : 0004");
  // Comparing stamps alone would lose this line, because the one before it carries the same stamp.
  EXPECT_EQ(first[4], "Guest Log: BIOS: Boot from CD-ROM failed");
  EXPECT_EQ(first[9], "Guest Log: VBOXNP: DLL loaded.");

  EXPECT_TRUE(relayed().empty());  // the same tail again: nothing new

  // A new line with the last stamp, a later one, and an unfinished one.
  log +=
      "00:01:30.970 Guest Log: same stamp, new line\n"
      "00:01:31.000 Guest Log: later\n"
      "00:01:32.000 Guest Log: still being writ";
  // The last line has no line feed yet, so the relay must hold it back without counting it as
  // seen.
  write_file(source_log(), log);
  EXPECT_THAT(relayed(), ::testing::ElementsAre("Guest Log: same stamp, new line", "Guest Log: later"));
  // Once its line feed arrives the line is relayed whole and a single time, though its first half
  // was already in the file at the previous read.
  write_file(source_log(), log + "ten\n");
  EXPECT_THAT(relayed(), ::testing::ElementsAre("Guest Log: still being written"));
  EXPECT_TRUE(relayed().empty());
}

TEST_F(VmLogTest, GuestLinesOfNewerVersionsAndCrLfLogs) {
  for (const char* fixture :
       {"vboxlog-vmmdev-guest-log_5.x_derived.txt", "vboxlog-guest-log_2.1.4_forum-post_crlf.txt"}) {
    // The stamp and the lines seen at it are updated by each call. Fresh ones per fixture keep the
    // first log's position from hiding lines of the second.
    GUEST_LOG_STAMP last;
    std::vector<std::string> at_last;
    const std::vector<std::string> lines =
        take_new_guest_lines(vm_test::fixture_text(fixture), last, at_last);
    ASSERT_EQ(lines.size(), 10u) << fixture;
    EXPECT_EQ(lines[0], "Guest Log: BIOS: VirtualBox 2.1.4_OSE") << fixture;
    // The carriage return of a CR LF log must be stripped along with the line feed.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("\r")));
    EXPECT_EQ(last.minutes, 1);
    EXPECT_EQ(last.seconds, 30);
    // The same text with the updated state yields nothing, which shows that the two arguments
    // carry all the memory needed.
    EXPECT_TRUE(take_new_guest_lines(vm_test::fixture_text(fixture), last, at_last).empty());
  }
}

// Guest output is arbitrary text. Used as a printf format, its conversions would fetch arguments
// that were never passed, so it has to come through byte for byte.
TEST_F(VmLogTest, GuestTextIsNeverAFormat) {
  write_file(source_log(), "00:00:01.000001 VMMDev: Guest Log: %s%n%x 100%\n");
  EXPECT_THAT(relayed(), ::testing::ElementsAre("Guest Log: %s%n%x 100%"));
}

// The scan reads 64 KiB pieces: texts placed around that boundary, a NUL that
// ends the text, a value longer than asked for and a missing line feed.
TEST(LogScan, FindsTheFirstMarkerAndTheRestOfItsLine) {
  // Five bytes short of the edge, so the 12-byte marker is split 5 and 7 between two pieces. The
  // value case starts 14 bytes before the edge, which leaves "12" in the first piece and "3456" in
  // the second.
  const std::string before_edge(65536 - 5, 'x');
  // Texts with an embedded NUL give their length explicitly, since construction from a plain
  // literal would stop at the NUL. The carriage return stays in the result here, unlike in relayed
  // guest lines.
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string rest;
  } cases[] = {
      {"near the top", "a\nProcess ID: 812\nProcess ID: 9\n", true, "812"},
      {"marker across the piece edge", before_edge + "Process ID: 77\r\nz\n", true, "77\r"},
      {"value across the piece edge", std::string(65536 - 14, 'y') + "Process ID: 123456\n", true, "123456"},
      {"no line feed after it", "Process ID: 5", true, "5"},
      {"empty value", "Process ID: \nnext\n", true, ""},
      {"after a NUL", std::string("a\0Process ID: 4\n", 16), false, ""},
      {"value cut by a NUL", std::string("Process ID: 4\0 2\n", 17), true, "4"},
      {"long value cut to the limit", "Process ID: " + std::string(70000, '7') + "\n", true,
       std::string(10, '7')},
      {"absent", std::string(200000, 'q'), false, ""},
  };
  gk_test::TempDir dir("gk-scan");
  for (const Case& c : cases) {
    write_file(dir.file("log"), c.text);
    // A failed search must clear the string, not leave the previous value; the cases that aren't
    // found expect it empty.
    std::string rest = "stale";
    EXPECT_EQ(c.found, vboxmanage::find_line_after_marker(dir.file("log").c_str(), "Process ID: ", rest, 10))
        << c.name;
    EXPECT_EQ(c.rest, rest) << c.name;
  }
  std::string rest = "stale";
  // A file that can't be found also returns false and empties the string, whereas the tail readers
  // leave theirs alone.
  EXPECT_FALSE(vboxmanage::find_line_after_marker(dir.file("missing").c_str(), "x", rest, 10));
  EXPECT_EQ("", rest);
}

TEST(LogStamp, ParsesLeadingStampOnly) {
  // The fraction is kept as the integer its digits spell, so .116 gives 116 and .456789 gives
  // 456789, with no scaling to a common unit. A stamp counts only at the very start of the line
  // and only with a fraction; an oversized field is clamped to INT32_MAX.
  struct Case {
    const char* line;
    bool ok;
    GUEST_LOG_STAMP stamp;
  } cases[] = {
      {"00:00:04.116 Guest Log: x", true, {0, 0, 4, 116}},
      {"01:02:03.456789 VMMDev: Guest Log: x", true, {1, 2, 3, 456789}},
      {"> 00:00:04.116 Guest Log: quoted", false, {}},
      {"00:00:04 Guest Log: no fraction", false, {}},
      {"Guest Log: no stamp", false, {}},
      {"99999999999999:0:0.0 clamped", true, {INT32_MAX, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    GUEST_LOG_STAMP stamp;
    EXPECT_EQ(vboxmanage::parse_log_stamp(c.line, stamp), c.ok) << c.line;
    // After a failed parse the stamp's contents are not checked, so nothing is promised about
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(stamp.hours, c.stamp.hours) << c.line;
    EXPECT_EQ(stamp.minutes, c.stamp.minutes) << c.line;
    EXPECT_EQ(stamp.seconds, c.stamp.seconds) << c.line;
    EXPECT_EQ(stamp.fraction, c.stamp.fraction) << c.line;
  }
  // The larger unit decides: one minute is later than 59 seconds and 999, although its seconds and
  // fraction are smaller. Equal stamps are not later than each other.
  EXPECT_TRUE(vboxmanage::stamp_later({0, 1, 0, 0}, {0, 0, 59, 999}));
  EXPECT_FALSE(vboxmanage::stamp_later({0, 0, 4, 116}, {0, 0, 4, 116}));
}

// The state lines the controller reads from VBox.log's tail: the last one,
// and the state it names, as VirtualBox spells it.
TEST(LogStateLine, LastLineAndTheStateItNames) {
  // A line without a line feed still counts here, unlike in the guest relay. If the closing quote
  // is missing, the line is returned but names no state, so a half-written 'Paus can't be taken
  // for a state.
  struct Case {
    const char* tail;
    const char* line;
    const char* state;
  } cases[] = {
      {"00:00:01.000000 Console: Machine state changed to 'Running'\n"
       "00:00:09.000000 Console: Machine state changed to 'Paused'\n00:00:09.100000 after\n",
       "00:00:09.000000 Console: Machine state changed to 'Paused'", "Paused"},
      {"00:00:01.618750 Console: Machine state changed to 'PoweredOff'",
       "00:00:01.618750 Console: Machine state "
       "changed to 'PoweredOff'",
       "PoweredOff"},
      // The VM's own state machine, in its own words, is no such line.
      {"00:02:57.105 Changing the VM state from 'RUNNING' to 'SUSPENDED'.\n", "", ""},
      {"00:00:09.000000 Console: Machine state changed to 'Paus",
       "00:00:09.000000 Console: Machine state "
       "changed to 'Paus",
       ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const std::string line = vboxmanage::last_state_change_line(c.tail);
    EXPECT_EQ(line, c.line) << c.tail;
    // The found line feeds straight into the state parser, so an empty line must give an empty
    // state.
    EXPECT_EQ(vboxmanage::logged_machine_state(line), c.state) << c.tail;
  }
}

TEST_F(VmLogTest, ReportWritesNothingWithoutLogsAndExitStatus) {
  // The VM log exists and has content, so the silence expected below is not caused by a missing
  // file.
  write_file(source_log(), "00:00:01.000 something\n");
  vm_test::StderrCapture capture;
  vm.report_hypervisor_logs(false);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(VmLogTest, ReportShowsEachLogInOrder) {
  vm.vbox_home_path = slot.file("home");
  make_dirs(vm.vbox_home_path);
  write_file(vm.vbox_home_path + "/VBoxSVC.log", "svc line\n");
  // The %s must appear unchanged in the report, as log text is never treated as a format.
  write_file(source_log(), "vm line %s\n");
  write_file(slot.file("zemlo_job/Logs/VBoxStartup.log"), "startup line\n");
  write_file(slot.file("vbox_trace.txt"), "trace line\n");
  vm_test::StderrCapture capture;
  vm.report_hypervisor_logs(true);
  // Each section is a blank line, an indented heading, another blank line and then the log's text,
  // in the order service, VM, startup, trace.
  EXPECT_EQ(capture.text(),
            "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line %s\n\n"
            "    VM Startup Log:\n\nstartup line\n\n    VM Trace Log:\n\ntrace line\n");
}

// Under QEMU there is no service or trace log, and a VM folder removed from
// outside leaves no VM log: a missing log gets no empty heading.
TEST_F(VmLogTest, ReportLeavesOutTheLogsThatAreNotThere) {
  // This directory is never created, so the service log can't be found there. The startup log
  // isn't written either, and both headings must be absent.
  vm.vbox_home_path = slot.file("home");
  write_file(source_log(), "vm line\n");
  write_file(slot.file("vbox_trace.txt"), "trace line\n");
  vm_test::StderrCapture capture;
  vm.report_hypervisor_logs(true);
  EXPECT_EQ(capture.text(), "\n    VM Execution Log:\n\nvm line\n\n    VM Trace Log:\n\ntrace line\n");
}

}  // namespace

// Over the VBoxManage stand-in: the guest writes its lines into a real VBox.log.
class StandinLogs : public ::testing::Test {
 protected:
  // The VM has to exist before the controller is pointed at it. The return type stays void because
  // ASSERT_TRUE returns from the function without a value.
  void start(const std::string& scenario) {
    std::string error;
    ASSERT_TRUE(vm_test::create_standin_vm(session, scenario, error)) << error;
    vm_test::point_controller_at_standin(vm);
  }
  // Runs after a failed assertion too, and before the members are destroyed, so the guest is
  // stopped while the session is still in place. The result is ignored because a test may have
  // powered the VM off already.
  void TearDown() override { (void)vm.power_off_vm(); }

  std::string slot_log() const { return session.file("zemlo_job/Logs/VBox.log"); }

  vm_test::StandinSession session;
  vboxmanage::VBOX_VM vm;
};

TEST_F(StandinLogs, GuestLinesReachTheWrapperLogOnce) {
  // The long final run keeps the guest up while the test waits and refreshes.
  start("log job starting\nlog step one\nrun 0.3 cpu=0\nlog step two\nrun 600 cpu=0\n");
  // Starts before bring_up so that lines relayed during startup are counted as well.
  vm_test::StderrCapture capture;
  ASSERT_EQ(vm.bring_up(false), 0);
  // Waiting on the VM's own log makes sure the last line was written before the refreshes that
  // should relay it.
  EXPECT_TRUE(
      vm_test::wait_for(vm, 5, [&] { return read_file(slot_log()).find("step two") != std::string::npos; }));
  // Repeated refreshes read the same lines again; a relay that forgot its position would push the
  // counts above one.
  for (int i = 0; i < 3; ++i) (void)vm.refresh_state(false);
  const std::string log = capture.text();
  for (const char* line : {"Guest Log: job starting", "Guest Log: step one", "Guest Log: step two"}) {
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << line;
  }
}

TEST_F(StandinLogs, EveryDetectorFromAnInjectedLogText) {
  using Detector = bool (VBOX_BASE::*)();
  struct Case {
    const char* fault;
    Detector detector;
  } cases[] = {
      {"powerup-fail text=VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_BASE::log_shows_hwaccel_disabled},
      {"powerup-fail text=VERR_SVM_IN_USE", &VBOX_BASE::log_shows_hwaccel_in_use},
      {"powerup-fail text=VERR_VMX_NO_VMX", &VBOX_BASE::log_shows_hwaccel_missing},
      {"powerup-fail text=VERR_NO_MEMORY", &VBOX_BASE::log_shows_host_out_of_memory},
      {"vmlog text=\"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\"",
       &VBOX_BASE::log_shows_powerup_failure},
      {"vmlog text=\"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\"", &VBOX_BASE::log_shows_guest_out_of_memory},
  };
  start("run 600 cpu=0\n");
  // The cases share one VM, so each pass powers it off at the end to let the next bring_up start
  // it again under a new fault.
  for (const Case& c : cases) {
    session.set_faults(std::string(c.fault) + "\n");
    // Without this, text left by the previous case could satisfy the detector.
    vm.vm_log_tail.clear();
    // A failed start leaves the failure in vm_log_tail by itself; a VM that
    // runs has it read by refresh_state.
    if (vm.bring_up(false) == 0) (void)vm.refresh_state(false);
    EXPECT_TRUE((vm.*c.detector)()) << c.fault;
    (void)vm.power_off_vm();
  }
}
