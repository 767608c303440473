// Checkpoints of the QEMU VM: qcow2 internal snapshots in the VM's disks,
// with the guest's memory when QEMU allows it and of the disks alone
// otherwise; the list of them in checkpoints.txt, oldest first.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "qemu/disk_images.h"
#include "qemu/monitor.h"
#include "qemu/qemu_vm.h"
#include "qemu/snapshots.h"
#include "support/base.h"
#include "support/file_helpers.h"

namespace qemu {

namespace {

const char kCheckpoints[] = "checkpoints.txt";

}  // namespace

// Each pair holds the drive's id, by which the monitor's commands name a disk, and its image file,
// on which the offline ones work. Drives of another kind are left out, so the two loops below pass
// them over.
std::vector<std::pair<std::string, std::string>> QEMU_VM::snapshot_disks() const {
  std::vector<std::pair<std::string, std::string>> disks;
  for (const QEMU_DRIVE& d : machine_description("").drives) {
    if (d.kind == DRIVE_KIND::DISK) disks.emplace_back(d.id, d.file);
  }
  return disks;
}

// Goes through the monitor, so QEMU must be running. The first failure ends the loop, and the
// disks already handled stay as they then are.
int QEMU_VM::snapshot_all_disks(bool take, const std::string& name, std::string& why) {
  for (const auto& disk : snapshot_disks()) {
    if (int r = take ? take_disk_snapshot(monitor_, disk.first, name, why, snapshot_timeout)
                     : delete_disk_snapshot(monitor_, disk.first, name, why, snapshot_timeout)) {
      return r;
    }
  }
  return 0;
}

// Works on the image files themselves; taking and deleting come here only when no VM process is
// known. The action travels as an int and is cast back to SNAPSHOT_ACTION for the call.
int QEMU_VM::offline_snapshot_all_disks(int action, const std::string& name, std::string& why) {
  for (const auto& disk : snapshot_disks()) {
    if (!file_exists(disk.second.c_str())) continue;
    if (int r = offline_disk_snapshot(static_cast<SNAPSHOT_ACTION>(action), name, disk.second, why)) return r;
  }
  return 0;
}

std::vector<CHECKPOINT_RECORD> QEMU_VM::read_checkpoints() const {
  std::string text;
  (void)read_file_to_string(vm_file(kCheckpoints).c_str(), text, 65536);
  return parse_checkpoint_records(text);
}

void QEMU_VM::write_checkpoints(const std::vector<CHECKPOINT_RECORD>& records) const {
  // The new list is written beside the old one and renamed over it, so a run killed halfway
  // through leaves the old list in place.
  const std::string path = vm_file(kCheckpoints), partial = path + ".part";
  FILE* f = open_file(partial.c_str(), "w");
  if (!f) return;
  fputs(checkpoint_records_text(records).c_str(), f);
  fclose(f);
  (void)rename_file(partial.c_str(), path.c_str());
}

// The fraction of a second is cut off: 125.9 gives zemlo_125. If the list has that name already,
// zemlo_125_1 is tried, then zemlo_125_2, until one is free.
std::string QEMU_VM::new_snapshot_name(double elapsed_seconds) const {
  const std::vector<CHECKPOINT_RECORD> records = read_checkpoints();
  std::string name = "zemlo_" + std::to_string(static_cast<long long>(elapsed_seconds));
  // Two checkpoints within one second of elapsed time get different names.
  for (int n = 1;; ++n) {
    bool taken = false;
    for (const CHECKPOINT_RECORD& r : records) taken = taken || r.name == name;
    if (!taken) return name;
    name = "zemlo_" + std::to_string(static_cast<long long>(elapsed_seconds)) + "_" + std::to_string(n);
  }
}

int QEMU_VM::take_snapshot(double elapsed_seconds) {
  wrapper_log("Creating new snapshot for VM.");
  CHECKPOINT_RECORD record;
  record.name = new_snapshot_name(elapsed_seconds);
  std::string why;
  int r;
  if (!vm_process_known()) {
    r = offline_snapshot_all_disks(static_cast<int>(SNAPSHOT_ACTION::CREATE), record.name, why);
  } else if (qemu_unresponsive()) {
    r = ERR_TIMEOUT;
    why = "QEMU does not answer";
  } else if (!monitor_.is_open() && (r = qmp::open(monitor_, vm_file("qmp.sock"), monitor_timeout)) != 0) {
    why = "the monitor does not answer";
    note_monitor_result(r);
  } else {
    // The disks alone only when QEMU refused the memory: a QEMU that did
    // not answer gets no second wait.
    r = save_memory_snapshot(monitor_, record.name, why, snapshot_timeout);
    record.memory = r == 0;
    if (r == ERR_QMP) r = snapshot_all_disks(true, record.name, why);
    note_monitor_result(r);
  }
  if (r != 0) {
    wrapper_log("ERROR: the snapshot could not be taken (%s): no checkpoint was made.", why.c_str());
    return r;
  }
  std::vector<CHECKPOINT_RECORD> records = read_checkpoints();
  records.push_back(record);
  write_checkpoints(records);
  if (vm_process_known()) fresh_checkpoint_ = record;
  wrapper_log("Snapshot '%s': %s.", record.name.c_str(),
              record.memory ? "memory and disks" : "disks only (QEMU cannot save the memory now)");
  wrapper_log("Checkpoint completed.");
  return prune_snapshots(false);
}

int QEMU_VM::delete_checkpoint(const CHECKPOINT_RECORD& record) {
  std::string why;
  int r;
  if (!vm_process_known()) {
    r = offline_snapshot_all_disks(static_cast<int>(SNAPSHOT_ACTION::DELETE), record.name, why);
  } else if (record.memory) {
    r = delete_memory_snapshot(monitor_, record.name, why, snapshot_timeout);
  } else {
    r = snapshot_all_disks(false, record.name, why);
  }
  if (r == 0 || delete_what_is_left(record.name) == 0) return 0;
  wrapper_log("Deleting snapshot '%s' failed: %s", record.name.c_str(), why.c_str());
  return r;
}

// A run ended while deleting a snapshot (killed, say) may have deleted it
// from some disks or all before striking it from checkpoints.txt: deleting
// it again fails, on every later prune too, although nothing of the job is
// lost. So after a failure the disks are listed, and the snapshot is deleted
// from those that still hold it; one that no disk holds is deleted. A disk
// that cannot be listed keeps the failure.
int QEMU_VM::delete_what_is_left(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> holders;
  if (int r = disks_holding_snapshot(name, holders)) return r;
  std::string why;
  for (const auto& disk : holders) {
    const int r = vm_process_known() ? delete_disk_snapshot(monitor_, disk.first, name, why, snapshot_timeout)
                                     : offline_disk_snapshot(SNAPSHOT_ACTION::DELETE, name, disk.second, why);
    if (r != 0) return r;
  }
  if (holders.empty()) {
    wrapper_log("NOTE: snapshot '%s' was already deleted from the VM's disks.", name.c_str());
  }
  return 0;
}

int QEMU_VM::disks_holding_snapshot(const std::string& name,
                                    std::vector<std::pair<std::string, std::string>>& holders) {
  holders.clear();
  std::map<std::string, std::vector<std::string>> running;
  if (vm_process_known()) {
    if (int r = list_drive_snapshots(monitor_, running, monitor_timeout)) return r;
  }
  for (const auto& disk : snapshot_disks()) {
    std::vector<std::string> names;
    if (vm_process_known()) {
      const auto drive = running.find(disk.first);
      if (drive == running.end()) return ERR_NOT_FOUND;
      names = drive->second;
    } else if (file_exists(disk.second.c_str())) {
      std::string note;
      if (int r = offline_disk_snapshot_names(disk.second, names, note)) return r;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) holders.push_back(disk);
  }
  return 0;
}

int QEMU_VM::prune_snapshots(bool delete_all) {
  std::vector<CHECKPOINT_RECORD> records = read_checkpoints();
  const size_t keep = delete_all ? 0 : 1;
  if (records.size() <= keep) return 0;
  if (qemu_unresponsive()) return ERR_TIMEOUT;
  if (vm_process_known() && !monitor_.is_open()) {
    note_monitor_result(qmp::open(monitor_, vm_file("qmp.sock"), monitor_timeout));
  }
  wrapper_log("Deleting stale snapshot.");
  int result = 0;
  std::vector<CHECKPOINT_RECORD> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + keep >= records.size()) {
      kept.push_back(records[i]);
    } else if (int r = delete_checkpoint(records[i])) {
      // Kept on the list, so that a later prune tries again.
      kept.push_back(records[i]);
      result = r;
    }
  }
  write_checkpoints(kept);
  return result;
}

int QEMU_VM::revert_to_snapshot() {
  wrapper_log("Restore from previously saved snapshot.");
  // start_vm prefers the snapshot named in this file to load_snapshot_, so no checkpoint needs to
  // be chosen here.
  if (file_exists(vm_file("saved.txt").c_str())) {
    wrapper_log("Restore completed: the guest's saved state is loaded at the start.");
    return 0;
  }
  std::vector<CHECKPOINT_RECORD> records = read_checkpoints();
  if (records.empty()) {
    wrapper_log("No snapshot to restore: the VM starts afresh from its disk.");
    return 0;
  }
  const CHECKPOINT_RECORD& last = records.back();
  if (last.memory) {
    // Nothing is restored yet: start_vm passes the name to the new QEMU, and clears it once the VM
    // runs. This method must therefore be called before start_vm.
    load_snapshot_ = last.name;
  } else {
    std::string why;
    if (int r = offline_snapshot_all_disks(static_cast<int>(SNAPSHOT_ACTION::APPLY), last.name, why)) {
      wrapper_log("ERROR: snapshot '%s' cannot be restored: %s", last.name.c_str(), why.c_str());
      return r;
    }
  }
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace qemu
