// The watch that ends a QEMU whose job has been abandoned. QEMU runs in a
// session of its own so that it outlives a guestkeeper that is killed; when
// the client then gives the job up and deletes its slot folder, no
// guestkeeper comes back to end that QEMU. A small watch process (the
// guestkeeper program in its hidden mode SLOT_WATCH_OPTION, handled before
// anything touches a slot) looks at the VM folder every few seconds and
// kills QEMU once the folder is gone, then ends; it also ends as soon as QEMU
// has (woken by QEMU's pidfd), so that it never outlives its job.
// QEMU is named by its pid and start time, so nothing else is ever
// signalled.
#pragma once

#include <string>

namespace qemu {

const char SLOT_WATCH_OPTION[] = "--qemu-slot-watch";
// Seconds between two looks at the folder: QEMU ends within this much (and
// well within a minute) of the folder's removal.
const double SLOT_WATCH_PERIOD = 5;

// argv[1] is SLOT_WATCH_OPTION: runs the watch (argv[2] the VM folder,
// argv[3] QEMU's pid, argv[4] its start ticks) and returns its exit status;
// -1 when argv asks for something else.
int run_slot_watch(int argc, const char* const* argv);

// Starts the watch for QEMU `pid` (started at `start_ticks`) in `vm_folder`,
// as `program` (this program's path), in a session of its own, working in
// "/" so that it keeps no slot folder busy. 0 or the spawn's code.
[[nodiscard]] int start_slot_watch(const std::string& program, const std::string& vm_folder, int pid,
                                   unsigned long long start_ticks);

}  // namespace qemu
