// File-system helpers with one error convention and one retry policy for the
// transient failures a volunteer's machine produces (virus scanners,
// indexers, interrupted calls).
//
// Paths are NUL-terminated strings, relative to the current directory (the
// job's slot directory) unless absolute. Results are 0 or a negative code of
// support/base.h; yes/no questions return bool. Nothing here throws; only
// disk_space and the mv fallback of rename_file print, to standard error.
//
// Threads: the functions keep no shared state except zemlo_failed_file, the
// seams (retry and rename environments) and the locks of lock_directory; the
// main thread and the runtime's timer thread may call them on different
// files. An FCNTL_LOCK excludes other processes, not other threads of this
// process.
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

// The clock and the sleep the retry loops use. The defaults are monotonic_clock
// and sleep_seconds; tests install a fake pair to check the schedule of
// waits without waiting. Set it only while no other thread uses the helpers.
struct FILE_RETRY_ENV {
  double (*now)();
  void (*sleep)(double seconds);
};
// Installs `env` and returns the one it replaces.
FILE_RETRY_ENV set_file_retry_env(const FILE_RETRY_ENV& env);

// Existence and type tests; false also when the path cannot be examined.
bool file_exists(const char* path);  // stat: follows symbolic links
bool is_directory(const char* path);  // lstat: a link to a directory is not one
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
[[nodiscard]] int make_directory(const char* path);

// Copies the bytes of `from` into `to` (created or truncated), then gives
// `to` the owner, group and mode bits of the file `from` names (ignoring
// failures of those). ERR_FOPEN when either file cannot be opened,
// ERR_FREAD on a read error, ERR_FWRITE on a short write or a failed close.
[[nodiscard]] int copy_file(const char* from, const char* to);

// Removes a file or symbolic link. 0 when it is gone, also when it never
// existed. A failed unlink is retried after random waits of 0 to 2 seconds
// for 5 seconds; then the path is left in zemlo_failed_file and ERR_UNLINK
// returned.
[[nodiscard]] int delete_file(const char* path);

// The file's size from stat; ERR_NOT_FOUND when stat fails.
[[nodiscard]] int file_length(const char* path, double& size);

// Reads the file into a newly allocated, NUL-terminated buffer that the
// caller frees with free(). With max_len > 0 at most max_len bytes are read:
// the first ones, or the last ones when `tail` is set. ERR_NOT_FOUND,
// ERR_FOPEN or ERR_MALLOC on failure (`text` is then untouched).
[[nodiscard]] int read_file_to_buffer(const char* path, char*& text, unsigned max_len = 0, bool tail = false);
// The same into a string (up to the first NUL); `text` is empty on failure.
[[nodiscard]] int read_file_to_string(const char* path, std::string& text, unsigned max_len = 0,
                                      bool tail = false);

// The whole of `path` when it is a regular file of at most `max_len` bytes,
// opened without following a link and without waiting (a fifo in its place
// never blocks): for a record another program could replace. ERR_FOPEN when
// it cannot be opened or is not a regular file, ERR_FILE_TOO_BIG when it is
// larger, ERR_FREAD on a read error; `text` is empty on failure.
[[nodiscard]] int read_regular_file(const char* path, std::string& text, unsigned max_len);

// The current directory into `buf` (PATH_BUFFER_SIZE bytes); on failure
// `buf` is empty and ERR_NOT_FOUND is returned.
[[nodiscard]] int current_dir(char* buf);
// The current directory followed by "/" and `relative` (nothing appended for
// an empty `relative`) into `out` (PATH_BUFFER_SIZE bytes, cut to fit). An
// absolute `relative` is not recognised: pass names relative to the slot
// directory. Errors as current_dir.
[[nodiscard]] int absolute_path(const char* relative, char* out);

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
  int fd = -1;  // open lock file, -1 when none
  bool locked = false;  // the lock is held

  FCNTL_LOCK() = default;
  // Closes the file (releasing the lock); the file itself stays.
  ~FCNTL_LOCK();
  FCNTL_LOCK(const FCNTL_LOCK&) = delete;
  FCNTL_LOCK& operator=(const FCNTL_LOCK&) = delete;

  // Creates `path` if needed (mode 0664) and takes the lock without
  // waiting. ERR_OPEN when the file cannot be opened; ERR_FCNTL when another
  // process holds the lock (the file stays open for a later attempt).
  [[nodiscard]] int lock(const char* path);
  // Closes the file, deletes `path` and marks the lock free. Always 0.
  [[nodiscard]] int unlock(const char* path);
};

// The process holding an FCNTL_LOCK on `path`, asked with F_GETLK: no lock
// is taken and nothing is created. 0 when none holds it or the file cannot
// be opened.
int lock_holder(const char* path);

