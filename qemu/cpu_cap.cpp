/*
 * Limits a process by creating a cgroup, setting its quota and then moving the process in, and
 * reports the first step that fails as text.
 */
#include "qemu/cpu_cap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qemu {

namespace {

// Writes a cgroup control file in place (cgroupfs takes no rename).
bool write_control(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // One write call carries the whole value, because the kernel parses each write by itself.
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
  // Spaces at both ends, and in place of the newline, let " cpu " match anywhere without matching
  // "cpuset".
  std::string controllers = " " + std::string(text, static_cast<size_t>(n)) + " ";
  for (char& c : controllers) {
    if (c == '\n') c = ' ';
  }
  return controllers.find(" cpu ") != std::string::npos;
}

}  // namespace

std::string apply_cpu_cap(long qemu_pid, long cap, const std::string& group) {
  if (!host_has_cpu_controller()) return "no cgroup v2 cpu controller on this host";
  if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + group;
  // Microseconds of CPU time per 100000: cap 50 gives "50000 100000". From 100 up there is no
  // limit.
  std::string quota = cap >= 100 ? "max 100000" : std::to_string(cap * 1000) + " 100000";
  // The quota is set before the process joins, so it never runs uncapped in the group.
  if (!write_control(group + "/cpu.max", quota)) return "cpu.max cannot be written";
  if (!write_control(group + "/cgroup.procs", std::to_string(qemu_pid))) {
    return "the QEMU process cannot join " + group;
  }
  return "";
}

// The kernel refuses to remove a group that still holds processes.
void release_cpu_group(const std::string& group) { rmdir(group.c_str()); }

}  // namespace qemu
