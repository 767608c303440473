// The readers of VBoxManage output, each a scan of its text for the marker
// VirtualBox prints.
#include "vm/vbm_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/base.h"

namespace vboxmanage {

namespace {

// The opening quote belongs to the marker: the value starts right behind it, and a longer key such
// as VMStateChangeTime does not match.
const char kVmStateMarker[] = "VMState=\"";
const char kUuidMarker[] = "(UUID: ";
const char kNameLabel[] = "Name: ";
const char kNoSnapshots[] = "does not have any snapshots";

// Fills `entry` from one list line; false when it names no snapshot.
bool parse_snapshot_line(const std::string& line, SNAPSHOT_ENTRY& entry) {
  // The UUID marker decides whether the line counts; the name is optional. "Name: base (UUID:
  // 1234) *" gives name "base", uuid "1234" and current true.
  const size_t marker = line.find(kUuidMarker);
  if (marker == std::string::npos) return false;
  const size_t start = marker + strlen(kUuidMarker);
  const size_t end = line.find(')', start);
  // An id that is never closed or is empty rejects the line before `entry` has been touched.
  if (end == std::string::npos || end == start) return false;
  entry.uuid = line.substr(start, end - start);
  entry.current = line.find('*') != std::string::npos;
  const size_t label = line.find(kNameLabel);
  // A label behind the UUID is not the snapshot's name. The test also guarantees that `marker` is
  // at least 1, so `marker - 1` below cannot wrap.
  if (label != std::string::npos && label < marker) {
    const size_t name_start = label + strlen(kNameLabel);
    // Searching back from the marker drops the blanks between name and UUID but keeps those inside
    // the name. With an empty name the search lands on the label's colon, before `name_start`, and
    // the name stays empty.
    const size_t name_end = line.find_last_not_of(' ', marker - 1);
    if (name_end != std::string::npos && name_end >= name_start) {
      entry.name = line.substr(name_start, name_end - name_start + 1);
    }
  }
  return true;
}

// Machine-readable output puts a backslash before a double quote or a
// backslash inside a quoted value.
std::string machine_readable_escape(const std::string& value) {
  // Example: the five characters a"b\c become a\"b\\c.
  std::string escaped;
  for (char c : value) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string labelled_value(const std::string& output, const char* marker) {
  size_t at = output.find(marker);
  if (at == std::string::npos) return "";
  at += std::char_traits<char>::length(marker);
  // Without a line feed `find` returns npos, and npos minus `at` is still at least the length that
  // remains, so `substr` takes the rest of the text.
  std::string value = output.substr(at, output.find('\n', at) - at);
  strip_string(value);
  return value;
}

// Walks the lines from the end, with `end` just past the current line. For
// "WARNING\n4.3.12r93733\r\n" the first pass sees the empty text after the last line feed, the
// second returns "4.3.12r93733", and the warning is never reached.
std::string version_from_output(const std::string& output) {
  size_t end = output.size();
  while (end > 0) {
    size_t start = output.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = output.substr(start, end - start);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    strip_string(line);
    if (!line.empty()) return line;
    // The first line has been looked at; going on would compute 0 - 1 and wrap round.
    if (start == 0) break;
    end = start - 1;
  }
  return "";
}

// `state` is written only on success. An empty value, VMState="", still counts as success and
// gives an empty state.
bool parse_vm_state(const std::string& output, std::string& state) {
  const size_t marker = output.find(kVmStateMarker);
  if (marker == std::string::npos) return false;
  const size_t start = marker + strlen(kVmStateMarker);
  const size_t end = output.find('"', start);
  if (end == std::string::npos) return false;
  state = output.substr(start, end - start);
  return true;
}

// Names are compared whole, so "saved" is not taken for "saving". The flags can overlap: "paused"
// is online and suspended, "saving" is online and saving. An unknown name leaves all of them
// false.
VM_STATE_FLAGS vm_state_flags(const std::string& state) {
  VM_STATE_FLAGS flags;
  static const char* const kOnline[] = {"running",
                                        "paused",
                                        "starting",
                                        "stopping",
                                        "saving",
                                        "restoring",
                                        "livesnapshotting",
                                        "deletingsnapshotlive",
                                        "deletingsnapshotlivepaused"};
  for (const char* name : kOnline) {
    if (state == name) flags.online = true;
  }
  flags.suspended = state == "paused";
  flags.saving = state == "saving";
  flags.restoring = state == "restoring";
  flags.crashed = state == "aborted" || state == "gurumeditation";
  return flags;
}

std::vector<SNAPSHOT_ENTRY> parse_snapshot_list(const std::string& output) {
  // A line feed in front, so that the first line too follows one; text after
  // the last line feed is not a complete line.
  const std::string text = " \n" + output;
  std::vector<SNAPSHOT_ENTRY> entries;
  size_t later = text.rfind('\n');
  // `later` and `earlier` are the line feeds on either side of a line. For "A\nB\n" the padded
  // text has them at 1, 3 and 5, so "B" is read between 3 and 5, then "A" between 1 and 3, and the
  // search before 1 ends the loop.
  while (later != std::string::npos && later > 0) {
    const size_t earlier = text.rfind('\n', later - 1);
    if (earlier == std::string::npos) break;
    const std::string line = text.substr(earlier + 1, later - earlier - 1);
    // Entries gathered so far, from the lines below this one, are kept.
    if (line.find(kNoSnapshots) != std::string::npos) break;
    SNAPSHOT_ENTRY entry;
    if (parse_snapshot_line(line, entry)) entries.push_back(entry);
    later = earlier;
  }
  return entries;
}

bool says_no_snapshots(const std::string& output) {
  return contains(output, kNoSnapshots) && parse_snapshot_list(output).empty();
}

// Example: counters c="100", c="abc" and c="50" add up to 150, because strtod gives 0 for text
// that does not start with a number.
double sum_counter_values(const std::string& output) {
  const char kMarker[] = "c=\"";
  double total = 0;
  for (size_t marker = output.find(kMarker); marker != std::string::npos;
       marker = output.find(kMarker, marker + strlen(kMarker))) {
    const size_t start = marker + strlen(kMarker);
    const size_t end = output.find('"', start);
    // A last value cut off before its closing quote is read up to the end of the output; strtod
    // stops at the first character that is not part of the number.
    const std::string value =
        output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const double number = strtod(value.c_str(), nullptr);
    // strtod accepts "inf" and "nan" and overflows to infinity; a single such value would spoil
    // the whole total.
    if (is_finite(number)) total += number;
  }
  return total;
}

bool says_vboxmanage_missing(const std::string& output) {
  // dash says "VBoxManage: not found", bash "VBoxManage: command not found".
  return contains(output, "VBoxManage: not found") || contains(output, "VBoxManage: command not found") ||
         contains(output, "No such file");
}

// The closing quote is part of the text sought, so "vm1" does not match a machine called "vm10".
// Both the plain and the escaped spelling are accepted; for a name without quotes or backslashes
// they are the same.
bool lists_machine(const std::string& output, const std::string& name) {
  return contains(output, "name=\"" + name + "\"") ||
         contains(output, "name=\"" + machine_readable_escape(name) + "\"");
}

bool lists_remote_display_pack(const std::string& output) {
  // VirtualBox 7.1 dropped the "VM" from the pack's name.
  bool pack_listed = contains(output, "Oracle VM VirtualBox Extension Pack") ||
                     contains(output, "Oracle VirtualBox Extension Pack");
  // The two texts are looked for independently, so neither their order nor the lines between them
  // matter.
  return pack_listed && contains(output, "VBoxVRDP");
}

std::string disk_user_uuid(const std::string& output) {
  size_t at = output.find(kUuidMarker);
  if (at == std::string::npos) return "";
  at += strlen(kUuidMarker);
  // As in labelled_value, a missing end mark makes the count very large and `substr` returns the
  // rest.
  return output.substr(at, output.find(')', at) - at);
}

}  // namespace vboxmanage
