// Internal snapshots of a running QEMU, through its machine protocol. With
// memory (the human monitor's savevm/delvm: the whole guest, stored in the
// first disk's qcow2 image) when QEMU allows it; QEMU refuses that while a
// 9p folder is mounted in the guest, and then a snapshot holds the disks
// alone (blockdev-snapshot-internal-sync per drive). Results are 0 or an
// error-table code; `why` gets QEMU's reason for a refusal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qemu/qmp_client.h"

namespace qemu {

// ERR_QMP with QEMU's words when it cannot save the memory.
[[nodiscard]] int save_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why,
                                       double timeout);
[[nodiscard]] int delete_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why,
                                         double timeout);
// One drive's disk-only snapshot, taken or deleted.
[[nodiscard]] int take_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                                     std::string& why, double timeout);
[[nodiscard]] int delete_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                                       std::string& why, double timeout);

// The names of the internal snapshots in each drive's image, by drive id
// (query-block); a drive with no image is left out. ERR_BAD_FORMAT when the
// reply is no list of drives.
[[nodiscard]] int list_drive_snapshots(QMP_CLIENT& monitor,
                                       std::map<std::string, std::vector<std::string>>& names,
                                       double timeout);

}  // namespace qemu
