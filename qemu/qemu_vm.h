// The VM controller for QEMU: the job's VM run by qemu-system-x86_64 itself,
// with no VirtualBox on the host. The driver sees the same operations as for
// VirtualBox (VBOX_BASE, vm/vbox_vm.h); what it builds and runs is QEMU's.
//
// The VM folder is <slot>/<machine_name>/, mode 0700 (whoever reaches its
// monitor sockets drives QEMU), and holds all of the VM:
//   disk.qcow2, cache.qcow2  the qcow2 images QEMU runs the job's disk (or,
//                            with ISO contextualisation, its cache disk) on:
//                            overlays over the slot's image, or a one-time
//                            copy (qemu/disk_images.h); the job's images are
//                            never written; these hold the checkpoints as
//                            internal snapshots
//   machine.txt              written once the VM is built: the VM exists
//   qemu.pid                 "<pid> <start ticks>" of the running QEMU
//   qmp.sock                 QEMU's command monitor (qmp-events.sock unused)
//   serial.txt               the guest's first serial port: its console, cut
//                            once long (qemu/serial_relay.h)
//   serial.relayed           how far of serial.txt the relay has logged, so
//                            that a restart goes on from there
//   qemu.log                 QEMU's own messages, its standard output and error
//   checkpoints.txt          "<name> memory|disk" per snapshot, oldest first
//   saved.txt                the name of the snapshot a quit saved the whole
//                            guest in (the quit's checkpoint, when that holds
//                            the memory), loaded at the next start
// Removing the VM removes the folder; nothing else of it is anywhere.
//
// QEMU runs in a session of its own, so that it outlives a guestkeeper that
// is killed, as a VirtualBox VM does. Every signal to it is sent only after
// its pid's start time is checked against the one recorded (a pid is reused
// once its process has ended), and never to anything else. Beside QEMU runs
// its slot watch (qemu/slot_watch.h), which ends it once the VM folder is
// gone: a job abandoned by the client after a kill leaves no QEMU behind.
//
// refresh_state asks QEMU its run state (qmp::query_status) on every
// pass: one short exchange on an open socket, no process started. The
// guest's console lines are relayed into the log as guest log lines as they
// come; QEMU's log is what the failure detectors read (vm_log_tail) and what
// the hypervisor-log report shows.
//
// Results: 0 or error-table codes, passed up unchanged: ERR_NOT_FOUND (no VM
// built), ERR_EXEC (QEMU or qemu-img failed, or QEMU ended), ERR_BAD_FORMAT
// (a disk image of no format QEMU is given), ERR_CONNECT / ERR_TIMEOUT /
// ERR_READ (the monitor), ERR_QMP (QEMU refused a command).
//
// What each VBOX_BASE operation means under QEMU (qmp:: is qemu/monitor.h,
// every call over the VM folder's qmp.sock):
//   setup_environment      qemu-system-x86_64 found on PATH and its --version
//                          read, qemu-img --version, the KVM probe (results
//                          kept in the slot's qemu_accelerator.txt)
//   build_vm               the VM folder (0700), the qcow2 disks over the
//                          slot's images (qemu/disk_images.h), machine.txt
//   attach_existing_vm,    machine.txt is there; no registry besides the
//   check_registered,      folder (machine_file_exists: false)
//   machine_file_exists
//   start_vm               QEMU_PROCESS::start (qemu/process.h) stopped (-S), in a
//                          session of its own, -loadvm of saved.txt's (or a
//                          reverted checkpoint's) snapshot; qemu.pid written,
//                          the slot watch started; qmp::set_link off when the
//                          network is cut, then qmp::cont
//   refresh_state          the console relayed, events read (qmp::next_event:
//                          the guest's SHUTDOWN), qmp::query_status mapped to
//                          VirtualBox's states, QEMU's end reaped
//                          (QEMU_PROCESS::wait_for_exit)
//   pause_vm, resume_vm    qmp::stop / qmp::cont, the process's nice 0 / 10
//   save_vm                qmp::stop, then qmp::savevm of zemlo_saved_state (or
//                          the pass's checkpoint with memory) named in
//                          saved.txt, then as power_off_vm; where QEMU cannot
//                          save the memory, a disk checkpoint and power off
//   power_off_vm           qmp::quit, 30 s for QEMU to end, then SIGKILL
//                          (QEMU_PROCESS::kill_and_wait)
//   take_snapshot          qmp::savevm; refused (a 9p folder mounted) the
//                          disks alone (qmp::take_drive_snapshot per disk);
//                          with QEMU not running, qemu-img snapshot -c; the
//                          record in checkpoints.txt
//   prune_snapshots        qmp::delvm / qmp::delete_drive_snapshot, or
//                          qemu-img snapshot -d with QEMU not running; after
//                          a failure the disks are listed (qmp::query_block,
//                          qemu-img info) and what is left of it deleted
//   revert_to_snapshot     saved.txt kept for the next start; else the last
//                          checkpoint: with memory loaded at the next start,
//                          disk-only applied by qemu-img snapshot -a
//   remove_vm, tear_down   SIGKILL of a QEMU left, the VM folder removed (and
//                          the slot's media with delete_media); tear_down
//                          powers off first
//   takes_over_running_vm, qemu.pid (read_process_record) checked against the
//   read_vm_pid            process's start time; without it the QEMU on
//                          qmp.sock (find_process_on_monitor)
//   read_vm_exit_status    QEMU reaped; the job's status is not made of it
//   switch_network_cable   qmp::set_link of nic0
//   apply_cpu_cap          a cgroup v2 cpu.max (QEMU_PROCESS::cap_cpu), where
//                          allowed
//   apply_bandwidth_cap,   not enforced (a note once) and no counters
//   read_bytes_sent/received (ERR_NOT_FOUND): QEMU's user network has none
//   deprioritize_vm,       the QEMU process's nice 10 / 0
//   reprioritize_vm
//   tail_vm_log, log_shows_*, relay_guest_log
//                          qemu.log (QEMU's messages) and serial.txt (the
//                          guest's console)
//   read_status_view       qemu.pid, checkpoints.txt and the logs; never the
//                          monitor
//
// Where each operation lives:
//   qemu_vm.cpp            construction, detection, paths, the QEMU process
//                          record, logs and detectors
//   qemu_vm_creation.cpp   build_vm, the machine description, remove_vm
//   qemu_vm_lifecycle.cpp  start_vm, refresh_state, pause/resume, save and
//                          power off, the VM process queries, tear_down
//   qemu_vm_snapshots.cpp  take_snapshot, prune_snapshots, revert_to_snapshot
//   qemu_vm_throttles.cpp  link state, CPU cap, bandwidth cap, byte counters
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qemu/command_line.h"
#include "qemu/process.h"
#include "qemu/qmp_client.h"
#include "qemu/serial_relay.h"
#include "vm/vbox_vm.h"

