// A VM of the VBoxManage stand-in for the lifecycle, snapshot, throttle and
// log suites: registered in the session's slot directory with a disk whose
// guest runs a given scenario (see testbed/README.md), and a controller
// pointed at it. Test code, main thread only.
#pragma once

#include <functional>
#include <string>

#include "tests/vm/vm_test_helpers.h"
#include "vm/vbox_vm.h"

namespace vm_test {

// The VM's name; its folder is <slot>/zemlo_job.
extern const char kStandinVm[];

// Registers kStandinVm in the stand-in: a SATA disk "vm_image.vdi" in the
// slot holding "#guest-scenario" and `scenario`, booted from; NAT on nic1;
// the shared folder "shared"; the bandwidth group kStandinVm + "_net".
// Returns false (with the failing output in `error`) when a command fails.
bool create_standin_vm(const StandinSession& session, const std::string& scenario, std::string& error);

// Names, files and version of `vm` for kStandinVm (the version read from the
// stand-in). The controller uses the real command runner.
void point_controller_at_standin(vboxmanage::VBOX_VM& vm);

// Polls refresh_state every 0.1 s until `done` holds or `seconds` pass;
// true when it held.
bool wait_for(vboxmanage::VBOX_VM& vm, double seconds, const std::function<bool()>& done);

}  // namespace vm_test
