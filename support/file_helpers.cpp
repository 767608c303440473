#include "support/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "support/base.h"
#include "support/process_table.h"

char zemlo_failed_file[PATH_BUFFER_SIZE];

namespace {

FILE_RETRY_ENV retry_env = {monotonic_clock, sleep_seconds};

constexpr int OPEN_RETRIES = 5;
constexpr double OPEN_MAX_WAIT = 1;
constexpr double DELETE_MAX_WAIT = 2;
constexpr double DELETE_RETRY_PERIOD = 5;
constexpr size_t COPY_BLOCK = 65536;

// A random wait of 0 to max_wait seconds from the process's rand() sequence
// (the driver seeds it), so that retries of several processes spread out.
void random_wait(double max_wait) {
  double wait = static_cast<double>(rand()) / RAND_MAX * max_wait;
  retry_env.sleep(wait);
}

bool lstat_mode(const char* path, mode_t& mode) {
  struct stat st;
  if (lstat(path, &st)) return false;
  mode = st.st_mode;
  return true;
}

// Gives `to` the owner, group and mode of the open source. The open stream
// is used rather than the source's name so that a source reached through a
// symbolic link lends the file's mode, not the link's (0777).
void copy_ownership(FILE* from, const char* to) {
  struct stat st;
  if (fstat(fileno(from), &st)) return;
  // Only root may give a file away; a refused chown leaves the copy ours,
  // and the mode is still worth copying.
  int ignored = chown(to, st.st_uid, st.st_gid);
  (void)ignored;
  chmod(to, st.st_mode & 07777);
}

// True when `path` is gone: removed now, or by someone else meanwhile (a
// scanner that held it may have removed it itself).
bool unlinked(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

// ERR_FREAD on a read error, ERR_FWRITE on a short write, else 0.
int copy_stream(FILE* in, FILE* out) {
  char buf[COPY_BLOCK];
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), in);
    if (n == 0) return ferror(in) ? ERR_FREAD : 0;
    if (fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
  }
}

// Repeats a failed `attempt` after random waits of 0 to 2 seconds until it
// succeeds (true) or 5 seconds have passed since the first retry (false).
bool retried_for_period(const std::function<bool()>& attempt) {
  double start = retry_env.now();
  for (;;) {
    random_wait(DELETE_MAX_WAIT);
    if (attempt()) return true;
    if (retry_env.now() >= start + DELETE_RETRY_PERIOD) return false;
  }
}

}  // namespace

FILE_RETRY_ENV set_file_retry_env(const FILE_RETRY_ENV& env) {
  FILE_RETRY_ENV previous = retry_env;
  retry_env = env;
  return previous;
}

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  mode_t mode;
  return lstat_mode(path, mode) && S_ISDIR(mode);
}

bool is_symbolic_link(const char* path) {
  mode_t mode;
  return lstat_mode(path, mode) && S_ISLNK(mode);
}

FILE* open_file(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
  FILE* f = fopen(path, mode);
  for (int retry = 0; !f && retry < OPEN_RETRIES; retry++) {
    random_wait(OPEN_MAX_WAIT);
    // Only an interruption (of the open or of the wait) is worth another
    // try; a missing folder or a denied permission will not go away.
    if (errno != EINTR) return nullptr;
    f = fopen(path, mode);
  }
  if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  return f;
}

int make_directory(const char* path) {
  if (is_directory(path)) return 0;
  mode_t old_mask = umask(0);
  int rc = mkdir(path, 0771);
  umask(old_mask);
  return rc ? ERR_MKDIR : 0;
}

