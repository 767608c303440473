// The VM controller: the one object between the job driver and VirtualBox.
//
// It holds the job description (as its VBOX_JOB base), the names and files of
// the VM, what is known about the VirtualBox installation and the VM's last
// observed state. Every VirtualBox action the driver needs is one virtual
// operation. VBOX_BASE implements what does not depend on how VirtualBox is
// driven (log readers, failure detectors, the bring-up sequence, the floppy
// pass-through); vboxmanage::VBOX_VM implements the rest with VBoxManage
// commands run through vbm_popen (vm/command_runner.h).
//
// Ownership: the driver creates one vboxmanage::VBOX_VM for the whole run,
// fills in the names, file names and init_data, then calls the operations.
// The controller owns all its text members and floppy_channel.
// Threads: main thread only; no operation runs in the background.
//
// Results: 0 for success, otherwise a code of the error table (support/base.h)
// or a VirtualBox code from vbm_popen, passed upward unchanged; -1000 (from
// bring_up) means VirtualBox needs cleaning up and the job must be retried
// later. Codes used here: -105 floppy image not created, -108 no shell /
// registration only, -147 fork, -148 state unreadable, -149 VM would not power
// off, -161 not found / not registered, -164 kill failed, -178 invalid
// configuration, -182 timeout. Every operation that returns a code is
// [[nodiscard]]: a caller that goes on whatever the code says writes (void),
// so that a code dropped by mistake does not compile. remove_vm and the log
// readers always return 0 and are not marked.
//
// Where each operation lives:
//   vbox_vm.cpp     construction, destruction, vbm_popen, floppy pass-through,
//                   result_meaning
//   detection.cpp   setup_environment, read_vbox_version, check_registered,
//                   check_hypervisor_ready, has_extension_pack,
//                   find_guest_additions_iso, find_bridge_adapter,
//                   set_vbox_version, hypervisor_version_text,
//                   current_directory
//   creation.cpp    (also acceleration_off_notes)
//   creation.cpp    build_vm, attach_existing_vm, remove_stale_vm,
//                   check_disk_registered, machine_file_exists,
//                   remove_incomplete_settings
//   lifecycle.cpp   bring_up, tear_down, remove_vm, refresh_state, start_vm,
//                   save_vm, power_off_vm, pause_vm, resume_vm, read_vm_pid,
//                   remember_vm_process, vm_process_known,
//                   read_vm_exit_status, read_vm_cpu_time, deprioritize_vm,
//                   reprioritize_vm, spawn_vbox_service, spawn_vm_frontend
//   snapshots.cpp   take_snapshot, prune_snapshots, revert_to_snapshot
//   throttles.cpp   read_bytes_sent, read_bytes_received, switch_network_cable,
//                   apply_cpu_cap, apply_bandwidth_cap
//   vm_logs.cpp     report_hypervisor_logs, report_hypervisor_status,
//                   relay_guest_log, the tail_*_log readers, the log_shows_*
//                   detectors
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/vbox_job.h"
#include "vm/command_runner.h"
#include "vm/vbox_version.h"

namespace FloppyIO {
class FloppyIO;
}
struct APP_INIT_DATA;

// The controller's own result (not in the error table): VirtualBox is in a
// state that needs cleaning up; the job is to be tried again later.
const int VBOX_CLEANUP_NEEDED = -1000;

// The names of the VM's storage controllers: created with the VM, addressed
// by every attach and removed with it.
const char DISK_CONTROLLER[] = "Hard Disk Controller";
const char FLOPPY_CONTROLLER[] = "Floppy Controller";

// How much of the end of VBox.log the failure detectors search (vm_log_tail).
const unsigned VM_LOG_TAIL_BYTES = 8192;

// What a failed operation's result means to the driver, whichever
// hypervisor gave it (VBOX_BASE::result_meaning): the driver decides by this
// and never by a hypervisor's own codes.
enum class RESULT_MEANING {
  other,  // a failure of its own kind: the caller's table decides
  busy,  // the VM is held by another party (a session lock): worth trying later
  refused,  // the hypervisor refused the command; the VM is as it was
  gone,  // the hypervisor's service ended under the command
};

