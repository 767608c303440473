// `guestkeeper --status [--json] [SLOT]`: the state of the job in SLOT (the
// current folder by default) for a maintainer, read without disturbing it.
//
// It takes no lock (the slot's lock file is asked who holds it, with
// F_GETLK), writes nothing in the slot, and asks the hypervisor only what
// the controller's read_status_view asks (VBoxManage showvminfo and snapshot
// list; under QEMU nothing: the VM folder's records). What the job itself
// knows comes from its records: the run record (driver/run_record.h), the
// checkpoint, the client's end files and the decided end. It works for a
// running, suspended, killed or ended job. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "driver/hypervisor_choice.h"

class VBOX_BASE;

// The controller for a hypervisor: the one guestkeeper would run the job with.
using MAKE_CONTROLLER = std::function<std::unique_ptr<VBOX_BASE>(HYPERVISOR_KIND)>;

// True when "--status" stands among the arguments (argv[0] excluded).
bool wants_job_status(int argc, const char* const* argv);
// Prints the status on standard output (one JSON object with --json).
// Returns the exit status: 0 when the slot holds a job's records, 1 when it
// holds none, 2 for a bad command line or a SLOT that cannot be entered (a
// message on standard error).
int run_job_status(int argc, const char* const* argv, const MAKE_CONTROLLER& make_controller);
