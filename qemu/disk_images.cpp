/*
 * Prepares the qcow2 image a VM runs on, and takes or lists its internal snapshots, by running
 * qemu-img as a child process. make_vm_disk works out the image's format from its first bytes and
 * picks a converted copy or an overlay; both end in create_atomically, which lets the tool write a
 * partial file and then renames it. run_tool carries these calls and gathers what the tool prints,
 * which supplies the error notes and the JSON of the snapshot list. The only state between calls
 * is the files on disk.
 */
#include "qemu/disk_images.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qemu/qmp_client.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/formatters.h"
#include "support/spawn.h"

namespace qemu {

// A file that cannot be opened or read gives "" just as an unknown one does: a failed read leaves
// n at -1, which passes none of the length tests. The boot sector is tested last, since an image
// with a qcow2 or VDI signature may also hold 55 AA at offset 510 and must not be taken for raw.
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

namespace {

// Reads the tool's output until it closes it or the deadline passes; false
// on the deadline.
bool read_until_closed(int fd, std::string& messages, double deadline) {
  char buf[4096];
  for (;;) {
    const double left = deadline - monotonic_clock();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left the product truncates to 0, and a poll of 0 ms would
    // spin until the deadline.
    const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Output past the limit is still read and then dropped, so that a talkative tool does not
    // block on a full pipe. With 65000 bytes held, room is 536 of a 4096-byte read.
    const size_t room = TOOL_MESSAGES_LIMIT - std::min(messages.size(), TOOL_MESSAGES_LIMIT);
    messages.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// The exit status, waiting up to the deadline; false when it is still running.
bool wait_until(pid_t pid, int& status, double deadline) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (monotonic_clock() >= deadline) return false;
    sleep_seconds(0.01);
  }
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, std::string& messages, double time_limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_PIPE;
  std::vector<std::string> words = argv;
  std::vector<char*> args = spawn_argv(words);
  SPAWN_REQUEST request;
  request.program = args[0];
  request.argv = args.data();
  request.search_path = true;
  request.grouping = SPAWN_REQUEST::OWN_GROUP;
  request.clean_signals = true;
  request.close_others = true;
  request.streams[1].fd = fds[1];
  request.streams[2].fd = fds[1];
  pid_t pid = -1;
  const int spawned = spawn_process(request, pid);
  // The parent's own write end must be closed, or the read below would never see the end of the
  // output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return spawned;
  }
  const double deadline = monotonic_clock() + time_limit;
  // A child of the tool may hold the pipe open after the tool has ended, so
  // the wait for its exit has the same deadline as the read.
  const bool closed = read_until_closed(fds[0], messages, deadline);
  close(fds[0]);
  int status = 0;
  if (closed && wait_until(pid, status, deadline)) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_EXEC;
  }
  // The child leads a group of its own (OWN_GROUP), so the negative pid reaches the processes it
  // started as well. It has not been reaped yet, so its pid cannot have passed to another process.
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ERR_TIMEOUT;
}

std::string first_line(const std::string& messages) {
  std::string line = messages.substr(0, messages.find('\n'));
  return line.empty() ? "no message" : line;
}

namespace {

// The resolved folder of a path and its last component.
bool split_resolved(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Only the folder has to exist, so this works for an overlay that is not made yet. "disk.img"
  // resolves ".", "/disk.img" resolves "/", and a path ending in a slash fails for want of a name.
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return false;
  folder = real;
  free(real);
  return !name.empty();
}

// The output name is appended last, so argv_head must be a command that takes it as its final
// operand. An existing target counts as done without a look at its contents.
int create_atomically(const std::vector<std::string>& argv_head, const std::string& target, const char* what,
                      const std::string& image, std::string& note) {
  if (file_exists(target.c_str())) return 0;
  // The partial file lies in the target's folder: the rename stays within one file system, and a
  // relative backing name recorded in it still holds afterwards.
  const std::string partial = target + ".part";
  std::vector<std::string> argv = argv_head;
  argv.push_back(partial);
  std::string messages;
  if (int r = run_tool(argv, messages, COPY_TIME_LIMIT)) {
    note = std::string("qemu-img cannot ") + what + " '" + image + "': " + first_line(messages);
    unlink(partial.c_str());
    return r;
  }
  if (rename(partial.c_str(), target.c_str()) != 0) return ERR_RENAME;
  return 0;
}

// An image without a known header is taken as raw, as QEMU itself would.
std::string format_for_qemu(const std::string& image) {
  const std::string format = disk_image_format(image);
  return format.empty() ? "raw" : format;
}

}  // namespace

