// A stand-in machine as QEMU sees it: its description for QEMU's command
// line, its disks (overlays or copies), its snapshots and the commands sent to its running
// QEMU. The QEMU side of each lives in the product's qemu/ units; what is
// here maps the stand-in's records onto them.
#include <signal.h>
#include <unistd.h>

#include "qemu/command_line.h"
#include "qemu/disk_images.h"
#include "qemu/monitor.h"
#include "qemu/process.h"
#include "qemu/qmp_client.h"
#include "qemu/snapshots.h"
#include "support/base.h"
#include "testbed/vboxmanage/qemu_vm.h"
#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

const double kMonitorTimeout = 30;  // seconds for QEMU to answer a command

// Keyed by the medium's UUID rather than by port or position, so moving a disk to another port
// keeps the same VM file. The image at a.path is a different file.
std::string vm_disk(const MACHINE& m, const ATTACHMENT& a) {
  return qemu_folder(m) + "/disk-" + a.medium_uuid + ".qcow2";
}

// The number is the attachment's position in m.attachments, not a count per type: a dvddrive
// followed by an hdd gives "dvd0" and "disk1". add_drives and live_disk_snapshots must number the
// same list the same way, or a monitor command would name a drive QEMU doesn't have.
std::string drive_id(const ATTACHMENT& a, size_t index) {
  return (a.type == "hdd" ? "disk" : a.type == "fdd" ? "floppy" : "dvd") + std::to_string(index);
}

bool snapshot_capable_disk(const ATTACHMENT& a) { return a.type == "hdd" && !a.path.empty(); }

// One existing VM disk file is enough. qemu_snapshot_take relies on this to tell a VM whose disks
// were never made from one that is merely powered off.
bool has_vm_disk(const MACHINE& m) {
  for (const auto& a : m.attachments) {
    if (snapshot_capable_disk(a) && file_exists(vm_disk(m, a))) return true;
  }
  return false;
}

bool qemu_alive(const MACHINE& m) { return m.qemu_pid > 0 && vm_process_alive(m.qemu_pid, m.qemu_pid_start); }

// Builds QEMU's boot letters from slots boot1 to boot4, dropping repeats and unknown devices. With
// dvd, disk, dvd, none the result is "dc"; with no usable slot it is "c", the hard disk.
std::string boot_order(const MACHINE& m) {
  std::string order;
  for (int slot = 1; slot <= 4; ++slot) {
    std::string device = setting(m, "boot" + std::to_string(slot));
    char letter = device == "disk" ? 'c' : device == "dvd" ? 'd' : device == "floppy" ? 'a' : 0;
    if (letter && order.find(letter) == std::string::npos) order += letter;
  }
  return order.empty() ? "c" : order;
}

// The host address of a forward is always 127.0.0.1 (see qemu/command_line.h).
std::vector<qemu::QEMU_FORWARD> forwards(const MACHINE& m) {
  std::vector<qemu::QEMU_FORWARD> list;
  std::vector<std::string> f;
  for (const auto& rule : m.port_rules) {
    // f[0] (the rule's name) and f[2] (the host address) are left out, so "ssh,tcp,,2222,,22"
    // becomes protocol tcp, host port 2222, an empty guest address and guest port 22.
    if (split_rule(rule, f)) list.push_back({f[1], f[3], f[4], f[5]});
  }
  return list;
}

