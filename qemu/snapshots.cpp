#include "qemu/snapshots.h"

#include "qemu/disk_images.h"
#include "qemu/monitor.h"
#include "support/base.h"

namespace qemu {

namespace {

// QEMU's words for a refusal; for a QEMU that ended or did not answer,
// which says nothing, the code's text.
std::string failure_text(const QMP_CLIENT& monitor, int result) {
  const std::string words = monitor.error_text();
  return words.empty() ? error_text(result) : words;
}

// The human monitor prints nothing when it did what was asked, and the
// reason otherwise.
int human_result(QMP_CLIENT& monitor, int r, const std::string& output, std::string& why) {
  if (r != 0) {
    why = failure_text(monitor, r);
    return r;
  }
  if (output.empty()) return 0;
  why = output;
  return ERR_QMP;
}

int drive_result(QMP_CLIENT& monitor, int r, std::string& why) {
  if (r != 0) why = failure_text(monitor, r);
  return r;
}

}  // namespace

int save_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why, double timeout) {
  std::string output;
  const int r = qmp::savevm(monitor, name, output, timeout);
  return human_result(monitor, r, output, why);
}

int delete_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why, double timeout) {
  std::string output;
  const int r = qmp::delvm(monitor, name, output, timeout);
  return human_result(monitor, r, output, why);
}

int take_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                       std::string& why, double timeout) {
  return drive_result(monitor, qmp::take_drive_snapshot(monitor, drive, name, timeout), why);
}

int delete_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                         std::string& why, double timeout) {
  return drive_result(monitor, qmp::delete_drive_snapshot(monitor, drive, name, timeout), why);
}

// Each drive's "inserted" image lists its snapshots in "snapshots" (absent
// when it has none).
int list_drive_snapshots(QMP_CLIENT& monitor, std::map<std::string, std::vector<std::string>>& names,
                         double timeout) {
  names.clear();
  JSON drives;
  if (int r = qmp::query_block(monitor, drives, timeout)) return r;
  if (!drives.is_array()) return ERR_BAD_FORMAT;
  for (const JSON& drive : drives) {
    const JSON inserted = drive.is_object() ? drive.value("inserted", JSON()) : JSON();
    const JSON image = inserted.is_object() ? inserted.value("image", JSON()) : JSON();
    if (image.is_object()) names[string_member(drive, "device")] = image_snapshot_names(image);
  }
  return 0;
}

}  // namespace qemu
