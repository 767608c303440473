// The VM process: what startvm leaves running for a VM. It is this same
// program re-executed with "--standin-vm-process <machine file> <fd>",
// detached into its own session with its standard streams on /dev/null, so
// it outlives the command and never holds the caller's pipe open.
//
// It writes Logs/VBox.log, runs the guest's scenario, keeps its progress in
// standin-live.txt (rewritten about ten times a second) and, on SIGUSR1
// (save) or SIGTERM (power off), stores the final state in the machine file
// under the state lock and exits. SIGSTOP/SIGCONT pause and resume it.
#pragma once

#include <string>

#include "testbed/vboxmanage/faults.h"
#include "testbed/vboxmanage/model.h"

namespace vbsim {

// Entry of the hidden mode: argv[0] machine file, argv[1] the descriptor on
// which to report "OK" or "FAIL <status>" once powered up (or not).
int run_vm_process(int argc, char** argv);

// Forks and starts the VM process for a machine file. Returns its pid (or
// -1) and the read end of its report pipe in report_fd.
long spawn_vm_process(const std::string& machine_file, int& report_fd);
// Waits up to timeout seconds for the report; "" when none came.
std::string read_vm_report(int report_fd, double timeout);

// The running VM's progress and network counters, from standin-live.txt.
struct LIVE_STATUS {
  GUEST_PROGRESS progress;
  double received = 0;
  double sent = 0;
};
bool read_live_status(const MACHINE& machine, LIVE_STATUS& status);

// Appends a time-stamped line to the VM's VBox.log (stamp relative to the
// VM process's start).
void vm_log_line(const MACHINE& machine, const std::string& text);

// Shared by both kinds of VM process (the scripted guest and QEMU).
// A setting's value, "" when unset.
std::string setting(const MACHINE& machine, const std::string& key);
// "VMMDev: Guest Log: " for the reported version 5 and later, else "Guest Log: ".
std::string guest_log_prefix(const FAULTS& faults);
// Moves VBox.log to VBox.log.1 (and so on up to .3) and makes Logs/.
void rotate_vm_logs(const MACHINE& machine);
// VBox.log's opening lines, with `process_id` as the VM's process.
void write_vm_log_header(const MACHINE& machine, const FAULTS& faults, long process_id);
// Writes the one report line for startvm and closes the descriptor (-1: none).
void report_power_up(int fd, const std::string& message);
// A power-up that failed with `status` (a VERR_ name) and why, if known:
// logged, state "poweroff", "FAIL <status> [<reason>]" reported. Returns 1.
int fail_power_up(const std::string& home, const MACHINE& machine, const std::string& status, int report_fd,
                  const std::string& reason = "");

// "7.0.14r161095" -> "7.0.14 r161095", as VBox.log's first line shows it.
std::string spaced_version(const std::string& version);

}  // namespace vbsim