// More existence and type tests; false also when the path cannot be
// examined.
bool file_exists_nofollow(const char* path);  // lstat
bool is_regular_file(const char* path);  // lstat: a link to a file is not one
bool is_regular_file_follow(const char* path);  // stat
bool is_directory_follow(const char* path);  // stat
// True when the directory cannot be opened or holds nothing but "." and "..".
bool directory_is_empty(const char* path);

// Makes, one by one below `base`, every directory that `relative` names
// except its last part (a file name): for "a/b/c.txt" base/a and base/a/b.
// The first error of make_directory is returned; ERR_BUFFER_OVERFLOW, with
// nothing made, when the joined path would not fit in PATH_BUFFER_SIZE.
[[nodiscard]] int make_parent_dirs(const char* base, const char* relative);
// 0 when `path` exists; otherwise creates it empty, ERR_FOPEN when it cannot.
[[nodiscard]] int touch_file(const char* path);

// Writes `text` to "<path>.new" and renames it over `path`, so a reader sees
// the old file or the new one, never a part. `durable`: fsync before the
// rename, since otherwise a power cut may leave the new name pointing at a
// file whose data never reached the disk. 0, ERR_FOPEN, or ERR_FWRITE (the
// temporary removed).
[[nodiscard]] int replace_file(const char* path, const std::string& text, bool durable);

// Moves `from` to `to`. An attempt is rename(2), and when that fails (as it
// does across file systems) the system's mv program, run directly with the
// two paths as its operands (no shell). A failed first attempt is repeated
// after random waits of 0 to 2 seconds for 5 seconds. 0, or ERR_RENAME.
[[nodiscard]] int rename_file(const char* from, const char* to);
// How rename_file's attempts reach the system. The default is rename(2) and
// run_mv_program; tests replace either to force the fallback or a failure.
// Set it only while no other thread uses the helpers.
struct RENAME_ENV {
  int (*rename)(const char* from, const char* to);  // 0 or -1 like rename(2)
  int (*move)(const char* from, const char* to);  // 0 or ERR_RENAME
};
// Installs `env` and returns the one it replaces.
RENAME_ENV set_rename_env(const RENAME_ENV& env);
// Runs "/bin/mv -T -- <from> <to>" as a child process and waits for it; 0 when
// it exits with status 0, else ERR_RENAME. "--" keeps a path beginning with
// "-" from being taken as an option; -T makes `to` the new name even when it
// is a folder, as with rename(2), instead of moving `from` into it.
[[nodiscard]] int run_mv_program(const char* from, const char* to);

// rmdir; ERR_RMDIR.
[[nodiscard]] int remove_dir(const char* path);
// truncate to `size` bytes; ERR_TRUNCATE (also for a negative, NaN or
// unrepresentable size).
[[nodiscard]] int truncate_file(const char* path, double size);
// Gives `path` the group `gid`, the owner unchanged; ERR_CHOWN. Nothing is
// done for gid 0.
[[nodiscard]] int change_group(const char* path, unsigned gid);

// Sum of the sizes of the regular files in the directory, and with `recurse`
// in the directories below it. Symbolic links are neither counted nor
// followed, so the sum never leaves the tree. `size` starts at 0;
// ERR_OPENDIR when `path` cannot be opened.
[[nodiscard]] int directory_size(const char* path, double& size, bool recurse);
// Empties the directory tree `path` (the directory itself stays): each entry
// is first emptied if it is a directory (a symbolic link is removed, never
// followed), then removed. The first entry delete_file cannot remove ends the
// scan with its error. 0 when `path` cannot be opened.
[[nodiscard]] int empty_directory(const char* path);

// The result of disk_space when statvfs fails (a code without a text).
constexpr int ERR_STATVFS = -236;
// Size of the file system holding `path` and the bytes free to unprivileged
// users. On failure prints the system error ("statvfs: ...") to standard
// error and returns ERR_STATVFS.
[[nodiscard]] int disk_space(const char* path, double& total, double& free);

// Plain directory scans over a DIR stream.
DIR* open_dir_stream(const char* path);  // null when it cannot be opened
// The next entry other than "." and ".." (hidden ones included): its name is
// copied into `name` (`size` bytes, may be null) and 0 returned; ERR_READDIR at
// the end.
[[nodiscard]] int next_dir_entry(char* name, DIR* dir, size_t size);
void close_dir_stream(DIR* dir);  // null is allowed

// Takes the lock on the file "lockfile" in `dir` for the rest of the process
// (the file is created if needed). Each directory has its own process-wide
// lock; taking one again that this process holds succeeds. ERR_OPEN when the
// file cannot be opened, ERR_ALREADY_RUNNING when another process holds the
// lock, ERR_BUFFER_OVERFLOW for a path too long. Safe from any thread.
[[nodiscard]] int lock_directory(const char* dir);