// Time stamp of a VBox.log line: hours, minutes, seconds, fraction.
// What `guestkeeper --status` shows of a job's VM, from read-only questions
// (VirtualBox) or the VM folder's records (QEMU): nothing is changed, locked
// or asked of a monitor the job uses.
struct VM_STATUS_VIEW {
  bool exists = false;  // the VM is registered (VirtualBox) or its folder holds it (QEMU)
  std::string state;  // the hypervisor's own state name; "" when it did not say
  std::string source;  // where `state` and the rest came from
  int vm_pid = 0;  // 0 when unknown
  bool vm_running = false;  // that process runs (and is the VM's)
  std::vector<std::string> snapshots;  // oldest first, each "name" and a remark
  std::vector<std::string> log_files;  // the VM's log files that exist
};

struct GUEST_LOG_STAMP {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t fraction = 0;
};

class VBOX_BASE : public VBOX_JOB {
 public:
  // Set by setup_environment: where VirtualBox keeps its settings and VBoxSVC.log;
  // empty when neither VBOX_USER_HOME nor HOME is set and init_data is not.
  std::string vbox_home_path;
  // Full path of the default guest additions ISO; empty when there is none.
  std::string additions_iso_path;
  // "VirtualBox VboxManage Interface (Version: <version output>)".
  std::string vbox_version_text;
  // The numbers of vbox_version_text, read from it once by set_vbox_version;
  // what depends on the version asks this.
  VBOX_VERSION vbox_version;
  // Created by build_vm when enable_floppyio; owned; deleted with the controller.
  FloppyIO::FloppyIO* floppy_channel;
  // Last VM_LOG_TAIL_BYTES of the VM's VBox.log, refreshed by refresh_state while
  // the VM is online; the log_shows_* detectors search it.
  std::string vm_log_tail;
  // Last guest log line relayed by relay_guest_log; all zero at first and
  // again once start_vm has started a VM process (its log starts afresh).
  GUEST_LOG_STAMP last_guest_log_stamp;
  // Set by the driver before any operation.
  std::string machine_name;
  std::string machine_description;
  // The name or UUID every command addresses: machine_name, or the UUID of a
  // stale VM while remove_stale_vm removes it.
  std::string target_vm;
  // Number of virtual CPUs, decimal digits only; set by the driver.
  std::string cpu_count_text;
  // Relative to the slot directory; set by the driver.
  std::string disk_image_file;
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  // Highest CPU time seen for the VM process tree, seconds; never goes down.
  double vm_cpu_time_peak;
  // The VM as last observed (refresh_state) or changed by an operation.
  bool is_suspended;
  bool is_network_cut;
  bool is_online;
  bool is_saving;
  bool is_restoring;
  bool is_crashed;
  bool was_started;
  bool registration_only;
  // Host TCP port of the remote desktop server; from the checkpoint or build_vm.
  uint32_t desktop_port;
  // Start the VM without a window.
  bool run_headless;
  // The VM process; 0 while unknown (read_vm_pid sets it, through
  // remember_vm_process).
  pid_t vm_process_id;
  // Its start time (process_start_ticks) read when its id was learnt; 0 when
  // the process of that id was not the VM's. Once the VM process has ended
  // its id may go to any process of the host, so nothing is signalled,
  // reniced or measured unless vm_process_known() holds.
  unsigned long long vm_process_start = 0;
  // boot_clock_ticks() just before the last start: the VM process cannot
  // have started earlier.
  unsigned long long vm_start_issued = 0;

  // --- Set by the driver; not owned. -------------------------------------
  // The driver's copy of the init data (slot number, host features, client
  // version, vm_extensions_disabled, using_sandbox, project_dir). Must be set
  // before setup_environment, build_vm, attach_existing_vm and the logging
  // operations that name the slot.
  const APP_INIT_DATA* init_data;
  // Asked by bring_up just before the start: true when the client's heartbeat
  // is missing or it asked the job to quit. Empty means never.
  std::function<bool()> client_stop_requested;
  // The last VM state refresh_state reported; "poweroff" at first.
  std::string last_reported_state;
  // The guest log lines already relayed that carry last_guest_log_stamp, so
  // that a later line with the same stamp is still relayed, once.
  std::vector<std::string> guest_lines_at_last_stamp;
  // Seconds save_vm and power_off_vm wait for the VM to go offline before
  // they kill its process. Tests shorten it.
  double stop_timeout = 300.0;
  // Whether vbm_popen writes its trace and replay files into the working
  // directory; off for the host check, which leaves the folder as it was.
  bool trace_commands = true;

