#include "support/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/base.h"

char zemlo_failed_file[PATH_BUFFER_SIZE];

namespace {

FILE_RETRY_ENV retry_env = {wall_clock, sleep_seconds};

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
  double start = retry_env.now();
  for (;;) {
    random_wait(DELETE_MAX_WAIT);
    if (unlinked(path)) return 0;
    if (retry_env.now() >= start + DELETE_RETRY_PERIOD) {
      bounded_copy(zemlo_failed_file, path, sizeof(zemlo_failed_file));
      return ERR_UNLINK;
    }
  }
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
  char* buf = size < static_cast<double>(SIZE_MAX)
                  ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1))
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

int FCNTL_LOCK::unlock(const char* path) {
  if (fd >= 0) close(fd);
  fd = -1;
  delete_file(path);
  locked = false;
  return 0;
}
