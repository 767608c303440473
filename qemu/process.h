// A QEMU process, from its start to its end: the one launch path its users
// share (the controller, the test bed's VM process, the guest-image suite),
// who the process is (its id and start time, and their record in a file),
// waiting for its end (reaped when it is ours), killing it, its own
// messages, and the cgroup of its CPU cap.
//
// QEMU runs in its VM's folder, where the relative paths of its command line
// (monitor sockets, console file) are; standard input is /dev/null and its
// own messages (standard output and error) go to a log file in that folder;
// no signal is blocked or ignored in it and nothing else of ours stays open
// in it.
//
// Every signal is sent only while the id still names the process that
// started at the recorded time: an id is reused once its process has ended,
// and a QEMU of an earlier run may be long gone.
//
// Threads: one object, one thread: the one that watches QEMU (a QEMU that
// dies with its parent dies with that thread).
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

// Who a QEMU process is: its id and its start time (process_start_ticks).
// A start of 0 is a process never identified: it is taken for gone and
// never signalled.
struct PROCESS_ID {
  pid_t pid = 0;
  unsigned long long start = 0;
};

// Seconds a killed QEMU has to be gone: the kernel frees its memory first,
// which for a large guest takes a moment.
constexpr double kKillWait = 30;

class QEMU_PROCESS {
 public:
  // Starts `args` (qemu_arguments) as `how` says; the process is this
  // object's child, reaped by wait_for_exit. Results: spawn_process's
  // (ERR_FORK, ERR_EXEC, errno set).
  [[nodiscard]] int start(std::vector<std::string> args, const QEMU_START& how);
  // A QEMU this object did not start (an earlier run's, found by its record
  // or its monitor): watched, never reaped, its exit status unknown.
  void adopt(const PROCESS_ID& who);
  // No process any more (its id cleared; nothing is signalled).
  void forget();

  const PROCESS_ID& id() const { return id_; }
  // True while the id names the process that started at its start time.
  bool running() const;
  // True while it runs nothing, stopped by a signal or a tracer.
  bool stopped() const;
  // Waits up to `seconds` (0: a look) for its end; true once it has ended.
  // A child is reaped and its wait status kept.
  bool wait_for_exit(double seconds);
  // SIGKILL, then up to `seconds` for its end; true once it has ended.
  bool kill_and_wait(double seconds);
  // The wait status of a child that has ended (waitpid's); known only then.
  bool exit_known() const { return exit_known_; }
  int exit_status() const { return exit_status_; }

  // Puts the process in a cgroup v2 group of its own, `group_prefix` and its
  // id (under /sys/fs/cgroup), whose cpu.max lets it use `percent` of one
  // CPU. "" when done, else why not, for the log: hosts without the cgroup
  // v2 cpu controller, or where the group cannot be made, do not enforce it.
  std::string cap_cpu(long percent, const std::string& group_prefix);
  // The group as cap_cpu named it; "" before any cap.
  const std::string& cpu_group() const { return cpu_group_; }
  // Removes the group once the process has ended.
  void release_cpu_cap();

 private:
  PROCESS_ID id_;
  bool child_ = false;
  bool exit_known_ = false;
  int exit_status_ = 0;
  std::string cpu_group_;
};

// QEMU's own messages (the log QEMU_START named): its lines that are not
// empty, of the file's last `max_bytes` (why QEMU ended is at its end);
// none when there is no log.
std::vector<std::string> qemu_messages(const std::string& log_path, unsigned max_bytes);

// The record of a process in `path`: "<pid> <start ticks>", replaced whole.
// 0, ERR_FOPEN or ERR_FWRITE.
[[nodiscard]] int write_process_record(const std::string& path, const PROCESS_ID& who);
// The record's process: ERR_NOT_FOUND when there is no record or it does not
// parse. `who.start` is the recorded start only while that id still names
// the recorded process; 0 once the process has ended.
[[nodiscard]] int read_process_record(const std::string& path, PROCESS_ID& who);

// The QEMU answering on the monitor socket `socket`, when it names itself
// `machine_name` (query-name) and the process at the socket's other end (the
// kernel's word, SO_PEERCRED, not the peer's) is of this account; its start
// time is read now. ERR_NOT_FOUND otherwise, within `timeout` seconds.
[[nodiscard]] int find_process_on_monitor(const std::string& socket, const std::string& machine_name,
                                          double timeout, PROCESS_ID& who);

}  // namespace qemu
