// File-system helpers with one error convention and one retry policy for the
// transient failures a volunteer's machine produces (virus scanners,
// indexers, interrupted calls).
//
// Paths are NUL-terminated strings, relative to the current directory (the
// job's slot directory) unless absolute. Results are 0 or a negative code of
// support/base.h; yes/no questions return bool. Nothing here throws or
// prints.
//
// Threads: the functions keep no shared state except zemlo_failed_file and
// the retry environment; the main thread and the runtime's timer thread may
// call them on different files. An FCNTL_LOCK excludes other processes, not
// other threads of this process.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Size of every path buffer the helpers fill (current_dir, absolute_path).
constexpr size_t PATH_BUFFER_SIZE = 4096;

// The path delete_file finally failed to remove, so that diagnostics can
// name it. Exported with C linkage for the crash reporter.
extern "C" char zemlo_failed_file[PATH_BUFFER_SIZE];

// The clock and the sleep the retry loops use. The defaults are wall_clock
// and sleep_seconds; tests install a fake pair to check the schedule of
// waits without waiting. Set it only while no other thread uses the helpers.
struct FILE_RETRY_ENV {
  double (*now)();
  void (*sleep)(double seconds);
};
// Installs `env` and returns the one it replaces.
FILE_RETRY_ENV set_file_retry_env(const FILE_RETRY_ENV& env);

// Existence and type tests; false also when the path cannot be examined.
bool file_exists(const char* path);       // stat: follows symbolic links
bool is_directory(const char* path);      // lstat: a link to a directory is not one
bool is_symbolic_link(const char* path);  // lstat

// fopen with retries. A missing file opened for reading ("r" in `mode`)
// fails at once. Any other failure is retried up to 5 times after a random
// wait of 0 to 1 second, but only while errno shows an interruption (EINTR:
// the open itself or the wait was cut short by a signal); otherwise it gives
// up after the first wait. The stream is close-on-exec, so child processes
// such as VBoxManage never inherit it. Returns null on failure; the caller
// closes the stream.
FILE* open_file(const char* path, const char* mode);

// 0 at once for an existing directory (its mode untouched); otherwise
// mkdir with mode 0771 whatever the umask. ERR_MKDIR on failure (also when a
// non-directory is in the way).
int make_directory(const char* path);

// Copies the bytes of `from` into `to` (created or truncated), then gives
// `to` the owner, group and mode bits of the file `from` names (ignoring
// failures of those). ERR_FOPEN when either file cannot be opened,
// ERR_FREAD on a read error, ERR_FWRITE on a short write or a failed close.
int copy_file(const char* from, const char* to);

// Removes a file or symbolic link. 0 when it is gone, also when it never
// existed. A failed unlink is retried after random waits of 0 to 2 seconds
// for 5 seconds; then the path is left in zemlo_failed_file and ERR_UNLINK
// returned.
int delete_file(const char* path);

// The file's size from stat; ERR_NOT_FOUND when stat fails.
int file_length(const char* path, double& size);

// Reads the file into a newly allocated, NUL-terminated buffer that the
// caller frees with free(). With max_len > 0 at most max_len bytes are read:
// the first ones, or the last ones when `tail` is set. ERR_NOT_FOUND,
// ERR_FOPEN or ERR_MALLOC on failure (`text` is then untouched).
int read_file_to_buffer(const char* path, char*& text, unsigned max_len = 0, bool tail = false);
// The same into a string (up to the first NUL); `text` is empty on failure.
int read_file_to_string(const char* path, std::string& text, unsigned max_len = 0,
                        bool tail = false);

// The current directory into `buf` (PATH_BUFFER_SIZE bytes); on failure
// `buf` is empty and ERR_NOT_FOUND is returned.
int current_dir(char* buf);
// The current directory followed by "/" and `relative` (nothing appended for
// an empty `relative`) into `out` (PATH_BUFFER_SIZE bytes, cut to fit). An
// absolute `relative` is not recognised: pass names relative to the slot
// directory. Errors as current_dir.
int absolute_path(const char* relative, char* out);

// Lists a directory's entries, skipping every name that begins with "."
// (hidden entries as well as "." and ".."). Owns its directory stream; one
// user at a time.
class DIR_LISTING {
 public:
  explicit DIR_LISTING(const char* path);
  ~DIR_LISTING();
  DIR_LISTING(const DIR_LISTING&) = delete;
  DIR_LISTING& operator=(const DIR_LISTING&) = delete;
  // The next entry's name; false at the end or when the directory could not
  // be opened.
  bool scan(std::string& name);

 private:
  DIR* dir_;
};

// An advisory write lock (fcntl) on a whole file, held from a successful
// lock() until unlock(), destruction or the end of the process. Excludes
// other processes only.
struct FCNTL_LOCK {
  int fd = -1;          // open lock file, -1 when none
  bool locked = false;  // the lock is held

  FCNTL_LOCK() = default;
  // Closes the file (releasing the lock); the file itself stays.
  ~FCNTL_LOCK();
  FCNTL_LOCK(const FCNTL_LOCK&) = delete;
  FCNTL_LOCK& operator=(const FCNTL_LOCK&) = delete;

  // Creates `path` if needed (mode 0664) and takes the lock without
  // waiting. ERR_OPEN when the file cannot be opened; ERR_FCNTL when another
  // process holds the lock (the file stays open for a later attempt).
  int lock(const char* path);
  // Closes the file, deletes `path` and marks the lock free. Always 0.
  int unlock(const char* path);
};