namespace qemu {

// Logged when qemu-system-x86_64 or qemu-img is missing.
const char QEMU_NOT_INSTALLED[] = "QEMU is not installed: no qemu-system-x86_64 program was found on PATH.";
const char QEMU_IMG_NOT_INSTALLED[] =
    "QEMU is not installed completely: no qemu-img program was found on PATH.";

// "QEMU emulator version 8.2.2 (Debian ...)" -> "8.2.2"; "" when the text
// names no version.
std::string qemu_version_number(const std::string& version_output);

// The VM state, in VirtualBox's words (so the driver's log reads the same),
// for a QEMU run state (qmp::run_state_name).
std::string vm_state_of_run_state(const std::string& run_state);

// One checkpoint: its snapshot name and whether it holds the memory too.
struct CHECKPOINT_RECORD {
  std::string name;
  bool memory = false;
};
// The records of a checkpoints.txt text, in order; malformed lines skipped.
std::vector<CHECKPOINT_RECORD> parse_checkpoint_records(const std::string& text);
std::string checkpoint_records_text(const std::vector<CHECKPOINT_RECORD>& records);

class QEMU_VM : public VBOX_BASE {
 public:
  QEMU_VM();
  ~QEMU_VM() override;

  // Monitor waits, seconds: an ordinary command, and writing a snapshot with
  // the guest's memory. Tests shorten them.
  double monitor_timeout = 30;
  double snapshot_timeout = 600;

