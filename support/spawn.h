// Starting a program: the one place where this system and its test bed
// create a child process that runs another program.
//
// posix_spawn rather than fork: the child shares this process's memory until
// the exec instead of copying its page tables (so the cost of a start does not
// grow with the memory this process holds), it does nothing between the fork
// and the exec that another thread's held lock could block, and a failed
// chdir, open or exec is reported to the caller instead of as the exit of a
// child. No shell is involved: the arguments reach the program as they are.
// The one exception is a child that must die with its parent, which only the
// child itself can ask for: spawn_process starts it by fork and exec, with
// the same request honoured and its failures reported the same way.
//
// Threads: any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One of the child's standard descriptors. With neither field set it is
// this process's own, inherited.
struct SPAWN_STREAM {
  int fd = -1;  // a copy of this descriptor of ours
  const char* path = nullptr;  // or this file, opened with `flags` (created 0664)
  int flags = 0;
};

struct SPAWN_REQUEST {
  // A path, or with search_path a name looked up in PATH.
  const char* program = nullptr;
  // argv[0] first, ending with a null pointer.
  char* const* argv = nullptr;
  bool search_path = false;
  // The child's working directory, entered before the streams are opened (a
  // relative stream path is inside it); null keeps this process's.
  const char* dir = nullptr;
  // OWN_GROUP: a process group of its own, so that one signal reaches the
  // child and everything it starts. OWN_SESSION: a session of its own,
  // detached from this process's terminal and group for good.
  enum GROUPING { SAME_GROUP, OWN_GROUP, OWN_SESSION } grouping = SAME_GROUP;
  // No signal blocked and SIGPIPE at its default in the child, whatever this
  // process blocks or ignores.
  bool clean_signals = false;
  // Standard input, output and error.
  SPAWN_STREAM streams[3];
  // A descriptor of ours handed on as the child's descriptor 3; -1 for none.
  int pass_fd = -1;
  // Nothing else of ours stays open in the child past the standard three
  // (and descriptor 3 with pass_fd): lock files, shared memory, sockets.
  bool close_others = false;
  // The child is killed (SIGKILL) when the thread that started it ends, even
  // when that thread's process is killed, so that what it watches (a VM's
  // QEMU) cannot outlive its watcher. The signal follows the starting thread,
  // not its process: start such a child from the thread that outlives it.
  bool die_with_parent = false;
};

// The argv of SPAWN_REQUEST for `args`: pointers into them, ending with a
// null pointer; valid while `args` is neither changed nor destroyed.
std::vector<char*> spawn_argv(std::vector<std::string>& args);

// Starts the request's program. 0 with `pid` set to the child's id; ERR_FORK
// when the system lacks the resources (EAGAIN, ENOMEM), ERR_EXEC for any other
// failure (no such program or directory, a stream that cannot be opened),
// with errno set to the cause either way.
[[nodiscard]] int spawn_process(const SPAWN_REQUEST& request, pid_t& pid);