  // --- The command runner's seams; tests replace them. -------------------
  vboxmanage::VBM_ENV* vbm_env;  // not owned; the real system by default
  double vbm_time_limit;  // seconds per command; VBM_DEFAULT_TIME_LIMIT

  VBOX_BASE();
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // Environment and detection.
  [[nodiscard]] virtual int setup_environment() = 0;
  // Creation and registration.
  [[nodiscard]] virtual int build_vm() = 0;
  [[nodiscard]] virtual int attach_existing_vm() = 0;
  // Lifecycle. remove_vm always returns 0.
  virtual int remove_vm(bool delete_media) = 0;
  // A VM that still holds the job's disk is removed (VirtualBox's media
  // registry); 0 where the hypervisor keeps no such registry.
  [[nodiscard]] virtual int remove_stale_vm();
  [[nodiscard]] virtual int refresh_state(bool log_state) = 0;
  [[nodiscard]] virtual int start_vm() = 0;
  [[nodiscard]] virtual int save_vm() = 0;
  [[nodiscard]] virtual int power_off_vm() = 0;
  [[nodiscard]] virtual int pause_vm() = 0;
  [[nodiscard]] virtual int resume_vm() = 0;
  // Snapshots.
  [[nodiscard]] virtual int take_snapshot(double elapsed_seconds) = 0;
  [[nodiscard]] virtual int prune_snapshots(bool delete_all) = 0;
  [[nodiscard]] virtual int revert_to_snapshot() = 0;
  // Bring-up and tear-down. A VM an earlier run left running is powered off
  // before the start, unless the controller takes it over as it is
  // (takes_over_running_vm).
  [[nodiscard]] virtual int bring_up(bool restore_snapshot);
  // True when a VM found running at bring-up goes on running under this
  // run: its guest is newer than any checkpoint. VirtualBox's controller
  // powers it off instead (false, the default).
  virtual bool takes_over_running_vm();
  virtual void tear_down();
  // Fills `view` for machine_name without changing anything (see
  // VM_STATUS_VIEW); the working directory is the job's slot.
  virtual void read_status_view(VM_STATUS_VIEW& view);
  // Logs how to look inside the VM a failure end left in place and how to
  // remove it (VirtualBox's commands here; QEMU's controller its own).
  virtual void log_kept_vm();
  // "virtualbox" or "qemu", as --hypervisor names it.
  virtual const char* hypervisor_name() const;
  // Logs and diagnosis.
  virtual void report_hypervisor_logs(bool include_logs);
  virtual void report_hypervisor_status() = 0;
  // Reads VBox.log's tail and relays the guest lines not relayed yet.
  virtual void relay_guest_log();
  // The same over a tail already read (see relay_guest_log).
  void relay_guest_lines(const std::string& log_tail);
  // 0 registered, -161 not registered, -182 timeout, other codes on failure.
  [[nodiscard]] virtual int check_registered() = 0;
  // Whether the hypervisor's service answers; `message` says why not. True
  // (message empty) for a hypervisor without a service of its own.
  virtual bool check_hypervisor_ready(std::string& message);
  virtual bool machine_file_exists();
  // Whether a media registry knows the job's disk; false where there is none.
  virtual bool check_disk_registered();
  // Removes what an interrupted creation can leave once the VM is removed:
  // VirtualBox's settings file, which would only be registered again or
  // stand in the way of the new VM's. Nothing for a hypervisor whose VM
  // folder goes with its VM.
  virtual void remove_incomplete_settings();
  // What `result`, a failed operation's code, means (RESULT_MEANING);
  // `other` for every code unless the controller knows better.
  virtual RESULT_MEANING result_meaning(int result) const;
  // What the log and the host check name as the hypervisor found
  // ("Detected: ..."): vbox_version_text, or another hypervisor's own text.
  virtual std::string hypervisor_version_text() const;
  // Whether VirtualBox's extension pack (its remote desktop) is installed;
  // false for any other hypervisor.
  virtual bool has_extension_pack();
  virtual bool log_shows_hwaccel_disabled();
  virtual bool log_shows_hwaccel_in_use();
  virtual bool log_shows_hwaccel_missing();
  virtual bool log_shows_powerup_failure();
  virtual bool log_shows_host_out_of_memory();
  virtual bool log_shows_guest_out_of_memory();
  // -161 when VirtualBox offers none or the file is missing (path cleared);
  // -161 for a hypervisor without guest additions.
  [[nodiscard]] virtual int find_guest_additions_iso(std::string& path);
  // The working directory (the slot directory); true when not empty.
  virtual bool current_directory(std::string& dir);
  // -161 when no bridged interface is named (always, unless the hypervisor
  // names host interfaces).
  [[nodiscard]] virtual int find_bridge_adapter(std::string& name);
  // Traffic counters and throttles.
  [[nodiscard]] virtual int read_bytes_sent(double& bytes) = 0;
  [[nodiscard]] virtual int read_bytes_received(double& bytes) = 0;
  // VM process queries.
  [[nodiscard]] virtual int read_vm_pid() = 0;
  [[nodiscard]] virtual int read_vm_exit_status(int& status) = 0;
  // CPU time of the VM process tree, seconds, never less than before.
  virtual double read_vm_cpu_time();
  // Log readers: copy the source next to the slot, read the copy (the last
  // `max_bytes` with `tail`, cut at the first line feed), always 0.
  virtual int tail_vboxsvc_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int tail_vm_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int tail_trace_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int tail_startup_log(std::string& text, bool tail, unsigned max_bytes);
  [[nodiscard]] virtual int switch_network_cable(bool enabled) = 0;
  [[nodiscard]] virtual int apply_cpu_cap(int percent) = 0;
  [[nodiscard]] virtual int apply_bandwidth_cap(int kilobytes_per_second) = 0;
  // Floppy pass-through: 1 (nothing done) unless enable_floppyio and a channel.
  [[nodiscard]] virtual int fetch_floppy_data(std::string& data);
  [[nodiscard]] virtual int put_floppy_data(const std::string& data);
  [[nodiscard]] virtual int deprioritize_vm() = 0;
  [[nodiscard]] virtual int reprioritize_vm() = 0;
  [[nodiscard]] virtual int spawn_vbox_service();
  // Starts the VM's front end itself (looked up in PATH): 0 with
  // vm_process_id set, or ERR_FORK / ERR_EXEC, logged, when it cannot start.
  [[nodiscard]] virtual int spawn_vm_frontend();

