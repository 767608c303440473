// Starting programs: the child's group, signals, descriptors and directory
// as the request asks, seen from the child's own /proc entries, and the
// failures reported to the caller.
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

// Runs `args` (args[0] a path) as `request` asks (program and argv are
// filled in here), waits for it and returns its exit status; -1 when it did
// not start or did not exit.
int run_program(SPAWN_REQUEST request, std::vector<std::string> args) {
  // The pointers refer into the strings of args, which is taken by value, so they are writable and
  // stay valid until this function returns. The closing null pointer is the end mark that exec
  // expects.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  request.program = argv[0];
  request.argv = argv.data();
  pid_t pid = -1;
  if (spawn_process(request, pid) != 0) return -1;
  int status = 0;
  // A signal arriving in the test process can interrupt the wait, so it is repeated for EINTR; any
  // other error ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal, so the
  // comparisons with 0 in the tests fail for it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shell is the spawned process itself, so $$ in a script names the process whose group and
// descriptors the tests inspect.
int run_shell_script(const SPAWN_REQUEST& request, const std::string& script) {
  return run_program(request, {"/bin/sh", "-c", script});
}

// Field `n` (1-based) of a /proc/PID/stat text, counted after the command
// name in parentheses (which may hold blanks).
long stat_field(const std::string& stat, int n) {
  // The last closing parenthesis is the one to look for, because the command name may contain some
  // itself. Adding 2 passes it and the blank, so the first word read is field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // For n = 5 the loop reads fields 3, 4 and 5 and keeps the last. Field 3 is the state letter,
  // which stol would reject by throwing, so n must be 4 or more.
  for (int i = 3; i <= n; i++) rest >> field;
  return std::stol(field);
}

// Every case runs both ways a child starts: by posix_spawn, and by fork and
// exec for a child that dies with its parent.
class SpawnProcess : public ::testing::TestWithParam<bool> {
 protected:
  SPAWN_REQUEST fresh() const {
    SPAWN_REQUEST request;
    request.die_with_parent = GetParam();
    return request;
  }
  std::string out() const { return dir_.file("out.txt"); }
  // Standard output into out.txt of the scratch folder.
  SPAWN_REQUEST writing_out() const {
    SPAWN_REQUEST request = fresh();
    request.dir = dir_.path().c_str();
    request.streams[1] = {-1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC};
    return request;
  }
  gk_test::TempDir dir_{"gk-spawn"};
};

TEST_P(SpawnProcess, GroupingGivesTheChildItsOwnGroupOrSession) {
  const struct {
    SPAWN_REQUEST::GROUPING grouping;
    bool own_group;
    bool own_session;
  } cases[] = {
      {SPAWN_REQUEST::SAME_GROUP, false, false},
      {SPAWN_REQUEST::OWN_GROUP, true, false},
      {SPAWN_REQUEST::OWN_SESSION, true, true},
  };
  for (const auto& c : cases) {
    SPAWN_REQUEST request = writing_out();
    request.grouping = c.grouping;
    ASSERT_EQ(run_shell_script(request, "echo $$; cat /proc/$$/stat"), 0);
    std::istringstream lines(gk_test::read_file(out()));
    long pid = 0;
    std::string stat;
    lines >> pid;
    lines.ignore();
    std::getline(lines, stat);
    const long group = stat_field(stat, 5), session = stat_field(stat, 6);
    EXPECT_EQ(group == pid, c.own_group) << c.grouping;
    EXPECT_EQ(group == getpgrp(), !c.own_group) << c.grouping;
    EXPECT_EQ(session == pid, c.own_session) << c.grouping;
    EXPECT_EQ(session == getsid(0), !c.own_session) << c.grouping;
  }
}

TEST_P(SpawnProcess, CleanSignalsUnblockAllAndRestoreSigpipe) {
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore = {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  const unsigned long long usr1_bit = 1ull << (SIGUSR1 - 1), pipe_bit = 1ull << (SIGPIPE - 1);
  for (bool clean : {false, true}) {
    SPAWN_REQUEST request = writing_out();
    request.clean_signals = clean;
    // grep itself, not a shell, which may set its own mask.
    ASSERT_EQ(run_program(request, {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}), 0);
    std::istringstream lines(gk_test::read_file(out()));
    std::string name, blocked, ignored;
    lines >> name >> blocked >> name >> ignored;
    EXPECT_EQ((std::stoull(blocked, nullptr, 16) & usr1_bit) != 0, !clean) << blocked;
    EXPECT_EQ((std::stoull(ignored, nullptr, 16) & pipe_bit) != 0, !clean) << ignored;
    if (clean) {
      EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0ull) << blocked;
    }
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST_P(SpawnProcess, StreamsOpenInTheChildsDirectoryOrCopyOurs) {
  gk_test::write_file(dir_.file("in.txt"), "from a file\n");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  SPAWN_REQUEST request = fresh();
  request.dir = dir_.path().c_str();
  request.streams[0] = {-1, "in.txt", O_RDONLY};
  request.streams[1] = {pipe_fds[1], nullptr, 0};
  request.streams[2] = {-1, "err.txt", O_WRONLY | O_CREAT | O_APPEND};
  ASSERT_EQ(run_shell_script(request, "cat; pwd; echo on error >&2"), 0);
  close(pipe_fds[1]);
  char buf[512];
  ssize_t n = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "from a file\n" + dir_.path() + "\n");
  EXPECT_EQ(gk_test::read_file(dir_.file("err.txt")), "on error\n");
}

TEST_P(SpawnProcess, PassedDescriptorIsThreeAndOthersCloseOnRequest) {
  // Inherited unless closed; above 3, where the passed descriptor goes.
  const int null_fd = open("/dev/null", O_RDONLY);
  const int stray = fcntl(null_fd, F_DUPFD, 10);
  close(null_fd);
  ASSERT_GE(stray, 10);
  for (bool close_others : {false, true}) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    SPAWN_REQUEST request = writing_out();
    request.pass_fd = report[1];
    request.close_others = close_others;
    ASSERT_EQ(run_shell_script(request, "echo through three >&3; ls /proc/$$/fd"), 0);
    close(report[1]);
    char buf[64];
    ssize_t n = read(report[0], buf, sizeof buf);
    close(report[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "through three\n");
    std::istringstream listed(gk_test::read_file(out()));
    std::vector<int> fds;
    for (int fd; listed >> fd;) fds.push_back(fd);
    bool stray_open = false;
    for (int fd : fds) stray_open |= fd == stray;
    EXPECT_EQ(stray_open, !close_others) << gk_test::read_file(out());
    if (close_others) {
      EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
    }
  }
  close(stray);
}

TEST_P(SpawnProcess, FailuresAreReportedToTheCaller) {
  const std::string missing = dir_.file("no-such-program");
  const std::string missing_dir = dir_.file("no-folder");
  const struct {
    const char* program;
    bool search_path;
    const char* dir;
    const char* stdout_path;
    int result;
    int error;
  } cases[] = {
      {missing.c_str(), false, nullptr, nullptr, ERR_EXEC, ENOENT},
      {"/bin/true", false, missing_dir.c_str(), nullptr, ERR_EXEC, ENOENT},
      {"/bin/true", false, nullptr, "no-folder/out.txt", ERR_EXEC, ENOENT},
      {"/etc/passwd", false, nullptr, nullptr, ERR_EXEC, EACCES},
      {"true", false, dir_.path().c_str(), nullptr, ERR_EXEC, ENOENT},  // not looked up
      {"true", true, nullptr, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    char* const argv[] = {const_cast<char*>(c.program), nullptr};
    SPAWN_REQUEST request = fresh();
    request.program = c.program;
    request.argv = argv;
    request.search_path = c.search_path;
    request.dir = c.dir;
    if (c.stdout_path) request.streams[1] = {-1, c.stdout_path, O_WRONLY | O_CREAT};
    pid_t pid = -1;
    errno = 0;
    EXPECT_EQ(spawn_process(request, pid), c.result) << c.program;
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error) << c.program;
      continue;
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// /proc's state letter of `pid`; 0 when it is gone (a zombie counts as gone:
// it runs nothing, and only its new parent can reap it).
char sleeper_state(pid_t pid) {
  const std::string stat = gk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2] == 'Z' ? 0 : stat[close + 2];
}

TEST_P(SpawnProcess, DieWithParentEndsTheChildWithItsStarter) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // A starter that starts sleep and ends at once, as a watcher killed would.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    SPAWN_REQUEST request = fresh();
    char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    request.program = argv[0];
    request.argv = argv;
    pid_t pid = -1;
    if (spawn_process(request, pid) != 0) _exit(1);
    _exit(write(report[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
  }
  close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (GetParam()) {
    // The kernel sends the signal as the starter ends: wait for its effect.
    for (int i = 0; i < 3000 && sleeper_state(sleeper) != 0; i++) usleep(10 * 1000);
    EXPECT_EQ(sleeper_state(sleeper), 0);
  } else {
    EXPECT_NE(sleeper_state(sleeper), 0);
  }
  kill(sleeper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(BothWays, SpawnProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DyingWithParent" : "PosixSpawn";
                         });

}  // namespace
