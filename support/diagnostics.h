// Diagnostics: standard error into the slot's stderr.txt, and a crash handler
// that leaves a stack trace there before the process ends.
//
// A job's standard error is the one record that reaches the project when
// something goes wrong, so the entry point calls init_diagnostics() before
// anything else; the client runtime calls it itself only when nobody has yet.
//
// Threads: init_diagnostics/finish_diagnostics run on the main thread before
// (or after) any other thread exists. zemlo_catch_signal may run on any thread;
// it writes with plain write(2) calls only and ends the whole process.
// Results are codes of the error table in support/base.h (0 = success).
#pragma once

// Flag bits of init_diagnostics. The job driver and the client runtime pass
// DIAG_JOB_FLAGS (0x227).
enum : int {
  DIAG_COPY_STDERR_TO_OLD = 0x8,  // copy stderr.txt to stderr.old first
  DIAG_COPY_STDOUT_TO_OLD = 0x10,  // copy stdout.txt to stdout.old first
  DIAG_APPEND_STDERR = 0x20,  // reopen stderr on its file, appending, unbuffered
  DIAG_APPEND_STDOUT = 0x40,  // reopen stdout on its file, appending
  DIAG_TRUNCATE_STDERR = 0x80,  // reopen stderr on its file, truncating, unbuffered
  DIAG_TRUNCATE_STDOUT = 0x100,  // reopen stdout on its file, truncating
  DIAG_READ_INIT_DATA = 0x1000,  // always added by init_diagnostics; nothing to read here
  DIAG_PER_USER_DIR = 0x2000,  // files in $HOME/.ZEMLO instead of the current folder
  DIAG_JOB_FLAGS = 0x227,  // 551: what the driver and the runtime pass
};

// The status a crash ends the process with until set_signal_exit_status()
// names another.
constexpr int DIAG_DEFAULT_SIGNAL_EXIT_STATUS = 193;

// init_diagnostics_named(flags | DIAG_READ_INIT_DATA, "stdout", "stderr").
[[nodiscard]] int init_diagnostics(int flags);

// Redirects the streams named by the flags to "<name>.txt" (old copies
// "<name>.old") and installs zemlo_catch_signal for SIGILL, SIGABRT, SIGBUS,
// SIGSEGV, SIGSYS and SIGPIPE, except where the signal is ignored (an ignored
// SIGPIPE inherited from the parent stays ignored).
// Returns 0; ERR_INVALID_PARAM (-178) when already initialised or when one
// stream is asked to be both appended and truncated (nothing is touched then);
// ERR_FOPEN (-108) when a stream cannot be reopened on its file (or the
// per-user folder cannot be made); that stream then stays the one inherited.
[[nodiscard]] int init_diagnostics_named(int flags, const char* stdout_name, const char* stderr_name);

// Clears the initialised flag so that init_diagnostics may run again. Returns 0.
[[nodiscard]] int finish_diagnostics();

// 1 between init_diagnostics and finish_diagnostics, else 0.
int diagnostics_initialized();

// From now on zemlo_catch_signal ends the process with `status`, so a crash
// during the exit path still reports the status the job meant to report.
void set_signal_exit_status(int status);

// Records that the client aborted the job. Kept for the crash report's sake;
// nothing reads it yet.
void mark_aborted();

// A printf-style hook for events worth a diagnostic note; this program writes
// nothing for them.
void diagnostics_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The crash handler, exported under this name. Writes the signal's line
// ("SIGSEGV: segmentation violation" and the like) to standard error. For
// SIGHUP and SIGPIPE it returns 0 and the process goes on; for any other
// signal it writes "Stack trace (N frames):", the frames and "\nExiting...\n"
// and ends the process at once (_exit) with the signal exit status.
extern "C" int zemlo_catch_signal(int signal_number);