  // Runs VBoxManage with the arguments in `command` (values quoted with
  // vboxmanage::vbm_quote); on return `command` holds the full line run
  // ("VBoxManage -q " + arguments). `output` receives the last attempt's
  // output (plus the retry notes on a logged final failure). `item` names the
  // operation in the error entry. See vm/command_runner.h for the policy.
  [[nodiscard]] int vbm_popen(std::string& command, std::string& output, const char* item,
                              bool log_error = true, bool retry_failures = true, bool log_trace = true);
  // Records `pid` as the VM process, with its start time; a process that
  // started before vm_start_issued is not the VM's (the log that names it is
  // an earlier VM's, or its pid is another namespace's): it is logged and
  // never touched.
  void remember_vm_process(pid_t pid);
  // True while vm_process_id is still the VM process remembered.
  bool vm_process_known() const;
  // "--version": sets `version` to the version text (see vbox_version_text).
  // -161 (and VBOX_NOT_INSTALLED logged) when the shell finds no VBoxManage.
  [[nodiscard]] int read_vbox_version(std::string& version);
  // Sets vbox_version_text and the version read from it.
  void set_vbox_version(const std::string& version_text);
  // Takes `state` (VirtualBox's name for it) as the VM's state: the is_*
  // flags; with log_state, the log lines of a VM gone down and of a change.
  void take_reported_state(const std::string& state, bool log_state);
  // The client's slot number from init_data; 0 while init_data is not set.
  int client_slot() const;
};

// Kept for the class tree's sake; never instantiated.
class VBOX_VM : public VBOX_BASE {};

namespace vboxmanage {

// Logged (and shown by the host check) when the shell finds no VBoxManage.
const char VBOX_NOT_INSTALLED[] = "VirtualBox is not installed: no VBoxManage program was found on PATH.";

// The processor's hardware virtualisation as VirtualBox would use it, from
// the blank-separated lower-case processor flags: one log line per reason
// to switch hardware acceleration off (no vmx/svm, running under a
// hypervisor); none when it can be used.
std::vector<std::string> acceleration_off_notes(const std::string& features);

// What VirtualBox's result codes mean: VBM_SESSION_LOCKED busy,
// VBM_RPC_SERVER_UNAVAILABLE gone, every other code `other`.
RESULT_MEANING vbm_result_meaning(int result);

class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;

