#include "vm/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/spawn.h"

namespace vboxmanage {

std::string vbm_quote(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

int vbm_result_code(const std::string& output) {
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) return VBM_RPC_SERVER_UNAVAILABLE;
  size_t lower = output.find("(0x");
  size_t upper = output.find("(0X");
  size_t marker = lower < upper ? lower : upper;
  if (marker == std::string::npos) return 0;
  size_t start = marker + 1;
  size_t end = output.find(')', start);
  std::string digits = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Codes are 32 bits, kept bit for bit: the top bit makes them negative.
  return static_cast<int>(static_cast<uint32_t>(strtoull(digits.c_str(), nullptr, 16)));
}

namespace {

// Starts "/bin/sh -c <line>" in a process group of its own, with no signal
// blocked, SIGPIPE at its default, standard input from /dev/null, standard
// output and error into `out_fd`, and nothing else of ours open (lock file,
// shared-memory file, sockets are not handed on to VBoxManage or to the
// service it may start). Returns the child's pid, or -1 with errno set.
pid_t spawn_shell(char* const argv[], int out_fd) {
  SPAWN_REQUEST request;
  request.program = "/bin/sh";
  request.argv = argv;
  request.grouping = SPAWN_REQUEST::OWN_GROUP;
  request.clean_signals = true;
  request.streams[0].path = "/dev/null";
  request.streams[0].flags = O_RDONLY;
  request.streams[1].fd = out_fd;
  request.streams[2].fd = out_fd;
  request.close_others = true;
  pid_t pid = -1;
  return spawn_process(request, pid) == 0 ? pid : -1;
}

// The group exists from the spawn on: it is the shell's and its children's.
void kill_group(pid_t pid) { kill(-pid, SIGKILL); }

void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class SYSTEM_VBM_ENV : public VBM_ENV {
 public:
  int run_shell(const std::string& command_line, double time_limit, std::string& output) override;
  void sleep(double seconds) override { sleep_seconds(seconds); }
};

// How long the next poll may wait: until the time limit where the shell's end
// wakes the poll itself, otherwise short slices between looks at the shell.
int poll_wait_ms(bool exited, bool at_eof, bool exit_is_polled, double deadline) {
  if (exited) return 0;
  if (!exit_is_polled) return at_eof ? 10 : 100;
  const double left_ms = (deadline - monotonic_clock()) * 1000;
  return left_ms < 1 ? 1 : (left_ms > 60000 ? 60000 : static_cast<int>(left_ms) + 1);
}

// True once the shell has ended (and is reaped); `killed` tells whether a
// signal ended it or the command it ran.
bool shell_ended(pid_t pid, bool& killed) {
  int status = 0;
  pid_t waited = waitpid(pid, &status, WNOHANG);
  if (waited == pid) {
    // The shell runs a lone command in its own place, so the command's own
    // death shows as the shell's; behind a compound line the shell reports
    // it as 128 plus the signal's number.
    killed = WIFSIGNALED(status) ||
             (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 128 + NSIG);
    return true;
  }
  // ECHILD: the process ignores SIGCHLD, so the child was reaped for us.
  return waited < 0 && errno == ECHILD;
}

// The group is killed as at the time limit; what is kept of the output is
// its head, which says what the command was printing.
int stop_flooding_command(pid_t pid, bool exited, std::string& output) {
  if (!exited) {
    kill_group(pid);
    reap(pid);
  }
  output.resize(VBM_OUTPUT_KEPT);
  return ERR_BUFFER_OVERFLOW;
}

int SYSTEM_VBM_ENV::run_shell(const std::string& command_line, double time_limit, std::string& output) {
  output.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_FOPEN;
  char shell[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {shell, dash_c, const_cast<char*>(command_line.c_str()), nullptr};
  pid_t pid = spawn_shell(argv, fds[1]);
  if (pid < 0) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return ERR_FOPEN;
  }
  close(fds[1]);
  // The shell's end as a descriptor, so that one poll waits for output and
  // for the end alike and the call sleeps until something happens; where the
  // kernel has no pidfd_open (before 5.3) the end is looked for between polls.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // Read until the pipe closes. Once the shell has ended, only what is
  // already in the pipe is taken: a daemon that inherited the pipe (the
  // service VBoxManage starts, say) must not keep the call waiting.
  double deadline = monotonic_clock() + time_limit;
  bool at_eof = false;
  bool exited = false;
  bool killed = false;
  int result = 0;
  char chunk[4096];
  while (!(exited && at_eof)) {
    if (monotonic_clock() >= deadline) {
      if (!exited) {
        kill_group(pid);
        reap(pid);
      }
      result = ERR_TIMEOUT;
      break;
    }
    struct pollfd pfds[2] = {{at_eof ? -1 : fds[0], POLLIN, 0}, {exited ? -1 : exit_fd, POLLIN, 0}};
    int ready = poll(pfds, 2, poll_wait_ms(exited, at_eof, exit_fd >= 0, deadline));
    if (pfds[0].revents != 0) {
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n > 0) output.append(chunk, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) at_eof = true;
    } else if (ready == 0 && exited) {
      at_eof = true;
    }
    if (output.size() > VBM_OUTPUT_LIMIT) {
      result = stop_flooding_command(pid, exited, output);
      break;
    }
    if (!exited && (exit_fd < 0 || pfds[1].revents != 0)) exited = shell_ended(pid, killed);
  }
  if (result == 0 && killed) result = ERR_SIGNAL_CAUGHT;
  if (exit_fd >= 0) close(exit_fd);
  close(fds[0]);
  return result;
}

const char LOCKED_NOTE_KEY[] = "Another VirtualBox management";
const char LOCKED_NOTE[] =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZEMLO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char UNREACHABLE_NOTE_KEY[] = "Unable to communicate with VirtualBox";
const char UNREACHABLE_NOTE[] =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

void add_note_once(std::string& notes, const char* key, const char* paragraph) {
  if (notes.find(key) == std::string::npos) notes += paragraph;
}

void append_to_file(const char* path, const std::string& text) {
  FILE* f = open_file(path, "a");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

VBM_ENV& system_vbm_env() {
  static SYSTEM_VBM_ENV env;
  return env;
}

int vbm_popen_once(VBM_ENV& env, double time_limit, const std::string& command_line, std::string& output) {
  output.clear();
  int result = env.run_shell(command_line, time_limit, output);
  if (result == ERR_FOPEN) {
    wrapper_log("vbm_popen popen failed! (%d).", errno);
    return ERR_FOPEN;
  }
  if (result == ERR_TIMEOUT || result == ERR_BUFFER_OVERFLOW || result == ERR_SIGNAL_CAUGHT) {
    return result;
  }
  return vbm_result_code(output);
}

int vbm_run_with_retries(VBM_ENV& env, double time_limit, const std::string& command_line,
                         std::string& output, const char* item, bool log_error, bool retry_failures,
                         bool log_trace) {
  std::string notes;
  double wait = 1.0;
  int retries = 0;
  int result;
  for (;;) {
    result = vbm_popen_once(env, time_limit, command_line, output);
    if (log_trace) write_vbox_trace(command_line, output, result);
    if (result == 0) break;
    bool always_retried = false;
    if (result == VBM_SESSION_LOCKED) {
      add_note_once(notes, LOCKED_NOTE_KEY, LOCKED_NOTE);
      always_retried = true;
    } else if (result == VBM_SERVER_UNREACHABLE) {
      add_note_once(notes, UNREACHABLE_NOTE_KEY, UNREACHABLE_NOTE);
      always_retried = true;
    }
    if (always_retried && retries != 0) wait *= 2;
    // A command that has already hung for the whole time limit is not run
    // again: six of them would hold the job for an hour. One that flooded
    // its output would flood it again.
    if (result == ERR_TIMEOUT || result == ERR_BUFFER_OVERFLOW) break;
    // A refused value is refused again: six tries would only hold the job.
    if (result == VBM_INVALID_ARGUMENT) break;
    if (!retry_failures && !always_retried) break;
    if (retries >= VBM_MAX_ATTEMPTS - 1) break;
    retries++;
    env.sleep(wait);
  }
  if (result != 0 && log_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, result, command_line.c_str(),
                output.c_str());
  }
  return result;
}

void write_vbox_replay(const std::string& command_line) {
  append_to_file("vbox_replay.txt", command_line + "\n");
}

void write_vbox_trace(const std::string& command_line, const std::string& output, int result) {
  write_vbox_replay(command_line);
  char prefix[300];
  format_log_prefix(prefix, sizeof prefix);
  char code[32];
  snprintf(code, sizeof code, "%d", result);
  append_to_file("vbox_trace.txt", std::string(prefix) + "\nCommand: " + command_line +
                                       "\nExit Code: " + code + "\nOutput:\n" + output + "\n");
}

}  // namespace vboxmanage