  [[nodiscard]] int setup_environment() override;
  [[nodiscard]] int build_vm() override;
  [[nodiscard]] int attach_existing_vm() override;
  int remove_vm(bool delete_media) override;
  [[nodiscard]] int refresh_state(bool log_state) override;
  [[nodiscard]] int start_vm() override;
  [[nodiscard]] int save_vm() override;
  [[nodiscard]] int power_off_vm() override;
  [[nodiscard]] int pause_vm() override;
  [[nodiscard]] int resume_vm() override;
  [[nodiscard]] int take_snapshot(double elapsed_seconds) override;
  [[nodiscard]] int prune_snapshots(bool delete_all) override;
  [[nodiscard]] int revert_to_snapshot() override;
  void tear_down() override;
  // The VM folder's records: the pid record (checked against the running
  // process), the checkpoint list and the logs. The monitor is not asked: it
  // serves one client at a time, and that is the job.
  void read_status_view(VM_STATUS_VIEW& view) override;
  void log_kept_vm() override;
  const char* hypervisor_option_name() const override;
  // A QEMU still running from an earlier run (qemu.pid names it and its
  // start time matches) is the job's VM: its monitor is reached again and
  // the guest goes on where it is.
  bool takes_over_running_vm() override;
  void report_hypervisor_status() override;
  // "QEMU (version N)", once setup_environment has read it.
  std::string hypervisor_version_text() const override;
  // A refusal of QEMU's (ERR_QMP) is refused; nothing else is known to be
  // busy or gone: a QEMU that ends is a VM that stopped.
  RESULT_MEANING result_meaning(int result) const override;
  void relay_guest_log() override;
  const char* hypervisor_name() const override { return "QEMU"; }
  void skip_written_guest_log() override;
  [[nodiscard]] int check_registered() override;
  bool machine_file_exists() override;
  bool log_shows_host_out_of_memory() override;
  bool log_shows_guest_out_of_memory() override;
  int tail_vm_log(std::string& text, bool tail, unsigned max_bytes) override;
  [[nodiscard]] int read_bytes_sent(double& bytes) override;
  [[nodiscard]] int read_bytes_received(double& bytes) override;
  [[nodiscard]] int read_vm_pid() override;
  [[nodiscard]] int read_vm_exit_status(int& status) override;
  [[nodiscard]] int switch_network_cable(bool enabled) override;
  [[nodiscard]] int apply_cpu_cap(int percent) override;
  [[nodiscard]] int apply_bandwidth_cap(int kilobytes_per_second) override;
  [[nodiscard]] int deprioritize_vm() override;
  [[nodiscard]] int reprioritize_vm() override;

  // "kvm" or "tcg", as setup_environment found it.
  const std::string& accelerator() const { return accelerator_; }
  // A file of the VM folder, absolute.
  std::string vm_file(const std::string& name) const;
  // What QEMU is told about the VM: from the job description and the
  // controller's names, ports and files; load_snapshot names a snapshot
  // with memory to start from ("" to boot).
  QEMU_MACHINE machine_description(const std::string& load_snapshot) const;

