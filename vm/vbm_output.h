// Reading what VBoxManage prints: every text the controller takes from a
// VBoxManage output (version, VM state, snapshot list, traffic counters,
// registration, extension packs, disk users, labelled values) is read here
// and nowhere else, so that a change of VirtualBox's output is met in one
// place. The result code of an output is the command runner's
// (vbm_result_code, vm/command_runner.h).
//
// Pure functions of their text: VBoxManage prints names and paths others
// chose (VM names, media of other VMs), and no output makes them fail or
// read past it. Any thread.
#pragma once

#include <string>
#include <vector>

namespace vboxmanage {

// --- Labelled values ---------------------------------------------------------

// The text after the first `label` ("Default Guest Additions ISO:",
// "Name:") up to the next line feed, stripped; empty when the label is
// missing.
std::string labelled_value(const std::string& output, const char* label);

// --- Version -----------------------------------------------------------------

// True when a VBoxManage command's output is the shell saying that there is
// no such program (read_vbox_version then gives -161).
bool says_vboxmanage_missing(const std::string& output);

// The version a "--version" output gives: its last line that is not blank,
// carriage returns removed. A warning about the kernel driver may come first
// and is not taken for the version.
std::string version_from_output(const std::string& output);

// --- VM state ----------------------------------------------------------------

// The value of VMState="..." in a "showvminfo --machinereadable" output;
// false when the output holds no complete VMState entry.
bool parse_vm_state(const std::string& output, std::string& state);

struct VM_STATE_FLAGS {
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
};
// The controller's view of a VirtualBox state name: "running", "paused",
// "starting", "stopping", "saving", "restoring" and the live snapshot states
// are online; "aborted" and "gurumeditation" are crashed; anything else
// ("poweroff", "saved", ...) is offline.
VM_STATE_FLAGS vm_state_flags(const std::string& state);

// --- Snapshot list -------------------------------------------------------------

struct SNAPSHOT_ENTRY {
  std::string name;  // the text between "Name: " and the UUID, "" when absent
  std::string uuid;
  bool current = false;  // the line carries the "*" of the current snapshot
};
// The snapshots of a "snapshot <vm> list" output, newest first (from the last
// complete line up). Lines without a "(UUID: <id>)" are skipped; a line saying
// "does not have any snapshots" ends the list.
std::vector<SNAPSHOT_ENTRY> parse_snapshot_list(const std::string& output);
// True when a "snapshot <vm> list" output says the VM has no snapshots and
// lists none; a failed or unexpected output may still hide one.
bool says_no_snapshots(const std::string& output);

// --- Traffic counters ----------------------------------------------------------

// Sum of every c="<number>" value of a "debugvm statistics" output (one counter
// per network device). A value that is not a finite number counts as 0.
double sum_counter_values(const std::string& output);

// --- Registration, extension packs, disks ------------------------------------

// True when a "showvminfo --machinereadable" output names the VM `name`
// (name="<name>", or with the backslashes machine-readable output puts
// before a double quote or a backslash).
bool lists_machine(const std::string& output, const std::string& name);

// True when a "list extpacks" output lists the extension pack with the
// remote display server ("VBoxVRDP"), under the name of 7.1 and later too.
bool lists_remote_display_pack(const std::string& output);

// The UUID in the first "(UUID: <id>)" of a "showhdinfo" output (the VM that
// uses the disk), up to the next ")" or the end; empty when there is none.
std::string disk_user_uuid(const std::string& output);

}  // namespace vboxmanage
