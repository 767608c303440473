/*
 * Starts a QEMU process or adopts one that already runs, then watches, kills and CPU-caps it. A
 * process is identified by its pid together with its start time, since a pid alone may be reused;
 * that pair is also what the record file holds and what a search through the monitor socket
 * yields. child_ decides how an exit is noticed: by waitpid for a process started here, by polling
 * the identity for an adopted one. The CPU group is to be released after the exit has been waited
 * for.
 */
#include "qemu/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "qemu/monitor.h"
#include "qemu/qmp_client.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/process_table.h"
#include "support/spawn.h"

namespace qemu {

namespace {

// Seconds between two looks at a process that is not ours to reap.
const double kExitPoll = 0.05;

// Writes a cgroup control file in place (cgroupfs takes no rename).
bool write_control(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

bool host_has_cpu_controller() {
  char text[512] = {0};
  int fd = open("/sys/fs/cgroup/cgroup.controllers", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  // The padding makes the search match whole words: "cpuset io" has no " cpu " in it, while a
  // "cpu" at either end of the list is still found.
  std::string controllers = " " + std::string(text, static_cast<size_t>(n)) + " ";
  for (char& c : controllers) {
    if (c == '\n') c = ' ';
  }
  return controllers.find(" cpu ") != std::string::npos;
}

}  // namespace

int QEMU_PROCESS::start(std::vector<std::string> args, const QEMU_START& how) {
  std::vector<char*> argv = spawn_argv(args);
  SPAWN_REQUEST request;
  request.program = argv[0];
  request.argv = argv.data();
  request.dir = how.folder.c_str();
  request.streams[0] = {-1, "/dev/null", O_RDONLY};
  request.streams[1] = {-1, how.log.c_str(), O_WRONLY | O_CREAT | (how.keep_log ? O_APPEND : O_TRUNC)};
  request.streams[2] = {1, nullptr, 0};
  request.clean_signals = true;
  request.close_others = true;
  request.die_with_parent = how.dies_with_parent;
  if (how.own_session) request.grouping = SPAWN_REQUEST::OWN_SESSION;
  // The old identity is dropped before the spawn, so after a failed start the object refers to no
  // process.
  forget();
  pid_t pid = 0;
  if (int r = spawn_process(request, pid)) return r;
  // A child that has already ended is a zombie with no start time: taken
  // for gone, and reaped by the next wait.
  id_ = {pid, process_start_ticks(pid)};
  child_ = true;
  return 0;
}

// child_ stays false, so waitpid is never tried on this process and its exit status remains
// unknown.
void QEMU_PROCESS::adopt(const PROCESS_ID& who) {
  forget();
  id_ = who;
}

// cpu_group_ is kept on purpose of release_cpu_cap, which still needs the name to remove the
// folder.
void QEMU_PROCESS::forget() {
  id_ = PROCESS_ID();
  child_ = false;
  exit_known_ = false;
  exit_status_ = 0;
}

bool QEMU_PROCESS::running() const { return is_same_process(id_.pid, id_.start); }

bool QEMU_PROCESS::stopped() const { return running() && process_stopped(id_.pid); }

bool QEMU_PROCESS::wait_for_exit(double seconds) {
  const double deadline = monotonic_clock() + seconds;
  for (;;) {
    if (child_) {
      int status = 0;
      const pid_t r = waitpid(id_.pid, &status, WNOHANG);
      if (r == id_.pid) {
        exit_status_ = status;
        exit_known_ = true;
      }
      // Reaped (now, or by someone else's wait): nothing more to reap.
      if (r == id_.pid || (r < 0 && errno == ECHILD)) child_ = false;
    }
    // A child counts as ended only once it is reaped; an adopted process, once its identity is
    // gone. The test comes before the deadline check, so a wait of 0 seconds still looks once.
    if (!child_ && !running()) return true;
    if (monotonic_clock() >= deadline) return false;
    sleep_seconds(kExitPoll);
  }
}

bool QEMU_PROCESS::kill_and_wait(double seconds) {
  // The identity is checked first, so a pid that now belongs to a different process is not
  // signalled.
  if (running()) kill(id_.pid, SIGKILL);
  return wait_for_exit(seconds);
}

std::string QEMU_PROCESS::cap_cpu(long percent, const std::string& group_prefix) {
  if (!host_has_cpu_controller()) return "no cgroup v2 cpu controller on this host";
  const std::string group = group_prefix + std::to_string(static_cast<long>(id_.pid));
  if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + group;
  // Noted as soon as the folder exists, so release_cpu_cap can remove it even if a later step
  // fails.
  cpu_group_ = group;
  // cpu.max holds a quota and a period in microseconds: 25 percent gives "25000 100000", 25 ms of
  // CPU time in each 100 ms. It is written before the process joins, so the process is not in the
  // group without its limit.
  std::string quota = percent >= 100 ? "max 100000" : std::to_string(percent * 1000) + " 100000";
  if (!write_control(group + "/cpu.max", quota)) return "cpu.max cannot be written";
  if (!write_control(group + "/cgroup.procs", std::to_string(static_cast<long>(id_.pid)))) {
    return "the QEMU process cannot join " + group;
  }
  return "";
}

void QEMU_PROCESS::release_cpu_cap() {
  if (cpu_group_.empty()) return;
  // The kernel refuses to remove a group that still has a process in it, and the name is forgotten
  // either way, so call this after the process has ended.
  rmdir(cpu_group_.c_str());
  cpu_group_.clear();
}

std::vector<std::string> qemu_messages(const std::string& log_path, unsigned max_bytes) {
  std::string text;
  (void)read_file_to_string(log_path.c_str(), text, max_bytes, true);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

int write_process_record(const std::string& path, const PROCESS_ID& who) {
  return replace_file(path.c_str(),
                      std::to_string(static_cast<long>(who.pid)) + " " + std::to_string(who.start) + "\n",
                      false);
}

int read_process_record(const std::string& path, PROCESS_ID& who) {
  std::string text;
  (void)read_file_to_string(path.c_str(), text, 256);
  int pid = 0;
  unsigned long long start = 0;
  // A pid of 0 or below is rejected because kill would take it for a process group.
  if (sscanf(text.c_str(), "%d %llu", &pid, &start) != 2 || pid <= 0) return ERR_NOT_FOUND;
  who.pid = pid;
  // A start of 0 with a result of 0 means that a process was recorded but no longer runs, as
  // distinct from ERR_NOT_FOUND for no usable record.
  who.start = is_same_process(pid, start) ? start : 0;
  return 0;
}

int find_process_on_monitor(const std::string& socket, const std::string& machine_name, double timeout,
                            PROCESS_ID& who) {
  if (!file_exists(socket.c_str())) return ERR_NOT_FOUND;
  QMP_CLIENT peer;
  if (qmp::open(peer, socket, timeout) != 0) return ERR_NOT_FOUND;
  struct ucred credentials = {};
  socklen_t size = sizeof credentials;
  std::string name;
  // The kernel supplies the peer's pid and uid, so they do not rest on what the peer says. The
  // name check then rules out another machine's QEMU listening on this path.
  if (getsockopt(peer.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != getuid() || qmp::query_name(peer, name, timeout) != 0 || name != machine_name) {
    return ERR_NOT_FOUND;
  }
  const unsigned long long start = process_start_ticks(credentials.pid);
  // No start time means the process ended in the meantime; who is written only on success.
  if (start == 0) return ERR_NOT_FOUND;
  who = {credentials.pid, start};
  return 0;
}

}  // namespace qemu
