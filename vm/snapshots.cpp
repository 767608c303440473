// Checkpoints by VM snapshots: take one named after the elapsed time, count
// it only once the list shows it as the current one, keep only that one, and
// restore it when a later run starts the VM again (a VM left with no
// snapshot at all starts from its disk).

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "vm/vbm_output.h"
#include "vm/vbox_vm.h"

namespace vboxmanage {

namespace {

// "zemlo_" and the whole seconds, truncated toward zero.
std::string snapshot_name(double elapsed_seconds) {
  char name[64];
  const double seconds = std::isfinite(elapsed_seconds) ? std::trunc(elapsed_seconds) : 0.0;
  snprintf(name, sizeof(name), "zemlo_%.0f", seconds);
  return name;
}

int list_snapshots(VBOX_VM& vm, bool log_error, std::string& output) {
  std::string command = "snapshot " + vbm_quote(vm.target_vm) + " list ";
  return vm.vbm_popen(command, output, "enumerate snapshot(s)", log_error, false, true);
}

// Deletes, newest first, every listed snapshot but the current one (all of
// them with `delete_all`); the first failed deletion is returned.
int delete_snapshots(VBOX_VM& vm, const std::vector<SNAPSHOT_ENTRY>& snapshots, bool delete_all,
                     bool log_error) {
  for (const SNAPSHOT_ENTRY& snapshot : snapshots) {
    if (snapshot.current && !delete_all) continue;
    wrapper_log("Deleting stale snapshot.");
    std::string delete_command =
        "snapshot " + vbm_quote(vm.target_vm) + " delete " + vbm_quote(snapshot.uuid) + " ";
    std::string delete_output;
    const int result =
        vm.vbm_popen(delete_command, delete_output, "delete stale snapshot", log_error, false, true);
    if (result != 0) return result;
  }
  return 0;
}

// A "take" can end without an error and without a snapshot (the command
// killed before it got to it, a service that lost it): only the list shows
// whether the VM now stands on the snapshot just taken.
bool is_current_snapshot(const std::vector<SNAPSHOT_ENTRY>& snapshots, const std::string& name) {
  for (const SNAPSHOT_ENTRY& snapshot : snapshots) {
    if (snapshot.current && snapshot.name == name) return true;
  }
  return false;
}

// True only when VirtualBox says so: a list that failed or reads as
// something else may still hide the snapshot.
bool has_no_snapshots(VBOX_VM& vm) {
  std::string output;
  if (list_snapshots(vm, false, output) != 0) return false;
  return says_no_snapshots(output);
}

}  // namespace

int VBOX_VM::take_snapshot(double elapsed_seconds) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  // A VM the client has suspended is already paused: pausing it again is
  // refused as a lock error (retried for half a minute), and resuming it
  // afterwards would run it against the client's wish.
  const bool paused_here = !is_suspended;
  if (paused_here) (void)pause_vm();
  const std::string name = snapshot_name(elapsed_seconds);
  std::string command = "snapshot " + vbm_quote(target_vm) + " take " + name, output;
  const int result = vbm_popen(command, output, "create new snapshot", true, true, true);
  if (result != 0) return result;  // the VM stays paused; the driver decides
  if (paused_here) (void)resume_vm();
  (void)refresh_state(false);
  std::string list;
  const int listed = list_snapshots(*this, true, list);
  if (listed != 0) return listed;
  const std::vector<SNAPSHOT_ENTRY> snapshots = parse_snapshot_list(list);
  if (!is_current_snapshot(snapshots, name)) {
    wrapper_log("ERROR: The new snapshot %s is not the VM's current snapshot: no checkpoint was made.",
                name.c_str());
    return ERR_NOT_FOUND;
  }
  const int pruned = delete_snapshots(*this, snapshots, false, true);
  if (pruned != 0) return pruned;
  wrapper_log("Checkpoint completed.");
  return 0;
}

int VBOX_VM::prune_snapshots(bool delete_all) {
  // While the VM is being removed, failures here are expected and not worth
  // an error entry.
  const bool log_error = !delete_all;
  std::string output;
  const int listed = list_snapshots(*this, log_error, output);
  if (listed != 0) return listed;
  return delete_snapshots(*this, parse_snapshot_list(output), delete_all, log_error);
}

int VBOX_VM::revert_to_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string command = "snapshot " + vbm_quote(target_vm) + " restorecurrent ", output;
  const int result = vbm_popen(command, output, "restore current snapshot", true, false);
  if (result != 0) {
    // A VM without a snapshot (its last one never taken, or deleted by a
    // clean-up that was cut off) still has its disk: the job goes on from
    // there, with the times of its checkpoint, rather than fail for good.
    if (!has_no_snapshots(*this)) return result;
    wrapper_log("No snapshot to restore: the VM starts afresh from its disk.");
    return 0;
  }
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