int copy_file(const char* from, const char* to) {
  FILE* in = open_file(from, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = open_file(to, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  int rc = copy_stream(in, out);
  // A failed close of the copy means buffered bytes never reached the disk.
  if (fclose(out) && rc == 0) rc = ERR_FWRITE;
  copy_ownership(in, to);
  fclose(in);
  return rc;
}

int delete_file(const char* path) {
  // lstat rather than stat: a dangling symbolic link is still there to be
  // removed.
  mode_t mode;
  if (!lstat_mode(path, mode)) return 0;
  if (unlinked(path)) return 0;
  if (retried_for_period([path] { return unlinked(path); })) return 0;
  bounded_copy(zemlo_failed_file, path, sizeof(zemlo_failed_file));
  return ERR_UNLINK;
}

int file_length(const char* path, double& size) {
  struct stat st;
  if (stat(path, &st)) return ERR_NOT_FOUND;
  size = static_cast<double>(st.st_size);
  return 0;
}

int read_file_to_buffer(const char* path, char*& text, unsigned max_len, bool tail) {
  double size;
  int rc = file_length(path, size);
  if (rc) return rc;
  FILE* f = fopen(path, "rb");
  if (!f) return ERR_FOPEN;
  if (max_len && size > max_len) {
    if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
    size = max_len;
  }
  // A file too large for this address space cannot be held in memory.
  char* buf = size < static_cast<double>(SIZE_MAX) ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1))
                                                   : nullptr;
  if (!buf) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = fread(buf, 1, static_cast<size_t>(size), f);
  buf[n] = 0;
  fclose(f);
  text = buf;
  return 0;
}

int read_file_to_string(const char* path, std::string& text, unsigned max_len, bool tail) {
  text.clear();
  char* buf;
  int rc = read_file_to_buffer(path, buf, max_len, tail);
  if (rc) return rc;
  text = buf;
  free(buf);
  return 0;
}