int make_disk_copy(const std::string& image, const std::string& copy, std::string& note) {
  return create_atomically({"qemu-img", "convert", "-f", format_for_qemu(image), "-O", "qcow2", image}, copy,
                           "copy", image, note);
}

std::string backing_file_name(const std::string& image, const std::string& overlay) {
  std::string image_folder, image_name, overlay_folder, overlay_name;
  if (!split_resolved(image, image_folder, image_name) ||
      !split_resolved(overlay, overlay_folder, overlay_name)) {
    return "";
  }
  // Both resolved, so absolute: their first pieces are the same empty one.
  const std::vector<std::string> from = split_string(overlay_folder, '/'),
                                 to = split_string(image_folder, '/');
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
  // For an image in /vm/images and an overlay in /vm/run, the pieces "" and "vm" are common, "run"
  // becomes "../" and "images" is appended: "../images/a.img". With both in one folder nothing is
  // left to climb, which gives "./a.img".
  std::string name = common == from.size() ? "./" : "";
  for (size_t i = common; i < from.size(); i++) name += "../";
  for (size_t i = common; i < to.size(); i++) name += to[i] + "/";
  return name + image_name;
}

int make_disk_overlay(const std::string& image, const std::string& format, const std::string& overlay,
                      std::string& note) {
  const std::string backing = backing_file_name(image, overlay);
  if (backing.empty()) {
    note = "the folder of '" + image + "' or of '" + overlay + "' cannot be resolved";
    return ERR_NOT_FOUND;
  }
  // No size is given, so qemu-img takes the overlay's size from the backing file.
  return create_atomically({"qemu-img", "create", "-q", "-f", "qcow2", "-b", backing, "-F", format}, overlay,
                           "lay an overlay over", image, note);
}

bool disk_needs_copy(const std::string& format, bool memory_save_possible) {
  return format == "vdi" && memory_save_possible;
}

// The choice matters only when the disk is first made: a disk that exists is kept, even if
// memory_save_possible has changed since.
int make_vm_disk(const std::string& image, const std::string& disk, bool memory_save_possible,
                 std::string& note) {
  const std::string format = format_for_qemu(image);
  if (disk_needs_copy(format, memory_save_possible)) return make_disk_copy(image, disk, note);
  return make_disk_overlay(image, format, disk, note);
}

int offline_disk_snapshot(SNAPSHOT_ACTION action, const std::string& name, const std::string& image,
                          std::string& note) {
  const char* flag = action == SNAPSHOT_ACTION::CREATE  ? "-c"
                     : action == SNAPSHOT_ACTION::APPLY ? "-a"
                                                        : "-d";
  std::string messages;
  if (int r = run_tool({"qemu-img", "snapshot", flag, name, image}, messages, SNAPSHOT_TIME_LIMIT)) {
    note = first_line(messages);
    return r;
  }
  return 0;
}

int offline_disk_snapshot_names(const std::string& image, std::vector<std::string>& names,
                                std::string& note) {
  names.clear();
  std::string messages;
  if (int r = run_tool({"qemu-img", "info", "--output=json", image}, messages, SNAPSHOT_TIME_LIMIT)) {
    note = first_line(messages);
    return r;
  }
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
  // is_object test below.
  const JSON info = JSON::parse(messages, nullptr, false);
  if (!info.is_object()) {
    note = first_line(messages);
    return ERR_BAD_FORMAT;
  }
  names = image_snapshot_names(info);
  return 0;
}

std::vector<std::string> image_snapshot_names(const JSON& image) {
  std::vector<std::string> names;
  // An object without the member gives an empty array and anything else gives null, so both end in
  // an empty list.
  const JSON snapshots = image.is_object() ? image.value("snapshots", JSON::array()) : JSON();
  if (!snapshots.is_array()) return names;
  for (const JSON& snapshot : snapshots) names.push_back(string_member(snapshot, "name"));
  return names;
}

}  // namespace qemu
