// Checkpoints by VM snapshots: take one named after the elapsed time, keep
// only the current one, and restore it when a later run starts the VM again.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "vm/vbox_vm.h"
#include "vm/vm_logs.h"

namespace vboxmanage {

namespace {

const char kUuidMarker[] = "(UUID: ";

// "zemlo_" and the whole seconds, truncated toward zero.
std::string snapshot_name(double elapsed_seconds) {
  char name[64];
  const double seconds = std::isfinite(elapsed_seconds) ? std::trunc(elapsed_seconds) : 0.0;
  snprintf(name, sizeof(name), "zemlo_%.0f", seconds);
  return name;
}

// Fills `entry` from one list line; false when it names no snapshot.
bool parse_snapshot_line(const std::string& line, SNAPSHOT_ENTRY& entry) {
  const size_t marker = line.find(kUuidMarker);
  if (marker == std::string::npos) return false;
  const size_t start = marker + strlen(kUuidMarker);
  const size_t end = line.find(')', start);
  if (end == std::string::npos || end == start) return false;
  entry.uuid = line.substr(start, end - start);
  entry.current = line.find('*') != std::string::npos;
  return true;
}

}  // namespace

std::vector<SNAPSHOT_ENTRY> parse_snapshot_list(const std::string& output) {
  // A line feed in front, so that the first line too follows one; text after
  // the last line feed is not a complete line.
  const std::string text = " \n" + output;
  std::vector<SNAPSHOT_ENTRY> entries;
  size_t later = text.rfind('\n');
  while (later != std::string::npos && later > 0) {
    const size_t earlier = text.rfind('\n', later - 1);
    if (earlier == std::string::npos) break;
    const std::string line = text.substr(earlier + 1, later - earlier - 1);
    if (line.find("does not have any snapshots") != std::string::npos) break;
    SNAPSHOT_ENTRY entry;
    if (parse_snapshot_line(line, entry)) entries.push_back(entry);
    later = earlier;
  }
  return entries;
}

int VBOX_VM::take_snapshot(double elapsed_seconds) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  // A VM the client has suspended is already paused: pausing it again is
  // refused as a lock error (retried for half a minute), and resuming it
  // afterwards would run it against the client's wish.
  const bool paused_here = !is_suspended;
  if (paused_here) pause_vm();
  std::string command =
      "snapshot " + vbm_quote(target_vm) + " take " + snapshot_name(elapsed_seconds), output;
  const int result = vbm_popen(command, output, "create new snapshot", true, true, true);
  if (result != 0) return result;  // the VM stays paused; the driver decides
  if (paused_here) resume_vm();
  refresh_state(false);
  const int pruned = prune_snapshots(false);
  if (pruned != 0) return pruned;
  wrapper_log("Checkpoint completed.");
  return 0;
}

int VBOX_VM::prune_snapshots(bool delete_all) {
  // While the VM is being removed, failures here are expected and not worth
  // an error entry.
  const bool log_error = !delete_all;
  std::string command = "snapshot " + vbm_quote(target_vm) + " list ", output;
  const int listed = vbm_popen(command, output, "enumerate snapshot(s)", log_error, false, true);
  if (listed != 0) return listed;
  for (const SNAPSHOT_ENTRY& snapshot : parse_snapshot_list(output)) {
    if (snapshot.current && !delete_all) continue;
    wrapper_log("Deleting stale snapshot.");
    std::string delete_command =
        "snapshot " + vbm_quote(target_vm) + " delete " + vbm_quote(snapshot.uuid) + " ";
    std::string delete_output;
    const int result =
        vbm_popen(delete_command, delete_output, "delete stale snapshot", log_error, false, true);
    if (result != 0) return result;
  }
  return 0;
}

int VBOX_VM::revert_to_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string command = "snapshot " + vbm_quote(target_vm) + " restorecurrent ", output;
  const int result = vbm_popen(command, output, "restore current snapshot", true, false);
  if (result != 0) return result;
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
