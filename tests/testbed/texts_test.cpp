// The stand-in's texts against real VirtualBox outputs posted in public bug
// reports (fixtures/, copied from the shared collection): for each line
// shape a reader relies on, the real sample and the stand-in's output both
// hold a line of that shape.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/testbed/standin_helpers.h"

namespace standin_test {
namespace {

// Matches line by line, so "^" and "$" in a pattern mean the ends of one line. A trailing carriage
// return is dropped first, or "$" would fail on samples saved with CRLF line ends. A pattern
// without anchors may match anywhere in the line.
bool has_line_like(const std::string& text, const std::string& pattern) {
  const std::regex shape(pattern);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, shape)) return true;
  }
  return false;
}

// One expectation, applied to two texts: the fixture file and the captured output stored under the
// same key the test uses in its map.
struct SHAPE {
  const char* fixture;  // file in fixtures/
  const char* output;  // key of the stand-in output below
  const char* pattern;
};

// Several rows may share a fixture and an output; each row needs just one matching line, and their
// order does not matter. The two snapshot rows differ in the ending: the first wants a line that
// stops after the UUID, the second one marked with " *". Indentation must be a multiple of three
// blanks.
const SHAPE kShapes[] = {
    {"error_notfound_05", "not_found",
     "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND \\(0x80bb0001\\), component \\w+, interface \\w+, callee nsISupports"},
    {"error_notfound_05", "not_found", "VBoxManage: error: Could not find a registered machine named '\\w+'"},
    {"error_lock_05", "locked",
     "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE \\(0x80bb0007\\), component \\w+, interface IMachine, callee nsISupports"},
    {"error_lock_05", "locked", "^VBoxManage: error: Context: \".*\""},
    {"snapshot_tree_01", "snapshots", "^( {3})+Name: .+ \\(UUID: [0-9a-f-]{36}\\)$"},
    {"snapshot_tree_01", "snapshots", "^( {3})+Name: .+ \\(UUID: [0-9a-f-]{36}\\) \\*$"},
    {"snapshot_none_01", "no_snapshots", "^This machine does not have any snapshots$"},
    {"showhdinfo_05", "hdinfo", "UUID:\\s+[0-9a-f-]{36}$"},
    {"showhdinfo_05", "hdinfo", "In use by VMs:\\s+\\S+ \\(UUID: [0-9a-f-]{36}\\)$"},
    {"extpacks_09", "extpacks", "Extension Packs: 1"},
    {"extpacks_09", "extpacks", "Pack no\\. 0:\\s+Oracle VM VirtualBox Extension Pack"},
    {"extpacks_09", "extpacks", "VRDE Module:\\s+VBoxVRDP"},
    {"bridgedifs_01", "bridgedifs", "^Name:\\s+\\S"},
    {"hostinfo_05", "hostinfo", "Processor count: \\d+$"},
    {"hostinfo_05", "hostinfo", "Memory size: \\d+ MByte$"},
    {"sysprops_05", "sysprops", "^Default Guest Additions ISO:\\s+/\\S+"},
    {"sysprops_05", "sysprops", "^API version:\\s+\\d+_\\d+$"},
    {"version_09", "version", "^\\d+\\.\\d+\\.\\d+r\\d+$"},
    {"debugvm_stats_01", "statistics", "<Counter c=\"\\d+\" unit=\"bytes\" name=\"/[^\"]+\"/>"},
    {"vboxlog_header_05", "vm_log", "^\\d{2}:\\d{2}:\\d{2}\\.\\d{6} Process ID: \\d+$"},
    {"vboxlog_header_05", "vm_log",
     "^\\d{2}:\\d{2}:\\d{2}\\.\\d{6} VirtualBox VM \\S+ r\\d+ linux\\.amd64 \\(.*\\) release log$"},
    {"vboxlog_header_05", "vm_log",
     "^\\d{2}:\\d{2}:\\d{2}\\.\\d{6} Console: Machine state changed to 'Starting'$"},
    {"vboxlog_guestlog_01", "vm_log", "^\\d{2}:\\d{2}:\\d{2}\\.\\d+ (VMMDev: )?Guest Log: \\S"},
    {"showvminfo_mr_17", "vminfo", "^VMState=\"running\"$"},
    {"showvminfo_mr_17", "vminfo", "^memory=\\d+$"},
    {"showvminfo_mr_17", "vminfo", "^UUID=\"[0-9a-f-]{36}\"$"},
    {"showvminfo_mr_17", "vminfo", "^boot1=\"disk\"$"},
};

