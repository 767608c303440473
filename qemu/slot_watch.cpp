#include "qemu/slot_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/base.h"
#include "support/process_table.h"
#include "support/spawn.h"

namespace qemu {

int run_slot_watch(int argc, const char* const* argv) {
  if (argc < 2 || strcmp(argv[1], SLOT_WATCH_OPTION) != 0) return -1;
  if (argc != 5) return 2;
  const std::string folder = argv[2];
  const int pid = atoi(argv[3]);
  const unsigned long long start = strtoull(argv[4], nullptr, 10);
  // QEMU's end wakes the watch at once, so that it ends with its QEMU
  // rather than up to a period later. A kernel without pidfd_open (before
  // 5.3) leaves the plain wait.
  const int qemu_end = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  while (is_same_process(pid, start)) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
      // Checked again just before the signal: the pid must still be QEMU's.
      if (is_same_process(pid, start)) kill(pid, SIGKILL);
      break;
    }
    if (qemu_end < 0) {
      sleep_seconds(SLOT_WATCH_PERIOD);
      continue;
    }
    pollfd ended = {qemu_end, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(SLOT_WATCH_PERIOD * 1000)) > 0) break;
  }
  if (qemu_end >= 0) close(qemu_end);
  return 0;
}

int start_slot_watch(const std::string& program, const std::string& vm_folder, int pid,
                     unsigned long long start_ticks) {
  std::vector<std::string> args = {program, SLOT_WATCH_OPTION, vm_folder, std::to_string(pid),
                                   std::to_string(start_ticks)};
  std::vector<char*> argv = spawn_argv(args);
  SPAWN_REQUEST request;
  request.program = argv[0];
  request.argv = argv.data();
  request.dir = "/";
  request.grouping = SPAWN_REQUEST::OWN_SESSION;
  request.clean_signals = true;
  request.close_others = true;
  for (SPAWN_STREAM& stream : request.streams) {
    stream.path = "/dev/null";
    stream.flags = O_RDWR;
  }
  pid_t watch = 0;
  return spawn_process(request, watch);
}

}  // namespace qemu