 private:
  // Runs `call` (one of qemu/monitor.h's) on the running QEMU's monitor,
  // opened within `timeout` if need be; its result is noted
  // (note_monitor_result) and returned.
  [[nodiscard]] int monitor_call(double timeout, const std::function<int(QMP_CLIENT&)>& call);
  // The VM folder, made if need be, is the volunteer's alone (0700 whatever
  // the umask): its monitor sockets let whoever reaches them drive QEMU.
  [[nodiscard]] int make_vm_folder_private();
  // A QEMU that let a monitor wait run out, or whose process is stopped (its
  // state in /proc, logged once): no further wait is spent on it, and it
  // is killed rather than asked to quit.
  bool qemu_unresponsive();
  // Closes the connection after a failed exchange; a time-out marks QEMU
  // unresponsive.
  void note_monitor_result(int result);
  // The QEMU process becomes the VM process the base class knows.
  void follow_qemu_process();
  // qemu.pid written for the QEMU process (write_process_record's results):
  // a restart finds QEMU by it.
  [[nodiscard]] int record_qemu_process();
  void forget_qemu_process();
  // No qemu.pid: the QEMU on the VM folder's monitor, when it is this VM's
  // and this account's, becomes the VM process (its record written again).
  [[nodiscard]] int find_qemu_on_monitor();
  // The QEMU process ended (reaped when it is ours); logs QEMU's last lines.
  void note_qemu_ended();
  // Starts the watch that ends QEMU once the VM folder is gone
  // (qemu/slot_watch.h); a NOTE when it cannot be started.
  void watch_for_abandoned_slot();
  // Starts QEMU stopped; 0 with process_ and vm_process_id set.
  [[nodiscard]] int spawn_qemu(const QEMU_MACHINE& machine);
  // The guest's network device plugged in or out.
  [[nodiscard]] int set_link(bool up);
  // The guest's CPUs run or stopped; is_suspended follows.
  [[nodiscard]] int set_guest_running(bool running);
  // The monitor answers, the link is set, the guest runs.
  [[nodiscard]] int bring_guest_up();
  void relay_console();
  // A note of the console lines the relay dropped past its bound.
  void note_dropped_console(size_t lines);
  // Reads the monitor's events that have arrived: the guest's SHUTDOWN.
  void take_monitor_events();
  void log_qemu_messages();
  // The disks that hold snapshots: drive ids and their qcow2 files.
  std::vector<std::pair<std::string, std::string>> snapshot_disks() const;
  [[nodiscard]] int snapshot_all_disks(bool take, const std::string& name, std::string& why);
  [[nodiscard]] int offline_snapshot_all_disks(int action, const std::string& name, std::string& why);
  std::vector<CHECKPOINT_RECORD> read_checkpoints() const;
  void write_checkpoints(const std::vector<CHECKPOINT_RECORD>& records) const;
  [[nodiscard]] int delete_checkpoint(const CHECKPOINT_RECORD& record);
  // After a failed deletion: the snapshot deleted from the disks that still
  // hold it (none: it was deleted already); 0 once no disk holds it.
  [[nodiscard]] int delete_what_is_left(const std::string& name);
  // The disks (drive id, file) whose image holds snapshot `name`, from QEMU
  // or, with QEMU not running, from qemu-img; an error when one cannot be
  // listed.
  [[nodiscard]] int disks_holding_snapshot(const std::string& name,
                                           std::vector<std::pair<std::string, std::string>>& holders);
  // The name of a new checkpoint snapshot.
  std::string new_snapshot_name(double elapsed_seconds) const;

  std::string qemu_program_;
  std::string version_text_;
  std::string accelerator_;
  QMP_CLIENT monitor_;
  std::unique_ptr<SERIAL_RELAY> serial_;
  // The guest asked QEMU to power off (its SHUTDOWN event), so QEMU's exit
  // is the guest's and not a crash.
  bool guest_powered_off_ = false;
  // See qemu_unresponsive.
  bool qemu_hung_ = false;
  // The QEMU process: this run's child, or an earlier run's taken over.
  // vm_process_id and vm_process_start follow it (follow_qemu_process).
  QEMU_PROCESS process_;
  // The last guest console lines, searched by the guest-memory detector.
  std::string recent_console_;
  // The snapshot with memory the next start loads; "" to boot.
  std::string load_snapshot_;
  // The checkpoint take_snapshot made of the running guest in this pass (no
  // name for none): a quit's save_vm right after it takes it for the saved
  // state rather than saving the guest's memory a second time. A new pass
  // and a start forget it.
  CHECKPOINT_RECORD fresh_checkpoint_;
  // What apply_cpu_cap last logged, so that it is said once per reason.
  std::string last_cap_note_;
  bool bandwidth_note_logged_ = false;
};

}  // namespace qemu
