#include "qemu/disk_images.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/base.h"
#include "support/file_helpers.h"
#include "support/spawn.h"

namespace qemu {

std::string disk_image_format(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char head[512] = {0};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n >= 4 && memcmp(head, "QFI\xfb", 4) == 0) return "qcow2";
  // VDI: the signature 0xbeda107f, little-endian, after the 64-byte banner.
  if (n >= 0x44 && head[0x40] == 0x7f && head[0x41] == 0x10 && head[0x42] == 0xda && head[0x43] == 0xbe) {
    return "vdi";
  }
  if (n == 512 && head[510] == 0x55 && head[511] == 0xAA) return "raw";
  return "";
}

int run_tool(const std::vector<std::string>& argv, std::string& messages) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_PIPE;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SPAWN_REQUEST request;
  request.program = args[0];
  request.argv = args.data();
  request.search_path = true;
  request.streams[1].fd = fds[1];
  request.streams[2].fd = fds[1];
  pid_t pid = -1;
  const int spawned = spawn_process(request, pid);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return spawned;
  }
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) messages.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_EXEC;
}

std::string first_line(const std::string& messages) {
  std::string line = messages.substr(0, messages.find('\n'));
  return line.empty() ? "no message" : line;
}

int make_disk_copy(const std::string& image, const std::string& copy, std::string& note) {
  if (file_exists(copy.c_str())) return 0;
  std::string format = disk_image_format(image);
  // An image without a known header is taken as raw, as QEMU itself would.
  if (format.empty()) format = "raw";
  std::string messages;
  std::string partial = copy + ".part";
  if (int r = run_tool({"qemu-img", "convert", "-f", format, "-O", "qcow2", image, partial}, messages)) {
    note = "qemu-img cannot copy '" + image + "': " + first_line(messages);
    unlink(partial.c_str());
    return r;
  }
  if (rename(partial.c_str(), copy.c_str()) != 0) return ERR_RENAME;
  return 0;
}

int offline_disk_snapshot(SNAPSHOT_ACTION action, const std::string& name, const std::string& image,
                          std::string& note) {
  const char* flag = action == SNAPSHOT_ACTION::CREATE  ? "-c"
                     : action == SNAPSHOT_ACTION::APPLY ? "-a"
                                                        : "-d";
  std::string messages;
  if (int r = run_tool({"qemu-img", "snapshot", flag, name, image}, messages)) {
    note = first_line(messages);
    return r;
  }
  return 0;
}

}  // namespace qemu
