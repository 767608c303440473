// The file actions and attributes of one posix_spawn, built in the order the
// child needs them: the directory first, then its streams, then what it keeps.
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/base.h"

// Turns one request into a running child process through posix_spawn. The request is first
// translated into a list of file actions and a set of attributes, both of which live only for the
// duration of the call, and then handed over with this process's environment. The helpers pass
// error numbers back as return values; the public entry point alone turns them into errno and an
// ERR_ code.
extern char** environ;

namespace {

int add_streams(posix_spawn_file_actions_t& actions, const SPAWN_REQUEST& request) {
  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; fd++) {
    const SPAWN_STREAM& stream = request.streams[fd];
    // A path wins over a descriptor when both are set. With neither, no action is added, which is
    // what leaves the stream inherited.
    if (stream.path) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, stream.path, stream.flags, 0664);
    } else if (stream.fd >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, stream.fd, fd);
    }
  }
  return rc;
}

int build_actions(posix_spawn_file_actions_t& actions, const SPAWN_REQUEST& request) {
  int rc = 0;
  if (request.dir) rc = posix_spawn_file_actions_addchdir_np(&actions, request.dir);
  if (rc == 0) rc = add_streams(actions, request);
  // A descriptor copied onto itself loses its close-on-exec flag, so a passed
  // descriptor that already is 3 is handed on too.
  if (rc == 0 && request.pass_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, request.pass_fd, 3);
  // This has to be the last action, because closing earlier would take away the descriptors the
  // copies are made from. With pass_fd 7, descriptor 7 is first copied to 3, then everything from
  // 4 up is closed, the original 7 included.
  if (rc == 0 && request.close_others) {
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, request.pass_fd >= 0 ? 4 : 3);
  }
  return rc;
}

int build_attributes(posix_spawnattr_t& attr, const SPAWN_REQUEST& request) {
  short flags = 0;
  if (request.grouping == SPAWN_REQUEST::OWN_GROUP) flags |= POSIX_SPAWN_SETPGROUP;
  if (request.grouping == SPAWN_REQUEST::OWN_SESSION) flags |= POSIX_SPAWN_SETSID;
  if (request.clean_signals) flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = posix_spawnattr_setflags(&attr, flags);
  // Group 0 means a new group whose id is the child's own process id.
  if (rc == 0 && request.grouping == SPAWN_REQUEST::OWN_GROUP) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0 && request.clean_signals) {
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    // Only SIGPIPE is reset: other signals this process ignores stay ignored across the exec.
    sigaddset(&pipe_only, SIGPIPE);
    rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &pipe_only);
  }
  return rc;
}

int spawn_with(const SPAWN_REQUEST& request, posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr,
               pid_t& pid) {
  int rc = build_actions(actions, request);
  if (rc == 0) rc = build_attributes(attr, request);
  if (rc != 0) return rc;
  return request.search_path ? posix_spawnp(&pid, request.program, &actions, &attr, request.argv, environ)
                             : posix_spawn(&pid, request.program, &actions, &attr, request.argv, environ);
}

// A child that dies with its parent: posix_spawn has no attribute for
// PR_SET_PDEATHSIG, which only the child itself can set, so such a request is
// started by fork and exec, as LLVM's Execute falls back to fork where
// posix_spawn cannot do what is asked. The child does what the file actions
// and attributes above would do, in the same order, with nothing but
// async-signal-safe calls (another thread may hold the allocator's lock at
// the fork), all signals blocked until just before the exec and the parent's
// handlers reset, as posix_spawn does. Its errno comes back through a
// close-on-exec pipe, above descriptor 3 so that no stream lands on it.

int child_streams(const SPAWN_REQUEST& request) {
  for (int fd = 0; fd < 3; fd++) {
    const SPAWN_STREAM& stream = request.streams[fd];
    int from = stream.fd;
    if (stream.path) {
      from = open(stream.path, stream.flags, 0664);
      if (from < 0) return errno;
    }
    if (from < 0) continue;
    // One that already is the stream stays open across the exec, as
    // posix_spawn's copy of a descriptor onto itself does.
    if (from == fd ? fcntl(fd, F_SETFD, 0) != 0 : dup2(from, fd) < 0) return errno;
    if (stream.path && from != fd) close(from);
  }
  return 0;
}

int child_descriptors(const SPAWN_REQUEST& request, int report) {
  if (request.dir && chdir(request.dir) != 0) return errno;
  if (int rc = child_streams(request)) return rc;
  if (request.pass_fd >= 0) {
    if (request.pass_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(request.pass_fd, 3) < 0) return errno;
  }
  if (request.close_others) {
    const unsigned first = request.pass_fd >= 0 ? 4 : 3;
    if (static_cast<unsigned>(report) > first) close_range(first, report - 1, 0);
    close_range(report + 1, ~0U, 0);
  }
  return 0;
}

void child_signals(const SPAWN_REQUEST& request, const sigset_t& parent_mask) {
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
    if (action.sa_handler != SIG_IGN || (request.clean_signals && sig == SIGPIPE)) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      sigaction(sig, &action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, request.clean_signals ? &none : &parent_mask, nullptr);
}

[[noreturn]] void run_child(const SPAWN_REQUEST& request, pid_t parent, const sigset_t& parent_mask,
                            int report) {
  int rc = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 ? 0 : errno;
  // A parent that ended before the request was made sends no signal.
  if (rc == 0 && getppid() != parent) rc = ESRCH;
  if (rc == 0 && request.grouping == SPAWN_REQUEST::OWN_GROUP && setpgid(0, 0) != 0) rc = errno;
  if (rc == 0 && request.grouping == SPAWN_REQUEST::OWN_SESSION && setsid() < 0) rc = errno;
  if (rc == 0) rc = child_descriptors(request, report);
  if (rc == 0) {
    child_signals(request, parent_mask);
    if (request.search_path) {
      execvpe(request.program, request.argv, environ);
    } else {
      execve(request.program, request.argv, environ);
    }
    rc = errno;
  }
  (void)!write(report, &rc, sizeof rc);
  _exit(127);
}

// The child's errno when it failed before or at its exec, 0 once it runs the
// program.
int child_failure(int report, pid_t child) {
  int rc = 0;
  ssize_t n;
  while ((n = read(report, &rc, sizeof rc)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof rc)) return 0;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return rc;
}

int fork_and_exec(const SPAWN_REQUEST& request, pid_t& pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  const int report = fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
  const int saved = errno;
  close(fds[1]);
  if (report < 0) {
    close(fds[0]);
    return saved;
  }
  sigset_t all, parent_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &parent_mask);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) run_child(request, parent, parent_mask, report);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  close(report);
  int rc = child < 0 ? fork_error : child_failure(fds[0], child);
  close(fds[0]);
  if (rc == 0) pid = child;
  return rc;
}

// posix_spawn's own result: 0 or the errno of the failure.
int posix_spawn_request(const SPAWN_REQUEST& request, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    pid_t child = -1;
    rc = spawn_with(request, actions, attr, child);
    if (rc == 0) pid = child;
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

int spawn_process(const SPAWN_REQUEST& request, pid_t& pid) {
  const int rc = request.die_with_parent ? fork_and_exec(request, pid) : posix_spawn_request(request, pid);
  if (rc == 0) return 0;
  errno = rc;
  return rc == EAGAIN || rc == ENOMEM ? ERR_FORK : ERR_EXEC;
}

std::vector<char*> spawn_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The loop must go by reference, since pointers into copies would dangle. An empty argument
  // still yields a valid pointer, to its terminating NUL.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  return argv;
}
