/*
 * Checks how init_diagnostics() redirects standard output and error to files, and what the signal
 * handlers write and do. Both change the whole process, so each test makes a scratch folder, runs
 * its body in a forked child inside that folder, and then judges the exit status and the files
 * left behind. A body returns 0 for success and a small number of its own for each step that can
 * fail, which tells from the status alone where it stopped.
 */
#include "support/diagnostics.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

// Runs `body` in a forked child whose working directory is `dir`, so that the
// redirection and the handlers stay out of the test process. Returns the
// child's exit status, or 128 + signal.
int run_in_child(const std::string& dir, const std::function<int()>& body) {
  // Output still buffered at the fork would exist in both processes and could be written twice, so
  // it is flushed first.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    // _exit() leaves without the exit handlers and destructors the child inherited from the test
    // program. It also drops buffered stdio output, so a body that needs its printf() text in a
    // file must flush it.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by an uncaught SIGSEGV (11) is reported as 139, which keeps it apart from an exit chosen
  // by the handler.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Diagnostics, JobFlagsAppendToExistingStderrWithoutOldCopy) {
  gk_test::TempDir slot("gk-diag");
  std::string before(1000, 'x');
  gk_test::write_file(slot.file("stderr.txt"), before);
  int status = run_in_child(slot.path(), [] {
    if (init_diagnostics(DIAG_JOB_FLAGS) != 0) return 1;
    if (!diagnostics_initialized()) return 2;
    fprintf(stderr, "new line\n");
    printf("to stdout\n");
    // A second call while the first is in force must be refused.
    return init_diagnostics(DIAG_JOB_FLAGS) == ERR_INVALID_PARAM ? 0 : 3;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ(before + "new line\n", gk_test::read_file(slot.file("stderr.txt")));
  EXPECT_FALSE(gk_test::path_exists(slot.file("stderr.old")));
  EXPECT_FALSE(gk_test::path_exists(slot.file("stdout.txt")));  // 0x227 leaves stdout alone
}

TEST(Diagnostics, CopiesOldAndTruncates) {
  gk_test::TempDir slot("gk-diag");
  gk_test::write_file(slot.file("stderr.txt"), "previous run\n");
  gk_test::write_file(slot.file("stdout.txt"), "previous out\n");
  int status = run_in_child(slot.path(), [] {
    int flags =
        DIAG_COPY_STDERR_TO_OLD | DIAG_COPY_STDOUT_TO_OLD | DIAG_TRUNCATE_STDERR | DIAG_TRUNCATE_STDOUT;
    if (init_diagnostics(flags) != 0) return 1;
    fprintf(stderr, "fresh\n");
    printf("fresh out\n");
    // Stdout is a file by now and so is buffered; without the flush _exit() would lose the line.
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("previous run\n", gk_test::read_file(slot.file("stderr.old")));
  EXPECT_EQ("previous out\n", gk_test::read_file(slot.file("stdout.old")));
  EXPECT_EQ("fresh\n", gk_test::read_file(slot.file("stderr.txt")));
  EXPECT_EQ("fresh out\n", gk_test::read_file(slot.file("stdout.txt")));
}

TEST(Diagnostics, AppendWithTruncateIsRefusedBeforeAnyFileIsTouched) {
  gk_test::TempDir slot("gk-diag");
  int status = run_in_child(slot.path(), [] {
    int a = init_diagnostics(DIAG_APPEND_STDERR | DIAG_TRUNCATE_STDERR | DIAG_COPY_STDERR_TO_OLD);
    (void)finish_diagnostics();
    // finish_diagnostics() runs between the two calls, so that this refusal comes from the flags
    // and not from state left by the first call.
    int b = init_diagnostics(DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDOUT);
    return a == ERR_INVALID_PARAM && b == ERR_INVALID_PARAM ? 0 : 1;
  });
  EXPECT_EQ(0, status);
  EXPECT_FALSE(gk_test::path_exists(slot.file("stderr.txt")));
  EXPECT_FALSE(gk_test::path_exists(slot.file("stderr.old")));
}

TEST(Diagnostics, PerUserFolderUnderHome) {
  gk_test::TempDir home("gk-home");
  gk_test::TempDir slot("gk-diag");
  std::string home_path = home.path();
  int status = run_in_child(slot.path(), [&] {
    // HOME is changed after the fork, so the test process keeps its own.
    setenv("HOME", home_path.c_str(), 1);
    if (init_diagnostics(DIAG_JOB_FLAGS | DIAG_PER_USER_DIR) != 0) return 1;
    fprintf(stderr, "in home\n");
    return 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("in home\n", gk_test::read_file(home.file(".ZEMLO/stderr.txt")));
  EXPECT_FALSE(gk_test::path_exists(slot.file("stderr.txt")));
}

TEST(Diagnostics, UnwritableStderrFileFails) {
  gk_test::TempDir slot("gk-diag");
  // Opening a folder for writing fails for root too, whereas permission bits would not stop root.
  gk_test::make_dirs(slot.file("stderr.txt"));  // a folder where the file should be
  int status =
      run_in_child(slot.path(), [] { return init_diagnostics(DIAG_JOB_FLAGS) == ERR_FOPEN ? 0 : 1; });
  EXPECT_EQ(0, status);
}

// A slot where stderr.txt cannot be made (read-only, full): what the job logs
// must still reach the standard error it was given.
TEST(Diagnostics, InheritedStandardErrorStaysWhenTheFileCannotBeOpened) {
  gk_test::TempDir slot("gk-diag");
  gk_test::make_dirs(slot.file("stderr.txt"));
  const std::string inherited = slot.file("inherited.txt");
  int status = run_in_child(slot.path(), [&inherited] {
    // Gives the child a standard error that can be read back later. If the failed redirection had
    // closed or replaced the stream, the line written below would not reach inherited.txt.
    if (!freopen(inherited.c_str(), "w", stderr)) return 2;
    if (init_diagnostics(DIAG_JOB_FLAGS) != ERR_FOPEN) return 1;
    fprintf(stderr, "still logged\n");
    return fflush(stderr) == 0 ? 0 : 3;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("still logged\n", gk_test::read_file(inherited));
}

// A real fault: a write to a page mapped without access (a null pointer would
// be caught by the sanitizers before the hardware sees it).
void crash_with_bad_write() {
  // The volatile access keeps the compiler from dropping a store whose result is not used.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

TEST(Diagnostics, CrashLeavesTraceAndExitStatus) {
  struct Case {
    int set_status;  // 0: leave the default
    int expected;
  } cases[] = {{0, 193}, {7, 7}};
  for (const auto& c : cases) {
    gk_test::TempDir slot("gk-diag");
    int status = run_in_child(slot.path(), [&] {
      if (init_diagnostics(DIAG_JOB_FLAGS) != 0) return 1;
      if (c.set_status) set_signal_exit_status(c.set_status);
      crash_with_bad_write();
      // Reached only if the write did not fault; status 2 then differs from both expected values.
      return 2;
    });
    EXPECT_EQ(c.expected, status);
    std::string log = gk_test::read_file(slot.file("stderr.txt"));
    EXPECT_NE(std::string::npos, log.find("SIGSEGV: segmentation violation\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Stack trace (")) << log;
    EXPECT_NE(std::string::npos, log.find(" frames):\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\nExiting...\n")) << log;
  }
}

// Without a handler, abort() would end the child by SIGABRT (6) and the status would be 134, not
// 193.
TEST(Diagnostics, AbortIsCaughtToo) {
  gk_test::TempDir slot("gk-diag");
  int status = run_in_child(slot.path(), [] {
    (void)init_diagnostics(DIAG_JOB_FLAGS);
    abort();
    return 2;
  });
  EXPECT_EQ(193, status);
  EXPECT_NE(std::string::npos, gk_test::read_file(slot.file("stderr.txt")).find("SIGABRT: abort called"));
}

TEST(Diagnostics, SigpipeIsLoggedAndTheProgramGoesOn) {
  gk_test::TempDir slot("gk-diag");
  int status = run_in_child(slot.path(), [] {
    // An ignored signal stays ignored across fork(), and init_diagnostics() respects that, as the
    // next test shows. The default is set first so that the result does not depend on how the
    // tests were started.
    signal(SIGPIPE, SIG_DFL);
    (void)init_diagnostics(DIAG_JOB_FLAGS);
    raise(SIGPIPE);
    fprintf(stderr, "still here\n");
    return 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nstill here\n",
            gk_test::read_file(slot.file("stderr.txt")));
}

TEST(Diagnostics, IgnoredSigpipeStaysIgnored) {
  gk_test::TempDir slot("gk-diag");
  int status = run_in_child(slot.path(), [] {
    signal(SIGPIPE, SIG_IGN);
    (void)init_diagnostics(DIAG_JOB_FLAGS);
    struct sigaction now;
    // With a null new action sigaction() only reports the present one. The raise() after it must
    // then leave no line in the log.
    sigaction(SIGPIPE, nullptr, &now);
    raise(SIGPIPE);
    return now.sa_handler == SIG_IGN ? 0 : 1;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("", gk_test::read_file(slot.file("stderr.txt")));
}

// Calls the handler directly, without raising anything. SIGHUP and SIGPIPE give one line and a
// return of 0, with no trace.
TEST(Diagnostics, SignalLines) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGHUP, "SIGHUP: terminal line hangup\n"},
               {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n"}};
  for (const auto& c : cases) {
    gk_test::TempDir slot("gk-diag");
    int status = run_in_child(slot.path(), [&] {
      (void)init_diagnostics(DIAG_JOB_FLAGS);
      return zemlo_catch_signal(c.sig);
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.line, gk_test::read_file(slot.file("stderr.txt")));
  }
  gk_test::TempDir slot("gk-diag");
  int status = run_in_child(slot.path(), [] {
    (void)init_diagnostics(DIAG_JOB_FLAGS);
    return zemlo_catch_signal(40);
  });
  EXPECT_EQ(193, status);
  // Position 0 means that the log begins with this line and that the trace follows it directly.
  EXPECT_EQ(0u, gk_test::read_file(slot.file("stderr.txt")).find("unknown signal 40\nStack trace ("));
}

}  // namespace
