#include "support/diagnostics.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/base.h"
#include "support/file_helpers.h"

namespace {

constexpr size_t PATH_SIZE = 4096;
constexpr int MAX_FRAMES = 64;

struct DIAGNOSTICS_STATE {
  int initialised = 0;
  int flags = 0;
  char stderr_file[PATH_SIZE] = {0};
  char stderr_old[PATH_SIZE] = {0};
  char stdout_file[PATH_SIZE] = {0};
  char stdout_old[PATH_SIZE] = {0};
  bool aborted = false;
};

DIAGNOSTICS_STATE state;
// Read by the crash handler on any thread; a plain word written once by the
// exit path.
volatile sig_atomic_t signal_exit_status = DIAG_DEFAULT_SIGNAL_EXIT_STATUS;

const int CRASH_SIGNALS[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

// Plain write(2) calls only: the crash may have happened inside stdio or
// malloc, so neither may be used from the handler.
void write_text(const char* text) {
  size_t n = 0;
  while (text[n]) n++;
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void write_number(int value) {
  char digits[16];
  int i = sizeof digits - 1;
  digits[i] = '\0';
  bool negative = value < 0;
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude && i > 1);
  if (negative) digits[--i] = '-';
  write_text(digits + i);
}

const char* signal_line(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP: terminal line hangup";
    case SIGINT: return "SIGINT: interrupt program";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort called";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGPIPE: return "SIGPIPE: write on a pipe with no reader";
    case SIGSYS: return "SIGSYS: system call given invalid argument";
    default: return nullptr;
  }
}

// sigaction wants a handler returning void; the exported handler returns int.
void crash_trampoline(int sig) { zemlo_catch_signal(sig); }

void install_crash_handlers() {
  // The first backtrace() loads the unwinder, which allocates; do it now,
  // while allocating is still safe.
  void* warm_up[1];
  backtrace(warm_up, 1);
  for (int sig : CRASH_SIGNALS) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = crash_trampoline;
    sigaction(sig, &action, nullptr);
  }
}

// The folder for DIAG_PER_USER_DIR: $HOME/.ZEMLO, made when missing.
int per_user_dir(char* dir, size_t size) {
  const char* home = getenv("HOME");
  if (!home || !*home) return ERR_FOPEN;
  snprintf(dir, size, "%s/.ZEMLO", home);
  if (make_directory(dir) != 0) return ERR_FOPEN;
  return 0;
}

void build_paths(const char* dir, const char* name, char* txt, char* old) {
  if (dir) {
    snprintf(txt, PATH_SIZE, "%s/%s.txt", dir, name);
    snprintf(old, PATH_SIZE, "%s/%s.old", dir, name);
  } else {
    snprintf(txt, PATH_SIZE, "%s.txt", name);
    snprintf(old, PATH_SIZE, "%s.old", name);
  }
}

// The file is opened first and put in the stream's place only once it is
// open: freopen closes the stream before it tries the file, so in a slot
// where the file cannot be made (read-only, full) the job would log nothing
// at all, not even why it ended. A failure leaves the inherited stream.
bool reopen(FILE* stream, const char* path, const char* mode, bool unbuffered) {
  const int how = O_WRONLY | O_CREAT | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  const int fd = open(path, how, 0666);
  if (fd < 0) return false;
  fflush(stream);
  const int target = fileno(stream);
  // The stream's descriptor was closed, so the open took its number.
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  const bool placed = dup2(fd, target) >= 0;
  close(fd);
  if (placed && unbuffered) setvbuf(stream, nullptr, _IONBF, 0);
  return placed;
}

int redirect_streams(int flags) {
  if ((flags & DIAG_APPEND_STDERR) && !reopen(stderr, state.stderr_file, "a", true)) return ERR_FOPEN;
  if ((flags & DIAG_TRUNCATE_STDERR) && !reopen(stderr, state.stderr_file, "w", true)) return ERR_FOPEN;
  if ((flags & DIAG_APPEND_STDOUT) && !reopen(stdout, state.stdout_file, "a", false)) return ERR_FOPEN;
  if ((flags & DIAG_TRUNCATE_STDOUT) && !reopen(stdout, state.stdout_file, "w", false)) return ERR_FOPEN;
  return 0;
}

}  // namespace

int init_diagnostics(int flags) {
  return init_diagnostics_named(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int init_diagnostics_named(int flags, const char* stdout_name, const char* stderr_name) {
  if (state.initialised) return ERR_INVALID_PARAM;
  state = DIAGNOSTICS_STATE();
  state.initialised = 1;
  state.flags = flags;
  bool stderr_both = (flags & DIAG_APPEND_STDERR) && (flags & DIAG_TRUNCATE_STDERR);
  bool stdout_both = (flags & DIAG_APPEND_STDOUT) && (flags & DIAG_TRUNCATE_STDOUT);
  if (stderr_both || stdout_both) return ERR_INVALID_PARAM;

  char dir[PATH_SIZE];
  if (flags & DIAG_PER_USER_DIR) {
    int retval = per_user_dir(dir, sizeof dir);
    if (retval) return retval;
  }
  const char* folder = (flags & DIAG_PER_USER_DIR) ? dir : nullptr;
  build_paths(folder, stderr_name, state.stderr_file, state.stderr_old);
  build_paths(folder, stdout_name, state.stdout_file, state.stdout_old);

  // A failed copy of the old log must not keep the job from starting.
  if (flags & DIAG_COPY_STDERR_TO_OLD) (void)copy_file(state.stderr_file, state.stderr_old);
  if (flags & DIAG_COPY_STDOUT_TO_OLD) (void)copy_file(state.stdout_file, state.stdout_old);

  int retval = redirect_streams(flags);
  if (retval) return retval;
  install_crash_handlers();
  return 0;
}

int finish_diagnostics() {
  state.initialised = 0;
  return 0;
}

int diagnostics_initialized() { return state.initialised; }

void set_signal_exit_status(int status) { signal_exit_status = status; }

void mark_aborted() { state.aborted = true; }

void diagnostics_message(const char*, ...) {}

extern "C" int zemlo_catch_signal(int signal_number) {
  const char* line = signal_line(signal_number);
  if (line) {
    write_text(line);
  } else {
    write_text("unknown signal ");
    write_number(signal_number);
  }
  write_text("\n");
  if (signal_number == SIGHUP || signal_number == SIGPIPE) return 0;

  void* frames[MAX_FRAMES];
  int count = backtrace(frames, MAX_FRAMES);
  write_text("Stack trace (");
  write_number(count);
  write_text(" frames):\n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  write_text("\nExiting...\n");
  _exit(signal_exit_status);
}
