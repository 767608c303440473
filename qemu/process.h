// Starting qemu-system-x86_64: the one request its users share (the
// controller, the test bed's VM process, the guest-image suite). QEMU runs in its VM's
// folder, where the relative paths of its command line (monitor sockets,
// console file) are; standard input is /dev/null and its own messages
// (standard output and error) go to a log file in that folder; no signal is
// blocked or ignored in it and nothing else of ours stays open in it.
// Results: spawn_process's (ERR_FORK, ERR_EXEC, errno set).
//
// Threads: the thread that watches QEMU (a QEMU that dies with its parent
// dies with that thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qemu {

struct QEMU_START {
  std::string folder;  // the VM's folder
  std::string log = "qemu.log";  // in `folder`
  bool keep_log = false;  // appended to, instead of emptied first
  // QEMU killed when its starter ends, so that a VM watched by a process of
  // its own (a test bed's VM process, a test) is never left behind.
  bool dies_with_parent = false;
  // A session of its own, so that QEMU outlives a starter that is killed (as
  // a VirtualBox VM outlives its client) and no signal meant for the
  // starter's process group or terminal reaches it: the controller's.
  bool own_session = false;
};

// Starts `args` (qemu_arguments) as `how` says; `pid` gets QEMU's id.
[[nodiscard]] int start_qemu(std::vector<std::string> args, const QEMU_START& how, pid_t& pid);

}  // namespace qemu