// Captures all outputs first and compares them afterwards. The order of the captures matters,
// since several need the VM in a certain state: without snapshots, with two of them, or running.
TEST(Texts, OutputsHaveTheLineShapesOfRealVirtualBox) {
  STANDIN s;
  // The log line feeds the "Guest Log" shape, and the run after it keeps the guest busy while the
  // outputs that need a running VM are taken.
  s.make_vm("vm_a", "log BIOS: booting\nrun 30 cpu=0\n");
  s.make_vm("vm_b", "run 1\n");
  std::map<std::string, std::string> out;
  // Must come before the first "take", or the text for a machine without snapshots is not printed.
  out["no_snapshots"] = s.vbm({"snapshot", "vm_a", "list"}).out;
  s.vbm({"snapshot", "vm_a", "take", "first"});
  // Two snapshots are needed so that the list holds both a line with the current mark and one
  // without it.
  s.vbm({"snapshot", "vm_a", "take", "second"});
  out["snapshots"] = s.vbm({"snapshot", "vm_a", "list"}).out;
  out["not_found"] = s.vbm({"showvminfo", "nosuch"}).out;
  s.vbm({"startvm", "vm_a", "--type", "headless"});
  // startvm may return before the guest has logged anything; waiting here makes sure the log read
  // further down holds the guest's line.
  ASSERT_TRUE(wait_until([&] { return s.vm_log("vm_a").find("Guest Log: BIOS") != std::string::npos; }));
  // The VM is running and so holds its session, which makes this change fail with the lock error.
  // The message is in out because vbm() appends standard error.
  out["locked"] = s.vbm({"modifyvm", "vm_a", "--memory", "512"}).out;
  out["hdinfo"] = s.vbm({"showhdinfo", s.slot_file("vm_a.vdi")}).out;
  out["extpacks"] = s.vbm({"list", "extpacks"}).out;
  out["bridgedifs"] = s.vbm({"list", "bridgedifs"}).out;
  out["hostinfo"] = s.vbm({"list", "hostinfo"}).out;
  out["sysprops"] = s.vbm({"list", "systemproperties"}).out;
  out["version"] = s.vbm({"--version"}).out;
  out["statistics"] =
      s.vbm({"debugvm", "vm_a", "statistics", "--pattern=/Public/NetAdapter/0/BytesReceived"}).out;
  out["vm_log"] = s.vm_log("vm_a");
  out["vminfo"] = s.vbm({"showvminfo", "vm_a", "--machinereadable"}).out;
  for (const auto& shape : kShapes) {
    std::string sample =
        gk_test::read_file(gk_test::source_dir() + "/tests/testbed/fixtures/" + shape.fixture + ".txt");
    // A missing or empty fixture stops the test here, so that it is not mistaken for a pattern
    // that does not match.
    ASSERT_FALSE(sample.empty()) << shape.fixture;
    EXPECT_TRUE(has_line_like(sample, shape.pattern)) << "sample " << shape.fixture << ": " << shape.pattern;
    // A key that was not captured yields an empty string from the map, so a mistyped output name
    // fails here too.
    EXPECT_TRUE(has_line_like(out[shape.output], shape.pattern))
        << "stand-in " << shape.output << ": " << shape.pattern << "\n"
        << out[shape.output];
  }
}

}  // namespace
}  // namespace standin_test
