/*
 * Derives a machine's file locations from the path of its machine file and classifies its state
 * string. The state lists here and the title table are separate, so a new state has to be
 * considered in each.
 */
#include "testbed/vboxmanage/model.h"

namespace vbsim {

std::string machine_folder(const MACHINE& machine) {
  size_t slash = machine.file.rfind('/');
  return slash == std::string::npos ? std::string(".") : machine.file.substr(0, slash);
}

std::string vm_log_path(const MACHINE& machine) { return machine_folder(machine) + "/Logs/VBox.log"; }

std::string live_file_path(const MACHINE& machine) { return machine_folder(machine) + "/standin-live.txt"; }

bool state_has_process(const std::string& state) {
  // "saved" is in neither this list nor state_is_mutable, so a VM without a process is not
  // necessarily open to changes.
  return state == "starting" || state == "running" || state == "paused" || state == "saving" ||
         state == "stopping" || state == "restoring" || state == "gurumeditation";
}

bool state_is_mutable(const std::string& state) { return state == "poweroff" || state == "aborted"; }

std::string state_title(const std::string& state) {
  static const struct {
    const char* id;
    const char* title;
  } kTitles[] = {{"poweroff", "Powered Off"}, {"starting", "Starting"},
                 {"running", "Running"},      {"paused", "Paused"},
                 {"saving", "Saving"},        {"saved", "Saved"},
                 {"stopping", "Stopping"},    {"restoring", "Restoring"},
                 {"aborted", "Aborted"},      {"gurumeditation", "Guru Meditation"}};
  for (const auto& t : kTitles) {
    if (state == t.id) return t.title;
  }
  // An id missing from the table is shown as it is.
  return state;
}

}  // namespace vbsim
