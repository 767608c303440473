#include "qemu/snapshots.h"

#include "support/base.h"

namespace qemu {

namespace {

// QEMU's words for a refusal; for a QEMU that ended or did not answer,
// which says nothing, the code's text.
std::string failure_text(const QMP_CLIENT& monitor, int result) {
  const std::string words = monitor.error_text();
  return words.empty() ? error_text(result) : words;
}

// The human monitor answers a command with its output: nothing when it
// did what was asked, the reason otherwise.
int human_command(QMP_CLIENT& monitor, const std::string& line, std::string& why, double timeout) {
  JSON reply;
  if (int r = monitor.execute("human-monitor-command", {{"command-line", line}}, reply, timeout)) {
    why = failure_text(monitor, r);
    return r;
  }
  std::string output = reply.is_string() ? reply.get<std::string>() : "";
  strip_string(output);
  if (output.empty()) return 0;
  why = output;
  return ERR_QMP;
}

int drive_command(QMP_CLIENT& monitor, const std::string& command, const std::string& drive,
                  const std::string& name, std::string& why, double timeout) {
  JSON reply;
  if (int r = monitor.execute(command, {{"device", drive}, {"name", name}}, reply, timeout)) {
    why = failure_text(monitor, r);
    return r;
  }
  return 0;
}

}  // namespace

int save_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why, double timeout) {
  return human_command(monitor, "savevm " + name, why, timeout);
}

int delete_memory_snapshot(QMP_CLIENT& monitor, const std::string& name, std::string& why, double timeout) {
  return human_command(monitor, "delvm " + name, why, timeout);
}

int take_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                       std::string& why, double timeout) {
  return drive_command(monitor, "blockdev-snapshot-internal-sync", drive, name, why, timeout);
}

int delete_disk_snapshot(QMP_CLIENT& monitor, const std::string& drive, const std::string& name,
                         std::string& why, double timeout) {
  return drive_command(monitor, "blockdev-snapshot-delete-internal-sync", drive, name, why, timeout);
}

}  // namespace qemu
