// The file actions and attributes of one posix_spawn, built in the order the
// child needs them: the directory first, then its streams, then what it keeps.
#include "support/spawn.h"

#include <signal.h>
#include <spawn.h>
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

}  // namespace

int spawn_process(const SPAWN_REQUEST& request, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    errno = rc;
    return ERR_FORK;
  }
  rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    // The id goes through a local so that the caller's `pid` is untouched on failure.
    pid_t child = -1;
    rc = spawn_with(request, actions, attr, child);
    if (rc == 0) pid = child;
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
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