  [[nodiscard]] int setup_environment() override;
  [[nodiscard]] int build_vm() override;
  [[nodiscard]] int attach_existing_vm() override;
  int remove_vm(bool delete_media) override;
  [[nodiscard]] int remove_stale_vm() override;
  [[nodiscard]] int refresh_state(bool log_state) override;
  [[nodiscard]] int start_vm() override;
  [[nodiscard]] int save_vm() override;
  [[nodiscard]] int power_off_vm() override;
  [[nodiscard]] int pause_vm() override;
  [[nodiscard]] int resume_vm() override;
  [[nodiscard]] int take_snapshot(double elapsed_seconds) override;
  [[nodiscard]] int prune_snapshots(bool delete_all) override;
  [[nodiscard]] int revert_to_snapshot() override;
  void report_hypervisor_status() override;
  void read_status_view(VM_STATUS_VIEW& view) override;
  [[nodiscard]] int check_registered() override;
  bool check_hypervisor_ready(std::string& message) override;
  bool check_disk_registered() override;
  bool has_extension_pack() override;
  [[nodiscard]] int find_guest_additions_iso(std::string& path) override;
  [[nodiscard]] int find_bridge_adapter(std::string& name) override;
  [[nodiscard]] int read_bytes_sent(double& bytes) override;
  [[nodiscard]] int read_bytes_received(double& bytes) override;
  [[nodiscard]] int read_vm_pid() override;
  [[nodiscard]] int read_vm_exit_status(int& status) override;
  [[nodiscard]] int switch_network_cable(bool enabled) override;
  [[nodiscard]] int apply_cpu_cap(int percent) override;
  [[nodiscard]] int apply_bandwidth_cap(int kilobytes_per_second) override;
  [[nodiscard]] int deprioritize_vm() override;
  [[nodiscard]] int reprioritize_vm() override;
  // A locked session is busy, an RPC server gone away is gone
  // (vbm_result_meaning).
  RESULT_MEANING result_meaning(int result) const override;
  void remove_incomplete_settings() override;

  // The state query (showvminfo) is VirtualBox's costliest call, and it
  // lands on the one service process of the host. refresh_state therefore
  // runs it only when it can tell something new: at once when the VM process
  // has gone, when VBox.log records a state change, after the controller's
  // own start, resume, save or power off (expect_state_change), while the VM
  // is offline or in a passing state, and otherwise every
  // kQueryPeriodRunning-th refresh (every kQueryPeriodPaused-th while the
  // job has the VM paused). A change made from outside that VBox.log does not
  // record is seen that much later.
  // A pause VirtualBox accepted is confirmed by the line VBox.log writes for
  // it ("Machine state changed to 'Paused'") when the next refresh finds it
  // there, and by a query otherwise: the client suspends every job of the
  // host at once, and a confirming query each would double what that burst
  // asks of the service.
  static const int kQueryPeriodRunning = 10;
  static const int kQueryPeriodPaused = 60;
  // The next refresh_state asks VirtualBox.
  void expect_state_change() { state_query_due_ = true; }

 private:
  // Whether this refresh asks VirtualBox; `log_changed`: VBox.log's last
  // state-change line is another than at the last refresh.
  bool state_query_needed(bool log_changed);
  // Whether VBox.log's new state-change line `change` confirms the pause
  // awaited since the controller's own pause_vm.
  bool log_confirms_pause(const std::string& change, bool log_changed) const;
  // Takes `state` as the VM's state (flags, and its change logged when
  // `log_state`).
  void take_state(const std::string& state, bool log_state);
  // Asks VirtualBox for the state; the refresh's result.
  int query_state(bool log_state);

  bool state_query_due_ = true;
  // A pause VirtualBox accepted, not yet confirmed.
  bool pause_awaited_ = false;
  int refreshes_since_query_ = 0;
  // The state the last query reported, or the log confirmed; "" before the
  // first.
  std::string queried_state_;
  // VBox.log's last state-change line at the last refresh.
  std::string last_log_state_change_;
  // A query failed in a refresh without log_state (an operation's own, whose
  // caller goes on regardless); the next refresh with log_state (the
  // driver's) reports it as its own failure.
  bool query_failure_pending_ = false;
};

}  // namespace vboxmanage