int controller_index(const MACHINE& m, const std::string& name) {
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    if (m.controllers[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void add_drives(const MACHINE& m, qemu::QEMU_MACHINE& q) {
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const ATTACHMENT& a = m.attachments[i];
    // An empty drive is not described to QEMU, but i still advances, so the ids that follow keep
    // their attachment positions.
    if (a.path.empty()) continue;
    qemu::QEMU_DRIVE d;
    d.kind = a.type == "hdd"   ? qemu::DRIVE_KIND::DISK
             : a.type == "fdd" ? qemu::DRIVE_KIND::FLOPPY
                               : qemu::DRIVE_KIND::CDROM;
    // A hard disk runs from the VM's own file, which prepare_disks has to make before QEMU starts;
    // DVD and floppy images are opened where they are.
    d.file = a.type == "hdd" ? vm_disk(m, a) : a.path;
    d.id = drive_id(a, i);
    int c = controller_index(m, a.controller);
    // c is -1 when no controller has the attachment's name; the test comes before the index, and
    // the drive then counts as not SATA.
    d.sata = c >= 0 && lower(m.controllers[static_cast<size_t>(c)].bus) == "sata";
    d.controller = c;
    d.port = a.port;
    d.device = a.device;
    q.drives.push_back(d);
  }
}

int setting_number(const MACHINE& m, const std::string& key, long fallback) {
  long value = fallback;
  parse_long(setting(m, key), value);
  return static_cast<int>(value);
}

// The same internal snapshot operation on every disk of a live QEMU.
int live_disk_snapshots(const MACHINE& m, bool take, const std::string& name, std::string& note) {
  qemu::QMP_CLIENT client;
  if (int r = qemu::qmp::open(client, qemu_folder(m) + "/qmp.sock", kMonitorTimeout)) {
    note = "the QEMU monitor does not answer";
    return r;
  }
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    if (!snapshot_capable_disk(m.attachments[i])) continue;
    std::string id = drive_id(m.attachments[i], i);
    // The first disk that fails ends the loop, with the disks before it already changed.
    if (int r = take ? qemu::take_disk_snapshot(client, id, name, note, kMonitorTimeout)
                     : qemu::delete_disk_snapshot(client, id, name, note, kMonitorTimeout)) {
      return r;
    }
  }
  return 0;
}

// qemu-img snapshot on every disk of the VM.
int offline_disk_snapshots(const MACHINE& m, qemu::SNAPSHOT_ACTION action, const std::string& name,
                           std::string& note) {
  for (const auto& a : m.attachments) {
    // Disks without a VM file are passed over, so a machine that has none yet succeeds without
    // doing anything.
    if (!snapshot_capable_disk(a) || !file_exists(vm_disk(m, a))) continue;
    if (int r = qemu::offline_disk_snapshot(action, name, vm_disk(m, a), note)) return r;
  }
  return 0;
}

// savevm or delvm on the running QEMU.
int memory_snapshot(const MACHINE& m, bool take, const std::string& name, std::string& why) {
  qemu::QMP_CLIENT client;
  if (int r = qemu::qmp::open(client, qemu_folder(m) + "/qmp.sock", kMonitorTimeout)) {
    why = "the QEMU monitor does not answer";
    return r;
  }
  // No loop over disks here: savevm and delvm act on the whole machine, its writable disks
  // included.
  return take ? qemu::save_memory_snapshot(client, name, why, kMonitorTimeout)
              : qemu::delete_memory_snapshot(client, name, why, kMonitorTimeout);
}

}  // namespace

// Follows the boot slots in order and lets the first recognisable medium decide: a scenario text
// gives false, a disk image true. With boot1=dvd holding a scenario and boot2=disk holding an
// image, the answer is false. Media that are neither are passed over.
bool boots_disk_image(const MACHINE& machine) {
  for (int slot = 1; slot <= 4; ++slot) {
    std::string device = setting(machine, "boot" + std::to_string(slot));
    std::string type = device == "disk"     ? "hdd"
                       : device == "dvd"    ? "dvddrive"
                       : device == "floppy" ? "fdd"
                                            : "";
    for (const auto& a : machine.attachments) {
      if (type.empty() || a.type != type || a.path.empty()) continue;
      std::string text;
      if (read_text_file(a.path, text) && starts_with(text, "#guest-scenario")) return false;
      if (!qemu::disk_image_format(a.path).empty()) return true;
    }
  }
  return false;
}

std::string qemu_folder(const MACHINE& machine) { return machine_folder(machine) + "/QEMU"; }

qemu::QEMU_MACHINE qemu_description(const MACHINE& m, const std::string& program,
                                    const std::string& accelerator) {
  qemu::QEMU_MACHINE q;
  q.program = program;
  q.name = m.name;
  q.accelerator = accelerator;
  q.memory_mb = setting_number(m, "memory", 128);
  q.cpus = setting_number(m, "cpus", 1);
  q.boot_order = boot_order(m);
  add_drives(m, q);
  for (const SHARED_FOLDER& f : m.folders) q.shares.push_back({f.name, f.host_path, f.readonly});
  std::string nic = setting(m, "nic1");
  q.network = nic != "none" && nic != "null" && !nic.empty();
  if (q.network) q.forwards = forwards(m);
  // A saved state wins over a restored snapshot. Restoring a memory snapshot clears state_file
  // first, so its own name is the one picked here.
  q.load_snapshot = !m.state_file.empty() ? m.state_file : m.load_snapshot;
  return q;
}

int prepare_disks(const MACHINE& m, std::string& note) {
  // A 9p folder and a floppy drive (raw, writable) each block savevm
  // whatever the disks.
  bool memory_save_possible = m.folders.empty();
  for (const auto& a : m.attachments) memory_save_possible = memory_save_possible && a.type != "fdd";
  for (const auto& a : m.attachments) {
    if (a.type != "hdd" || a.path.empty()) continue;
    if (int r = qemu::make_vm_disk(a.path, vm_disk(m, a), memory_save_possible, note)) return r;
  }
  return 0;
}

// Opens a connection for this one command. The error text is also filled after a successful
// command, so callers should judge by the return value.
int qemu_monitor(const MACHINE& machine, int (*command)(qemu::QMP_CLIENT&, double), std::string& error) {
  qemu::QMP_CLIENT client;
  if (int r = qemu::qmp::open(client, qemu_folder(machine) + "/qmp.sock", kMonitorTimeout)) {
    error = "the QEMU monitor does not answer";
    return r;
  }
  int r = command(client, kMonitorTimeout);
  error = client.error_text();
  return r;
}