int read_regular_file(const char* path, std::string& text, unsigned max_len) {
  text.clear();
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ERR_FOPEN;
  struct stat st;
  int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : ERR_FOPEN;
  if (rc == 0 && st.st_size > static_cast<off_t>(max_len)) rc = ERR_FILE_TOO_BIG;
  char buf[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > max_len) {
      rc = n < 0 ? ERR_FREAD : ERR_FILE_TOO_BIG;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (rc) text.clear();
  return rc;
}

int current_dir(char* buf) {
  if (getcwd(buf, PATH_BUFFER_SIZE)) return 0;
  buf[0] = 0;
  return ERR_NOT_FOUND;
}

int absolute_path(const char* relative, char* out) {
  int rc = current_dir(out);
  if (rc) return rc;
  if (relative[0]) {
    bounded_append(out, "/", PATH_BUFFER_SIZE);
    bounded_append(out, relative, PATH_BUFFER_SIZE);
  }
  return 0;
}

DIR_LISTING::DIR_LISTING(const char* path) : dir_(opendir(path)) {}

DIR_LISTING::~DIR_LISTING() {
  if (dir_) closedir(dir_);
}

bool DIR_LISTING::scan(std::string& name) {
  if (!dir_) return false;
  while (struct dirent* entry = readdir(dir_)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

FCNTL_LOCK::~FCNTL_LOCK() {
  if (fd >= 0) close(fd);
}

int FCNTL_LOCK::lock(const char* path) {
  if (fd < 0) {
    // Close-on-exec like every other descriptor, so VBoxManage and the
    // shell never hold the lock file open.
    fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
    if (fd < 0) return ERR_OPEN;
  }
  struct flock whole_file;
  memset(&whole_file, 0, sizeof(whole_file));
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  whole_file.l_start = 0;
  whole_file.l_len = 0;
  if (fcntl(fd, F_SETLK, &whole_file)) return ERR_FCNTL;
  locked = true;
  return 0;
}

int lock_holder(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock whole_file;
  memset(&whole_file, 0, sizeof(whole_file));
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  const bool asked = fcntl(fd, F_GETLK, &whole_file) == 0;
  close(fd);
  return asked && whole_file.l_type != F_UNLCK ? static_cast<int>(whole_file.l_pid) : 0;
}

int FCNTL_LOCK::unlock(const char* path) {
  if (fd >= 0) close(fd);
  fd = -1;
  (void)delete_file(path);
  locked = false;
  return 0;
}

namespace {

RENAME_ENV rename_env = {::rename, run_mv_program};

bool stat_mode(const char* path, mode_t& mode) {
  struct stat st;
  if (stat(path, &st)) return false;
  mode = st.st_mode;
  return true;
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Opens `path` as a directory only if it is one itself: a symbolic link is
// refused even when it points to a directory, so a scan below a tree never
// leaves it (also when an entry is swapped for a link during the scan).
DIR* open_dir_nofollow(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) close(fd);
  return dir;
}

// Calls `visit` with the path of every entry of the open `dir` (named
// `dir_path`) but "." and ".."; the first non-zero result ends the scan and
// is returned. Paths are strings, not fixed buffers: a cut path would name
// another file.
int each_entry(DIR* dir, const std::string& dir_path, const std::function<int(const std::string&)>& visit) {
  while (struct dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name)) continue;
    int rc = visit(dir_path + "/" + entry->d_name);
    if (rc) return rc;
  }
  return 0;
}

int add_directory_size(DIR* dir, const std::string& dir_path, double& size, bool recurse) {
  return each_entry(dir, dir_path, [&size, recurse](const std::string& entry) {
    struct stat st;
    if (lstat(entry.c_str(), &st)) return 0;
    if (S_ISREG(st.st_mode)) size += static_cast<double>(st.st_size);
    if (!recurse || !S_ISDIR(st.st_mode)) return 0;
    DIR* sub = open_dir_nofollow(entry);
    if (!sub) return static_cast<int>(ERR_OPENDIR);
    int rc = add_directory_size(sub, entry, size, recurse);
    closedir(sub);
    return rc;
  });
}

int empty_open_directory(DIR* dir, const std::string& dir_path) {
  return each_entry(dir, dir_path, [](const std::string& entry) {
    if (DIR* sub = open_dir_nofollow(entry)) {
      empty_open_directory(sub, entry);
      closedir(sub);
    }
    (void)remove_dir(entry.c_str());
    return delete_file(entry.c_str());
  });
}

// One try of rename_file: rename(2), then mv.
int rename_attempt(const char* from, const char* to) {
  if (rename_env.rename(from, to) == 0) return 0;
  return rename_env.move(from, to) == 0 ? 0 : ERR_RENAME;
}

// True when `relative` has a ".." part, which would climb out of the base.
bool climbs_out(const char* relative) {
  std::string path = std::string("/") + relative + "/";
  return path.find("/../") != std::string::npos;
}

}  // namespace

bool file_exists_nofollow(const char* path) {
  mode_t mode;
  return lstat_mode(path, mode);
}

bool is_regular_file(const char* path) {
  mode_t mode;
  return lstat_mode(path, mode) && S_ISREG(mode);
}

bool is_regular_file_follow(const char* path) {
  mode_t mode;
  return stat_mode(path, mode) && S_ISREG(mode);
}

bool is_directory_follow(const char* path) {
  mode_t mode;
  return stat_mode(path, mode) && S_ISDIR(mode);
}

bool directory_is_empty(const char* path) {
  DIR* dir = open_dir_stream(path);
  if (!dir) return true;
  bool empty = next_dir_entry(nullptr, dir, 0) == ERR_READDIR;
  close_dir_stream(dir);
  return empty;
}

int make_parent_dirs(const char* base, const char* relative) {
  size_t base_length = strlen(base);
  if (base_length + 1 + strlen(relative) >= PATH_BUFFER_SIZE) return ERR_BUFFER_OVERFLOW;
  // Names of a project's files come from outside: none may climb out.
  if (climbs_out(relative)) return ERR_BAD_FILENAME;
  std::string joined = std::string(base) + "/" + relative;
  for (size_t pos = base_length + 1; (pos = joined.find('/', pos)) != std::string::npos; pos++) {
    int rc = make_directory(joined.substr(0, pos).c_str());
    if (rc) return rc;
  }
  return 0;
}

int touch_file(const char* path) {
  if (file_exists(path)) return 0;
  FILE* f = fopen(path, "we");
  if (!f) return ERR_FOPEN;
  fclose(f);
  return 0;
}

RENAME_ENV set_rename_env(const RENAME_ENV& env) {
  RENAME_ENV previous = rename_env;
  rename_env = env;
  return previous;
}

int run_mv_program(const char* from, const char* to) {
  char* const argv[] = {const_cast<char*>("mv"), const_cast<char*>("-T"), const_cast<char*>("--"),
                        const_cast<char*>(from), const_cast<char*>(to),   nullptr};
  int pid;
  if (spawn_program(nullptr, "/bin/mv", 5, argv, 0, pid)) return ERR_RENAME;
  int status = wait_for_exit(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

int replace_file(const char* path, const std::string& text, bool durable) {
  const std::string temporary = std::string(path) + ".new";
  FILE* f = open_file(temporary.c_str(), "w");
  if (!f) return ERR_FOPEN;
  bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (durable) written = fflush(f) == 0 && fsync(fileno(f)) == 0 && written;
  written = fclose(f) == 0 && written;
  if (!written || rename(temporary.c_str(), path) != 0) {
    unlink(temporary.c_str());
    return ERR_FWRITE;
  }
  return 0;
}

int rename_file(const char* from, const char* to) {
  int rc = rename_attempt(from, to);
  if (rc == 0) return 0;
  bool moved = retried_for_period([&rc, from, to] {
    rc = rename_attempt(from, to);
    return rc == 0;
  });
  return moved ? 0 : rc;
}

int remove_dir(const char* path) { return rmdir(path) ? ERR_RMDIR : 0; }

int truncate_file(const char* path, double size) {
  // off_t is 64 bits on every target (64-bit file offsets); a size outside
  // it, or NaN, has no conversion.
  if (!(size >= 0 && size < std::ldexp(1.0, 63))) return ERR_TRUNCATE;
  return truncate(path, static_cast<off_t>(size)) ? ERR_TRUNCATE : 0;
}

int change_group(const char* path, unsigned gid) {
  if (gid == 0) return 0;
  return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) ? ERR_CHOWN : 0;
}

int directory_size(const char* path, double& size, bool recurse) {
  size = 0;
  DIR* dir = open_dir_stream(path);
  if (!dir) return ERR_OPENDIR;
  int rc = add_directory_size(dir, path, size, recurse);
  close_dir_stream(dir);
  return rc;
}

int empty_directory(const char* path) {
  DIR* dir = open_dir_stream(path);
  if (!dir) return 0;
  int rc = empty_open_directory(dir, path);
  close_dir_stream(dir);
  return rc;
}

int disk_space(const char* path, double& total, double& free) {
  struct statvfs fs;
  if (statvfs(path, &fs)) {
    perror("statvfs");
    return ERR_STATVFS;
  }
  total = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_blocks);
  free = static_cast<double>(fs.f_frsize) * static_cast<double>(fs.f_bavail);
  return 0;
}

DIR* open_dir_stream(const char* path) { return opendir(path); }

int next_dir_entry(char* name, DIR* dir, size_t size) {
  while (struct dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name)) continue;
    if (name) bounded_copy(name, entry->d_name, size);
    return 0;
  }
  return ERR_READDIR;
}

void close_dir_stream(DIR* dir) {
  if (dir) closedir(dir);
}

int lock_directory(const char* dir) {
  // One lock per lock file, each kept until the process ends (the map's
  // destruction at exit closes the files). A single lock for whatever
  // directory came first would report a second directory as locked while
  // only the first one is.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<FCNTL_LOCK>> locks;
  std::string path = std::string(dir) + "/lockfile";
  if (path.size() >= PATH_BUFFER_SIZE) return ERR_BUFFER_OVERFLOW;
  std::lock_guard<std::mutex> hold(mutex);
  std::unique_ptr<FCNTL_LOCK>& lock = locks[path];
  if (!lock) lock.reset(new FCNTL_LOCK);
  int rc = lock->lock(path.c_str());
  return rc == ERR_FCNTL ? ERR_ALREADY_RUNNING : rc;
}
