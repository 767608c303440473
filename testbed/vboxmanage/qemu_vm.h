// The QEMU kind of VM: a VM whose boot medium is a real disk image runs as a
// PC under qemu-system-x86_64 instead of the scripted guest.
//
// The VM process (this program with --standin-vm-process) starts QEMU as its
// child and watches it: QEMU's pid is the VM's "Process ID:" in VBox.log, the
// VM process relays the guest's first serial port into VBox.log as guest log
// lines, stores the state changes QEMU reports over its machine protocol, and
// takes the same signals as the scripted VM process (SIGTERM power off,
// SIGUSR1 save) plus SIGUSR2: continue a VM saved as its stopped process.
// QEMU dies with the VM process (parent-death signal), and the VM process
// ends QEMU when the machine file disappears.
//
// Everything QEMU needs lives in <VM folder>/QEMU/: the qcow2 image of each
// hard disk, an overlay over the job's image or its copy as the product's
// QEMU controller makes them (qemu/disk_images.h; the job's image is never
// written), the two monitor sockets
// (qmp-events.sock for the VM process, qmp.sock for the commands), the
// serial output and QEMU's own messages (qemu.log). A saved state is a
// snapshot of the disks with the guest's memory (QEMU_SAVED_STATE), as the
// product's controller saves a guest, loaded by the next start.
//
// Commands reach a running QEMU through qemu_monitor(); they hold the state
// lock while they do, which serialises them. The QEMU side of all this (its
// machine protocol, command line, disk copies, snapshots, accelerator probe,
// serial relay, CPU cap) is the product's qemu/ folder; the VM process
// (qemu_vm.cpp) and the mapping of the stand-in's machines onto it
// (qemu_machine.cpp) are what is the stand-in's own.
//
// Functions here return 0 or an error-table code; texts for VBox.log or
// error blocks come back in `note`.
#pragma once

#include <string>

#include "qemu/command_line.h"
#include "qemu/qmp_client.h"
#include "testbed/vboxmanage/faults.h"
#include "testbed/vboxmanage/model.h"

namespace vbsim {

// The internal snapshot (savevm) a `savestate` puts the guest in.
const char QEMU_SAVED_STATE[] = "saved-state";

// True when the first medium in boot order that is a scenario or a disk
// image is a disk image.
bool boots_disk_image(const MACHINE& machine);
std::string qemu_folder(const MACHINE& machine);
// What QEMU is told about the machine (its command line), run by `program`
// under `accelerator`.
qemu::QEMU_MACHINE qemu_description(const MACHINE& machine, const std::string& program,
                                    const std::string& accelerator);
// Makes the qcow2 image of each hard disk that has none yet.
int prepare_disks(const MACHINE& machine, std::string& note);

// The VM process for a QEMU VM (see above). Returns its exit status.
int run_qemu_vm(const std::string& home, MACHINE& machine, const FAULTS& faults, int report_fd);

// One call of qemu/monitor.h without arguments (qemu::qmp::stop, ...) on
// the running QEMU's command monitor; `error` says why it failed.
int qemu_monitor(const MACHINE& machine, int (*command)(qemu::QMP_CLIENT&, double), std::string& error);
// Ends the VM process and QEMU with SIGKILL and waits (up to `timeout`
// seconds) until both are gone; false when one is still there.
bool kill_qemu_vm(const MACHINE& machine, double timeout);
// The saved state is dropped: its snapshot deleted, a saved process ended.
void discard_qemu_state(MACHINE& machine);

// Snapshots of a QEMU VM. take: of a VM with a live QEMU, memory and disk
// when QEMU allows it, else the disk alone; of a stopped one, the disk copy
// (or nothing yet: pristine). restore: brings the disk (and for a memory
// snapshot, the whole guest at the next start) back; the caller decides the
// state. remove: frees it in the disk copies.
int qemu_snapshot_take(const MACHINE& machine, SNAPSHOT& snapshot, std::string& note);
int qemu_snapshot_restore(MACHINE& machine, const SNAPSHOT& snapshot, std::string& note);
int qemu_snapshot_remove(const MACHINE& machine, const SNAPSHOT& snapshot, std::string& note);

}  // namespace vbsim
