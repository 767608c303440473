// Where VirtualBox keeps its settings, which version is installed, and the
// single questions the other operations ask of the installation.
#include <cctype>
#include <cstdlib>
#include <string>

#include "driver/wrapper_log.h"
#include "records/init_data.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "vm/vbm_output.h"
#include "vm/vbox_vm.h"

namespace {

// Together with the closing parenthesis added in read_vbox_version, this wraps the bare version
// line: 7.0.10r158379 becomes "VirtualBox VboxManage Interface (Version: 7.0.10r158379)", the text
// that set_vbox_version then parses.
const char VERSION_PREFIX[] = "VirtualBox VboxManage Interface (Version: ";

}  // namespace

// On failure the caller's version string is left untouched; it is assigned only once a line
// starting with a digit has been found.
int VBOX_BASE::read_vbox_version(std::string& version) {
  std::string command = "--version ";
  std::string output;
  int result = vbm_popen(command, output, "version check");
  if (result) return result;
  // The shell's own complaint about a missing program carries no result
  // marker, so the answer is taken for a version only when it reads as one.
  const std::string line = vboxmanage::version_from_output(output);
  // The empty test must come first, as line[0] is read next. The cast matters because isdigit is
  // undefined for negative char values, which bytes above 127 can be.
  if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
    if (vboxmanage::says_vboxmanage_missing(output)) {
      wrapper_log("%s", vboxmanage::VBOX_NOT_INSTALLED);
    } else {
      wrapper_log("VBoxManage --version printed no version: %s", line.c_str());
    }
    return ERR_NOT_FOUND;
  }
  version = std::string(VERSION_PREFIX) + line + ")";
  return 0;
}

// Stores the raw text and its parsed form together, so the version reported by
// hypervisor_version_text and the one that feature tests such as has_bandwidth_groups use cannot
// drift apart.
void VBOX_BASE::set_vbox_version(const std::string& version_text) {
  vbox_version_text = version_text;
  vbox_version = VBOX_VERSION::from_text(version_text);
}

std::string VBOX_BASE::hypervisor_version_text() const { return vbox_version_text; }

bool VBOX_BASE::current_directory(std::string& dir) {
  char buf[PATH_BUFFER_SIZE];
  (void)current_dir(buf);
  dir = buf;
  return !dir.empty();
}

// Settles the settings folder before the first VBoxManage command, since child processes inherit
// VBOX_USER_HOME from this process's environment.
int vboxmanage::VBOX_VM::setup_environment() {
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home) {
    vbox_home_path = user_home;
  } else if (home) {
    vbox_home_path = std::string(home) + "/.VirtualBox";
  }
  bool sandboxed = init_data && init_data->using_sandbox;
  // Without init data (the host check) there is no project folder to put the
  // settings beside, and nothing may be created.
  if ((sandboxed || !home) && init_data) {
    // Replaces whatever was chosen above, even a VBOX_USER_HOME set by the user. A project_dir of
    // /data/projects/a gives /data/projects/a/../virtualbox, a folder beside the project's own.
    vbox_home_path = std::string(init_data ? init_data->project_dir : "") + "/../virtualbox";
    (void)make_directory(vbox_home_path.c_str());
    // The final 1 overwrites an existing value. A failure is logged and setup goes on.
    if (setenv("VBOX_USER_HOME", vbox_home_path.c_str(), 1) != 0) {
      wrapper_log("Failed to modify the VBOX_USER_HOME path.");
    }
  }
  std::string version_text;
  int result = read_vbox_version(version_text);
  if (result) return result;
  set_vbox_version(version_text);
  (void)find_guest_additions_iso(additions_iso_path);
  // A missing additions ISO does not fail the setup; additions_iso_path is then simply empty.
  return 0;
}

// The path is overwritten in every case and ends up empty unless it names an existing file. With a
// file found, the command's own result is still passed on.
int vboxmanage::VBOX_VM::find_guest_additions_iso(std::string& path) {
  std::string command = "list systemproperties";
  std::string output;
  int result = vbm_popen(command, output, "guest additions");
  path = labelled_value(output, "Default Guest Additions ISO:");
  if (path.empty()) return ERR_NOT_FOUND;
  if (!file_exists(path.c_str())) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  return result;
}

bool vboxmanage::VBOX_VM::check_hypervisor_ready(std::string& message) {
  std::string command = "list hostinfo ";
  std::string output;
  bool ready = vbm_popen(command, output, "host info") == 0;
  if (output.empty()) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (!contains(output, "Processor count:")) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  const char driver_warning[] = "WARNING: The vboxdrv kernel module is not loaded.";
  // Tested even when the processor count was present. Coming last, its message replaces an earlier
  // one.
  if (contains(output, driver_warning)) {
    wrapper_log("%s", driver_warning);
    wrapper_log("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

int vboxmanage::VBOX_VM::check_registered() {
  std::string command = "showvminfo " + vboxmanage::vbm_quote(machine_name) + " --machinereadable ";
  std::string output;
  int result = vbm_popen(command, output, "registration detection", false, false);
  // Checked before the output is looked at, so a query that timed out never counts as an answer;
  // bring_up then asks for a clean-up instead of creating a VM.
  if (result == ERR_TIMEOUT) return result;
  // The error text decides here, whatever the exit code. bring_up answers this result by attaching
  // or building a VM.
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  if (result == 0 && lists_machine(output, machine_name)) return 0;
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", result, command.c_str(),
              output.c_str());
  return result;
}

// A failed query counts as having no pack.
bool vboxmanage::VBOX_VM::has_extension_pack() {
  std::string command = "list extpacks";
  std::string output;
  int result = vbm_popen(command, output, "extpack detection", false, false);
  return result == 0 && lists_remote_display_pack(output);
}

int vboxmanage::VBOX_VM::find_bridge_adapter(std::string& name) {
  std::string command = "list bridgedifs";
  std::string output;
  int result = vbm_popen(command, output, "default interface");
  name = labelled_value(output, "Name:");
  // An empty name means no adapter was listed, and this result takes precedence over the command's
  // own.
  if (name.empty()) return ERR_NOT_FOUND;
  return result;
}
