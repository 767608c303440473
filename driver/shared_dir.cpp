#include "driver/shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"

namespace {

// Splits a relative name into its components; false when one is "..".
bool split_components(const char* name, std::vector<std::string>& parts) {
  std::string piece;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (piece == "..") return false;
      if (!piece.empty() && piece != ".") parts.push_back(piece);
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  return !parts.empty();
}

bool name_stays_inside(const char* name, std::vector<std::string>& parts) {
  return name && name[0] != '\0' && name[0] != '/' && split_components(name, parts);
}

// Opens the directory that holds the last component, following no link on
// the way; -1 when any step is not a real directory. `leaf` gets the last
// component.
int open_parent(const std::vector<std::string>& parts, std::string& leaf) {
  int dir = open(SHARED_DIR_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  leaf = parts.back();
  return dir;
}

// The parent directory of a name that passed shared_name_is_safe.
int open_parent_of(const char* name, std::string& leaf) {
  std::vector<std::string> parts;
  if (!name_stays_inside(name, parts)) return -1;
  return open_parent(parts, leaf);
}

// Names whose entry was last found to be something other than a regular
// file. The guest may leave such an entry in place for the whole job while
// the driver looks at it every pass: it is reported once, not every second.
std::set<std::string>& names_reported_unusable() {
  static std::set<std::string> names;
  return names;
}

void report_unusable_once(const char* name) {
  if (names_reported_unusable().insert(name).second) {
    wrapper_log("ERROR: '%s' in the shared directory is not a regular file; ignored", name);
  }
}

// Removes a directory the guest left under a file's name, when it is empty.
int remove_directory_entry(int dir, const char* leaf) {
  return unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : ERR_UNLINK;
}

// False (logged) when the open file is larger than `max_len` bytes. Its size
// is taken from the descriptor, before any read: a sparse file of many
// gigabytes would otherwise hold the main loop for minutes.
bool file_within(int fd, const char* name, unsigned max_len) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size <= static_cast<off_t>(max_len)) return true;
  wrapper_log("ERROR: '%s' in the shared directory is larger than %u bytes; ignored", name, max_len);
  return false;
}

// Reads up to `max_len` bytes: the guest may go on writing while the file is
// read, so the bound holds whatever the size was at the open.
int read_at_most(int fd, unsigned max_len, std::string& text) {
  char buf[8192];
  while (text.size() < max_len) {
    size_t want = std::min(sizeof buf, max_len - text.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERR_FREAD;
    if (n == 0) break;
    try {
      text.append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return ERR_MALLOC;
    }
  }
  return 0;
}

}  // namespace

bool shared_name_is_safe(const char* name) {
  std::vector<std::string> parts;
  if (name_stays_inside(name, parts)) return true;
  wrapper_log("ERROR: refusing shared file name '%s'", name ? name : "");
  return false;
}

bool shared_entry_exists(const char* name) {
  std::string leaf;
  if (!shared_name_is_safe(name)) return false;
  int dir = open_parent_of(name, leaf);
  if (dir < 0) return false;
  struct stat st;
  bool exists = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return exists;
}

namespace {

// QEMU shares the folder with a mapped security model: the type the guest
// gave an entry is kept apart from the host's, in the attribute
// "user.virtfs.mode" or in the hidden file .virtfs_metadata/<leaf>. A link or
// a fifo the guest made is a regular file on the host, holding the link's
// target; it is none to the guest and so none to the driver either.
bool guest_made_other_than_a_file(int dir, int fd, const std::string& leaf) {
  mode_t mode = 0;
  if (fgetxattr(fd, "user.virtfs.mode", &mode, sizeof mode) == static_cast<ssize_t>(sizeof mode)) {
    return !S_ISREG(mode);
  }
  const std::string record = ".virtfs_metadata/" + leaf;
  const int meta = openat(dir, record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (meta < 0) return false;
  char text[512];
  const ssize_t n = read(meta, text, sizeof text - 1);
  close(meta);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* at = strstr(text, "virtfs.mode=");
  return at && !S_ISREG(static_cast<mode_t>(strtoul(at + strlen("virtfs.mode="), nullptr, 10)));
}

}  // namespace

int open_shared_file(const char* name) {
  std::string leaf;
  if (!shared_name_is_safe(name)) return -1;
  int dir = open_parent_of(name, leaf);
  if (dir < 0) return -1;
  // O_NONBLOCK: opening a fifo for reading would otherwise wait for a writer.
  int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    close(dir);
    // ELOOP: a symbolic link; ENXIO: a socket (or a fifo, had it no reader).
    if (errno == ELOOP || errno == ENXIO) report_unusable_once(name);
    return -1;
  }
  struct stat st;
  const bool regular =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !guest_made_other_than_a_file(dir, fd, leaf);
  close(dir);
  if (!regular) {
    report_unusable_once(name);
    close(fd);
    return -1;
  }
  names_reported_unusable().erase(name);
  return fd;
}

int read_shared_file(const char* name, std::string& text, unsigned max_len, bool tail) {
  text.clear();
  int fd = open_shared_file(name);
  if (fd < 0) return ERR_FOPEN;
  if (tail) {
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, end > static_cast<off_t>(max_len) ? end - static_cast<off_t>(max_len) : 0, SEEK_SET);
  } else if (!file_within(fd, name, max_len)) {
    close(fd);
    return ERR_FILE_TOO_BIG;
  }
  int result = read_at_most(fd, max_len, text);
  close(fd);
  if (result != 0) text.clear();
  return result;
}

int delete_shared_file(const char* name) {
  if (!shared_name_is_safe(name)) return ERR_BAD_FILENAME;
  std::string leaf;
  int dir = open_parent_of(name, leaf);
  if (dir < 0) return 0;  // no such directory on the way: nothing to delete
  int result = 0;
  if (unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
    result = errno == EISDIR ? remove_directory_entry(dir, leaf.c_str()) : ERR_UNLINK;
  }
  close(dir);
  return result;
}

int copy_into_shared(const char* from, const char* name) {
  std::string leaf;
  if (!shared_name_is_safe(name)) return ERR_BAD_FILENAME;
  int dir = open_parent_of(name, leaf);
  if (dir < 0) return ERR_FOPEN;
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out =
      in < 0 ? -1 : openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  close(dir);
  int result = (in < 0 || out < 0) ? ERR_FOPEN : 0;
  char buf[65536];
  while (result == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = ERR_FREAD;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && result == 0;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = ERR_FWRITE;
      } else {
        done += w;
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0 && result == 0) result = ERR_FWRITE;
  return result;
}