bool kill_qemu_vm(const MACHINE& machine, double timeout) {
  if (machine.pid > 0 && vm_process_alive(machine.pid, machine.pid_start)) {
    kill(static_cast<pid_t>(machine.pid), SIGKILL);
  }
  // The deadline is set before QEMU is waited for, so both waits share it: if QEMU takes 25 of 30
  // seconds, the VM process has 5 left.
  const double deadline = monotonic_clock() + timeout;
  qemu::QEMU_PROCESS qemu;
  qemu.adopt({static_cast<pid_t>(machine.qemu_pid), machine.qemu_pid_start});
  if (!qemu.kill_and_wait(timeout)) return false;
  while (machine.pid > 0 && vm_process_alive(machine.pid, machine.pid_start)) {
    if (monotonic_clock() > deadline) return false;
    sleep_for(0.01);
  }
  return true;
}

// Ends both processes before touching the images, because qemu-img must not change an image that a
// running QEMU has open. Only the record in memory is updated; writing it out is left to the
// caller.
void discard_qemu_state(MACHINE& machine) {
  if (machine.pid > 0) kill_qemu_vm(machine, 30);
  std::string note;
  if (!machine.state_file.empty()) {
    (void)offline_disk_snapshots(machine, qemu::SNAPSHOT_ACTION::DELETE, machine.state_file, note);
  }
  machine.state_file.clear();
  machine.pid = 0;
  machine.pid_start = 0;
  machine.qemu_pid = 0;
  machine.qemu_pid_start = 0;
  machine.saved_after_snapshot.clear();
  machine.fresh_snapshot.clear();
}

// The snapshot's uuid must be set beforehand, since it names the snapshot inside the images. The
// memory and pristine flags set here later decide how restoring and removing work.
int qemu_snapshot_take(const MACHINE& machine, SNAPSHOT& snapshot, std::string& note) {
  snapshot.memory = false;
  snapshot.pristine = false;
  if (!qemu_alive(machine)) {
    if (!has_vm_disk(machine)) {
      snapshot.pristine = true;
      note = "Snapshot '" + snapshot.name + "': the job's disk is still untouched";
      return 0;
    }
    note = "Snapshot '" + snapshot.name + "': disk only (the VM is not running)";
    return offline_disk_snapshots(machine, qemu::SNAPSHOT_ACTION::CREATE, snapshot.uuid, note);
  }
  std::string why;
  // Memory is tried first; if QEMU refuses, the snapshot falls back to disk only and the note
  // carries the reason.
  if (memory_snapshot(machine, true, snapshot.uuid, why) == 0) {
    snapshot.memory = true;
    note = "Snapshot '" + snapshot.name + "': memory and disk";
    return 0;
  }
  note = "Snapshot '" + snapshot.name + "': disk only (QEMU cannot save the memory: " + why + ")";
  return live_disk_snapshots(machine, true, snapshot.uuid, note);
}

int qemu_snapshot_restore(MACHINE& machine, const SNAPSHOT& snapshot, std::string& note) {
  discard_qemu_state(machine);
  if (snapshot.pristine) {
    for (const auto& a : machine.attachments) {
      // With the VM's files gone, prepare_disks makes them afresh from the attached images at the
      // next start.
      if (snapshot_capable_disk(a)) unlink(vm_disk(machine, a).c_str());
    }
    note = "Snapshot '" + snapshot.name + "' restored: the job's own disk again";
    return 0;
  }
  if (snapshot.memory) {
    // Nothing is applied to the disks now: loading the snapshot at start brings back disk and
    // memory together, so they match.
    machine.load_snapshot = snapshot.uuid;
    note = "Snapshot '" + snapshot.name + "' restored: memory and disk, loaded at the next start";
    return 0;
  }
  note = "Snapshot '" + snapshot.name + "' restored: disk only, the guest boots again";
  return offline_disk_snapshots(machine, qemu::SNAPSHOT_ACTION::APPLY, snapshot.uuid, note);
}

int qemu_snapshot_remove(const MACHINE& machine, const SNAPSHOT& snapshot, std::string& note) {
  if (snapshot.pristine) return 0;
  if (!qemu_alive(machine)) {
    // With QEMU gone, memory and disk-only snapshots are removed alike, as both are internal
    // snapshots of the images. While it runs, removal has to go through its monitor, by the same
    // route that took the snapshot.
    return offline_disk_snapshots(machine, qemu::SNAPSHOT_ACTION::DELETE, snapshot.uuid, note);
  }
  if (snapshot.memory) return memory_snapshot(machine, false, snapshot.uuid, note);
  return live_disk_snapshots(machine, false, snapshot.uuid, note);
}

}  // namespace vbsim
