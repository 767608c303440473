// The command runner: quoting, result codes from real VBoxManage outputs, the
// retry schedule (on a fake spawn and once for real against the stand-in),
// trace files, and the real spawn's process group, time limit and capture.
#include "vm/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/vm/vm_test_helpers.h"

using namespace vboxmanage;
using gk_test::occurrences;
using ::testing::HasSubstr;
using ::testing::Not;
using vm_test::FakeVbmEnv;

namespace {

// The result is read from the hex code in brackets. As a signed 32-bit int, 0x80bb0007 is
// -2135228409, the number the log and trace checks below expect.
const char kLockedOutput[] =
    "VBoxManage: error: The machine 'job_1' is already locked by a session\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap\n";
// Carries 0x80080005, the second of the two codes that are retried even when the caller asks for
// no retries.
const char kUnreachableOutput[] =
    "VBoxManage: error: Failed to create the VirtualBox object!\n"
    "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n";
// An ordinary failure: it is retried only on request and gets no note. 0x80004005 reads as
// -2147467259 in the log.
const char kFailureOutput[] = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
// The retry tests compare the whole output with this text, so wording, line breaks and the closing
// blank line must match the runner's note byte for byte.
const char kLockedNote[] =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ZEMLO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char kUnreachableNote[] =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// Inside double quotes the shell still acts on the double quote, backslash, dollar and backquote,
// so just these gain a backslash. A semicolon or single quote is already inert there. An empty
// value must become a pair of quotes, or the argument would vanish and later ones would move up.
TEST(VbmQuote, EscapesOnlyWhatTheShellExpandsInsideDoubleQuotes) {
  const struct {
    std::string value, quoted;
  } cases[] = {
      {"job_1", "\"job_1\""},   {"", "\"\""},           {"/slot dir/vm.vdi", "\"/slot dir/vm.vdi\""},
      {"a\"b", "\"a\\\"b\""},   {"a\\b", "\"a\\\\b\""}, {"$(id)", "\"\\$(id)\""},
      {"`id`", "\"\\`id\\`\""}, {"a;b'c", "\"a;b'c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(vbm_quote(c.value), c.quoted) << c.value;
}

// Runs the quoted values through a real shell. Commands run in the slot folder, so a value that
// got executed would leave a file "pwned" there, even if the printed text happened to look right.
TEST(VbmQuote, HostileValuesReachTheProgramAsOneUnchangedArgument) {
  vm_test::ScopedSlot slot;
  const std::vector<std::string> values = {
      "$(touch pwned)", "`touch pwned`", "a; touch pwned", "x\"; touch pwned; echo \"",
      "trailing\\",     "\\\"",          "${HOME}",        "new\nline",
      "  blanks  ",     "'single'",      "a|b&c>d<e",
  };
  for (const std::string& value : values) {
    std::string output;
    // printf prints one bracketed line per argument it receives.
    int rc = system_vbm_env().run_shell("printf '[%s]\\n' " + vbm_quote(value), 30, output);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(output, "[" + value + "]\n") << value;
  }
  EXPECT_FALSE(gk_test::path_exists(slot.file("pwned")));
}

// Text without a marker gives 0, which means success. The "0x" may be in either case and the
// closing bracket may be absent. Codes above 0x7fffffff wrap to negative ints, hence the casts.
// The RPC name beats a numeric marker whether it stands before or after it.
TEST(VbmResultCode, FirstMarkerWinsAndRpcOverrides) {
  const struct {
    std::string output;
    int code;
  } cases[] = {
      {"", 0},
      {"0%...10%...100%\n", 0},
      {"failed (0x1) and then (0x2)\n", 1},
      {"(0x80bb0007)", VBM_SESSION_LOCKED},
      {"code (0X80004005)", static_cast<int>(0x80004005u)},
      {"E_OUTOFMEMORY (0x8007000E)", static_cast<int>(0x8007000Eu)},
      {"Code RPC_S_SERVER_UNAVAILABLE (0x80bb0007)", VBM_RPC_SERVER_UNAVAILABLE},
      {"(0x80bb0001) later RPC_S_SERVER_UNAVAILABLE", VBM_RPC_SERVER_UNAVAILABLE},
      {"unterminated (0x80bb0004", static_cast<int>(0x80bb0004u)},
  };
  for (const auto& c : cases) EXPECT_EQ(vbm_result_code(c.output), c.code) << c.output;
}

// The table holds unsigned codes because most exceed the int range; the cast in the comparison
// wraps them as the runner's int result does.
TEST(VbmResultCode, RealOutputs) {
  const struct {
    const char* fixture;
    unsigned code;
  } cases[] = {
      {"error-lock_unstated_packer-issue-12008.txt", 0x80BB0007u},
      {"error-lock_6.1_vagrant-projects-issue-256.txt", 0x80BB0007u},
      {"error-lock_6.1_vagrant-projects-issue-256_crlf.txt", 0x80BB0007u},
      {"error-com_4.2.12_vagrant-issue-1622.txt", 0x80080005u},
      {"error-rpc_7.1_install-notes.txt", 0x800706BAu},
      {"error-notfound_5.2_hardenedloader-issue-103.txt", 0x80BB0001u},
      {"error-outofmem_4.3_packer-issue-987.txt", 0x8007000Eu},
      {"error-startup_5.1_pcfdev-issue-187.txt", 0x1u},  // "exit code 1 (0x1)" comes before the COM code
      {"error-svm_unstated_minikube-issue-7074.txt", 0x80004005u},
      {"vboxlog-powerup_4.0_forum-post.txt", 0x80004005u},  // VBox.log writes "(0X...)"
  };
  for (const auto& c : cases) {
    std::string text = vm_test::fixture_text(c.fixture);
    // An empty text would yield code 0, so stopping here reports an unreadable fixture rather than
    // a parsing mistake.
    ASSERT_FALSE(text.empty()) << c.fixture;
    EXPECT_EQ(vbm_result_code(text), static_cast<int>(c.code)) << c.fixture;
  }
}

// Drives the retry loop against a fake that replays scripted replies and records commands, waits
// and time limits, so no real time passes. Each test gets a new fixture, but the records add up
// within a test: one that calls run() twice must clear env.commands in between.
class RetryPolicy : public ::testing::Test {
 protected:
  // Returns the code of the final attempt and leaves the command's text in output. What went to
  // stderr during this call replaces log, so check log before calling run() again.
  int run(bool log_error, bool retry_failures, bool log_trace = false) {
    vm_test::StderrCapture capture;
    int rc = vbm_run_with_retries(env, 42.0, "VBoxManage -q startvm \"job_1\"", output, "start VM", log_error,
                                  retry_failures, log_trace);
    log = capture.text();
    return rc;
  }
  vm_test::ScopedSlot slot;
  FakeVbmEnv env;
  std::string output;
  std::string log;
};

// Six attempts have five gaps, so a lock that stays costs 1+2+4+8+16 = 31 seconds of waiting, with
// no wait after the last attempt. The output is that of one attempt plus one note, not six copies.
TEST_F(RetryPolicy, SessionLockIsRetriedSixTimesWithDoublingWaitsAndOneNote) {
  env.on("startvm", kLockedOutput);
  EXPECT_EQ(run(true, false), VBM_SESSION_LOCKED);
  EXPECT_EQ(env.commands.size(), 6u);
  EXPECT_EQ(env.sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(output, std::string(kLockedOutput) + "\nNotes:\n\n" + kLockedNote);
  EXPECT_EQ(
      occurrences(
          log, "Error in start VM for VM: -2135228409\nCommand:\nVBoxManage -q startvm \"job_1\"\nOutput:\n"),
      1);
  EXPECT_EQ(occurrences(log, "Another VirtualBox management"), 1);
  // The caller's time limit reaches the spawn unchanged.
  EXPECT_EQ(env.time_limits.front(), 42.0);
}

TEST_F(RetryPolicy, UnreachableServiceIsRetriedLikeTheLock) {
  env.on("startvm", kUnreachableOutput);
  EXPECT_EQ(run(true, false), VBM_SERVER_UNREACHABLE);
  EXPECT_EQ(env.sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(output, std::string(kUnreachableOutput) + "\nNotes:\n\n" + kUnreachableNote);
}

// A change from one retryable code to the other does not restart the waits at one second. Notes
// are gathered over all attempts in order of first appearance, so the lock note is present
// although the final attempt failed with the other code.
TEST_F(RetryPolicy, AlternatingCodesKeepDoublingAndNoteEachOnce) {
  env.on("startvm", {{kLockedOutput},
                     {kUnreachableOutput},
                     {kLockedOutput},
                     {kUnreachableOutput},
                     {kLockedOutput},
                     {kUnreachableOutput}});
  EXPECT_EQ(run(true, false), VBM_SERVER_UNREACHABLE);
  EXPECT_EQ(env.sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_THAT(output, ::testing::EndsWith(std::string("\nNotes:\n\n") + kLockedNote + kUnreachableNote));
}

// A lock that clears leaves no trace for the caller: the successful attempt's output replaces the
// failed one's, and neither note nor log entry remains.
TEST_F(RetryPolicy, LockThenSuccessStopsQuietly) {
  env.on("startvm", {{kLockedOutput}, {"VM \"job_1\" has been successfully started.\n"}});
  EXPECT_EQ(run(true, false), 0);
  EXPECT_EQ(env.commands.size(), 2u);
  EXPECT_EQ(env.sleeps, (std::vector<double>{1}));
  EXPECT_EQ(output, "VM \"job_1\" has been successfully started.\n");
  EXPECT_EQ(log, "");
}

TEST_F(RetryPolicy, OrdinaryFailureRunsOnceUnlessRetriesAreAsked) {
  env.on("startvm", kFailureOutput);
  EXPECT_EQ(run(true, false), static_cast<int>(0x80004005u));
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(output, kFailureOutput);  // no notes for ordinary failures
  EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -2147467259"));

  // Only the commands need clearing, as the first run recorded no waits. With retries asked for,
  // an ordinary failure also gets six attempts, but with a steady one-second wait instead of the
  // doubling one.
  env.commands.clear();
  EXPECT_EQ(run(true, true), static_cast<int>(0x80004005u));
  EXPECT_EQ(env.commands.size(), 6u);
  EXPECT_EQ(env.sleeps, (std::vector<double>{1, 1, 1, 1, 1}));
}

// The log_error flag governs both the stderr report and the notes added to the output; the result
// code is returned either way.
TEST_F(RetryPolicy, WithoutLogErrorNothingIsLoggedOrNoted) {
  env.on("startvm", kLockedOutput);
  EXPECT_EQ(run(false, false), VBM_SESSION_LOCKED);
  EXPECT_EQ(output, kLockedOutput);
  EXPECT_EQ(log, "");
}

TEST_F(RetryPolicy, NonZeroExitWithoutMarkerIsSuccess) {
  // The fake has no exit status at all; the real spawn is checked below.
  env.on("startvm", "VBoxManage: warning: something odd\n");
  EXPECT_EQ(run(true, true), 0);
  EXPECT_EQ(env.commands.size(), 1u);
}

// The second value of a scripted reply is the spawn's own result. It is returned although the
// empty output has no marker and would otherwise count as success.
TEST_F(RetryPolicy, ShellThatCannotStartGivesFopenAndIsLogged) {
  env.on("startvm", {{"", ERR_FOPEN}});
  EXPECT_EQ(run(true, false), ERR_FOPEN);
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_THAT(log, HasSubstr("vbm_popen popen failed! ("));
  env.commands.clear();
  EXPECT_EQ(run(true, true), ERR_FOPEN);
  EXPECT_EQ(env.commands.size(), 6u);
}

// Retries are asked for here and still refused. Repeating a command that used up its 42-second
// limit could hold the caller for 6 x 42 = 252 seconds.
TEST_F(RetryPolicy, TimedOutCommandIsNotRunAgain) {
  env.on("startvm", {{"partial", ERR_TIMEOUT}});
  EXPECT_EQ(run(true, true), ERR_TIMEOUT);
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -182"));
}

TEST_F(RetryPolicy, CommandStoppedAtTheOutputLimitIsNotRunAgain) {
  env.on("startvm", {{"y\ny\n", ERR_BUFFER_OVERFLOW}});
  EXPECT_EQ(run(true, true), ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -118"));
}

// VirtualBox refusing a value ("--memory 0") refuses it every time.
TEST_F(RetryPolicy, RefusedArgumentIsNotRunAgain) {
  env.on("startvm",
         "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)\n"
         "VBoxManage: error: Details: code E_INVALIDARG (0x80070057), component SessionMachine\n");
  // The second true asks for retries, so the single attempt shows that this code overrides the
  // request.
  EXPECT_EQ(run(true, true), VBM_INVALID_ARGUMENT);
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -2147024809"));
}

TEST_F(RetryPolicy, KilledCommandFailsAndIsRetriedOnlyWhenAsked) {
  env.on("startvm", {{"", ERR_SIGNAL_CAUGHT}});
  EXPECT_EQ(run(true, false), ERR_SIGNAL_CAUGHT);
  EXPECT_EQ(env.commands.size(), 1u);
  EXPECT_THAT(log, HasSubstr("Error in start VM for VM: -125"));
  env.commands.clear();
  EXPECT_EQ(run(true, true), ERR_SIGNAL_CAUGHT);
  EXPECT_EQ(env.commands.size(), 6u);
}

// The replay file gets the bare command lines, while the trace adds a time stamp, exit code and
// output for each attempt. Two locks and a success therefore give three commands, two locked codes
// and one zero.
TEST_F(RetryPolicy, TraceRecordsEveryAttempt) {
  env.on("startvm", {{kLockedOutput}, {kLockedOutput}, {"started\n"}});
  EXPECT_EQ(run(true, false, true), 0);
  std::string replay = gk_test::read_file(slot.file("vbox_replay.txt"));
  std::string trace = gk_test::read_file(slot.file("vbox_trace.txt"));
  EXPECT_EQ(
      replay,
      "VBoxManage -q startvm \"job_1\"\nVBoxManage -q startvm \"job_1\"\nVBoxManage -q startvm \"job_1\"\n");
  EXPECT_EQ(occurrences(trace, "\nCommand: VBoxManage -q startvm \"job_1\"\n"), 3);
  EXPECT_EQ(occurrences(trace, "\nExit Code: -2135228409\nOutput:\n" + std::string(kLockedOutput) + "\n"), 2);
  EXPECT_THAT(trace, HasSubstr("\nExit Code: 0\nOutput:\nstarted\n\n"));
  // MatchesRegex must match the entire text, so the tail of the pattern has to take in the
  // remaining lines, newlines included.
  EXPECT_THAT(trace, ::testing::MatchesRegex(
                         "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): \n(.|\n)*"));
}

TEST_F(RetryPolicy, NoTraceUnlessAsked) {
  env.on("startvm", kLockedOutput);
  run(false, false, false);
  EXPECT_FALSE(gk_test::path_exists(slot.file("vbox_trace.txt")));
  EXPECT_FALSE(gk_test::path_exists(slot.file("vbox_replay.txt")));
}

// --- The real spawn. -----------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point start) {
  // A steady clock keeps the time bounds valid if the system time is changed during a test.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SystemSpawn, FoldsStandardErrorInAndIgnoresTheExitStatus) {
  std::string output;
  // Both streams share one capture, which keeps their order. Exit status 3 is dropped: without a
  // marker the result is 0, and in the next call the marker, not status 1, decides.
  EXPECT_EQ(vbm_popen_once(system_vbm_env(), 30, "echo out; echo err >&2; exit 3", output), 0);
  EXPECT_EQ(output, "out\nerr\n");
  EXPECT_EQ(vbm_popen_once(system_vbm_env(), 30, "echo 'Details: code (0x80bb0007)' >&2; exit 1", output),
            VBM_SESSION_LOCKED);
}

TEST(SystemSpawn, StandardInputIsEmpty) {
  std::string output;
  auto start = std::chrono::steady_clock::now();
  // With an inherited terminal or open pipe, cat would wait for input until the limit. It ends at
  // once only because its input is at end of file.
  EXPECT_EQ(system_vbm_env().run_shell("cat; echo end", 30, output), 0);
  EXPECT_EQ(output, "end\n");
  EXPECT_LT(seconds_since(start), 10);
}

// Polls for up to 200 x 10 ms = 2 seconds, since a killed process may take a moment to disappear.
// A zombie counts as gone: it is dead and merely waits for its parent to collect it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    std::string stat = gk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which is in brackets and may itself contain one,
    // so the search runs from the end.
    size_t close_paren = stat.rfind(')');
    if (stat.empty() || (close_paren != std::string::npos && stat.compare(close_paren, 4, ") Z ") == 0))
      return true;
    usleep(10000);
  }
  return false;
}

// The shell records the pid of a background sleep. Killing the shell alone would leave that sleep
// running for a minute, so its end proves that the group was killed. Output printed before the
// limit is still delivered.
TEST(SystemSpawn, CommandPastItsLimitIsKilledWithItsWholeGroup) {
  vm_test::ScopedSlot slot;
  std::string output;
  auto start = std::chrono::steady_clock::now();
  int rc = system_vbm_env().run_shell("sleep 60 & echo $! > bg.pid; echo begun; sleep 60", 0.5, output);
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_LT(seconds_since(start), 10);
  EXPECT_EQ(output, "begun\n");
  pid_t background = static_cast<pid_t>(atoi(gk_test::read_file(slot.file("bg.pid")).c_str()));
  // A missing pid file gives 0, and since /proc/0 does not exist, process_gone would then report
  // success for nothing.
  ASSERT_GT(background, 0);
  EXPECT_TRUE(process_gone(background));
}

TEST(SystemSpawn, EndlessOutputIsCutAndItsWholeGroupKilled) {
  vm_test::ScopedSlot slot;
  std::string output;
  // The 600-second limit is far off, so the output limit is what ends this command. The beginning
  // of the output is kept and the rest dropped.
  int rc = system_vbm_env().run_shell("sleep 60 & echo $! > bg.pid; yes", 600, output);
  EXPECT_EQ(rc, ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(output.size(), VBM_OUTPUT_KEPT);
  EXPECT_EQ(output.substr(0, 6), "y\ny\ny\n");
  pid_t background = static_cast<pid_t>(atoi(gk_test::read_file(slot.file("bg.pid")).c_str()));
  ASSERT_GT(background, 0);
  EXPECT_TRUE(process_gone(background));
}

// Exactly VBM_OUTPUT_LIMIT bytes still pass uncut with result 0, so the limit itself is allowed.
TEST(SystemSpawn, OutputJustUnderTheLimitIsKeptWhole) {
  std::string output;
  const std::string line = "head -c " + std::to_string(VBM_OUTPUT_LIMIT) + " /dev/zero";
  EXPECT_EQ(system_vbm_env().run_shell(line, 600, output), 0);
  EXPECT_EQ(output.size(), VBM_OUTPUT_LIMIT);
}

// A command that dies by a signal did not do its work, whatever it printed
// before: a snapshot killed half-way is no checkpoint.
TEST(SystemSpawn, CommandKilledByASignalIsAFailure) {
  struct Case {
    const char* line;
    int result;
  };
  // Death by signal outranks a marker: the third case prints the lock code but must not be taken
  // for a lock and retried as one. A shell status of 128+9 = 137 means its child was killed,
  // whereas 3 and 128 name no signal and stay ordinary exits.
  const Case cases[] = {
      {"kill -KILL $$", ERR_SIGNAL_CAUGHT},
      {"echo 'Snapshot taken'; kill -TERM $$", ERR_SIGNAL_CAUGHT},
      {"echo '(0x80bb0007)'; kill -KILL $$", ERR_SIGNAL_CAUGHT},
      // The shell reports its command's death as 128 plus the signal.
      {"sleep 30 & kill -KILL $!; wait $!", ERR_SIGNAL_CAUGHT},
      {"echo done; exit 3", 0},
      {"exit 128", 0},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(vbm_popen_once(system_vbm_env(), 30, c.line, output), c.result) << c.line;
  }
}

// The background sleep inherits the output pipe and keeps it open for 5 seconds. The bound of 4
// fails if the call waits for the pipe to close instead of for the shell to exit.
TEST(SystemSpawn, DaemonHoldingThePipeDoesNotHoldTheCall) {
  std::string output;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(system_vbm_env().run_shell("(sleep 5 &); echo done", 30, output), 0);
  EXPECT_EQ(output, "done\n");
  EXPECT_LT(seconds_since(start), 4);
}

// The shell itself starts, so this is not ERR_FOPEN. Its status of 127 is ignored like other plain
// exits, and the caller gets 0 with the shell's message as the only sign.
TEST(SystemSpawn, MissingProgramIsAnOrdinaryOutput) {
  std::string output;
  EXPECT_EQ(vbm_popen_once(system_vbm_env(), 30, "no-such-program-gk --version", output), 0);
  EXPECT_THAT(output, HasSubstr("not found"));
}

// --- Against the VBoxManage stand-in. -------------------------------------

TEST(StandinRunner, InjectedSessionLockIsRetriedForReal) {
  if (!vm_test::StandinSession::available()) GTEST_SKIP() << "stand-in not built";
  vm_test::StandinSession standin;
  // The fault applies once, so the first attempt sees a lock and the second runs normally. The
  // retry happens with retry_failures off, as locks need no request.
  standin.set_faults(
      "fail command=list times=1 code=0x80bb0007 text=\"The machine 'job_1' is already locked by a session\"\n");
  std::string output;
  auto start = std::chrono::steady_clock::now();
  int rc = vbm_run_with_retries(system_vbm_env(), 60, "VBoxManage -q list hostinfo", output, "host info",
                                true, false, true);
  EXPECT_EQ(rc, 0);
  EXPECT_GE(seconds_since(start), 0.99);  // one real one-second wait
  EXPECT_THAT(output, HasSubstr("Processor count:"));
  EXPECT_EQ(standin.command_log(),
            (std::vector<std::string>{"VBoxManage -q list hostinfo", "VBoxManage -q list hostinfo"}));
  std::string trace = gk_test::read_file(standin.file("vbox_trace.txt"));
  EXPECT_THAT(trace, HasSubstr("Exit Code: -2135228409"));
  EXPECT_THAT(trace, HasSubstr("Exit Code: 0\n"));
}

}  // namespace

namespace {

// The caller may block signals and ignore SIGPIPE (the runtime does both);
// the shell starts with nothing blocked, SIGPIPE at its default, and in a
// process group of its own.
TEST(SystemSpawn, ShellStartsInItsOwnGroupWithCleanSignals) {
  // Blocked signals and ignored ones both survive fork and exec, so without a reset in the runner
  // the shell would inherit the state set up here.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGALRM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &old_mask));
  struct sigaction ignore = {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &old_pipe));
  std::string output;
  // The signal state is read by a program the shell starts, not from the
  // shell's own status: while it waits for a child the shell blocks every
  // signal for a moment, which is its business, not the runner's.
  const int rc = system_vbm_env().run_shell(
      "echo $$; cut -d' ' -f5 /proc/$$/stat; exec grep -E '^Sig(Blk|Ign)' /proc/self/status", 30, output);
  // Restored before the first check of the results, because a failing ASSERT returns at once and
  // would leave later tests with SIGPIPE ignored and two signals blocked.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(0, rc);
  std::istringstream lines(output);
  std::string pid, group, blk, ign;
  std::getline(lines, pid);
  std::getline(lines, group);
  std::getline(lines, blk);
  std::getline(lines, ign);
  // Field 5 of the stat line is the process group; it equals the pid when the shell leads its own
  // group.
  EXPECT_EQ(pid, group) << output;
  EXPECT_EQ("SigBlk:\t0000000000000000", blk);
  ASSERT_EQ(0u, ign.rfind("SigIgn:\t", 0)) << output;
  // The prefix "SigIgn:" plus a tab is 8 characters long, and a hex mask follows in which signal n
  // is bit n-1. SIGPIPE is 13, so bit 12 (0x1000) must be clear. Other ignored signals are not
  // checked.
  const unsigned long long ignored = strtoull(ign.c_str() + 8, nullptr, 16);
  EXPECT_EQ(0ull, ignored & (1ull << (SIGPIPE - 1))) << output;
}

TEST(SystemSpawn, NoOtherDescriptorReachesTheCommand) {
  vm_test::ScopedSlot slot;
  int leaked = open(slot.file("held.txt").c_str(), O_WRONLY | O_CREAT, 0644);  // no close-on-exec
  // Below 3 the descriptor would pass for a standard stream, and the expected list of 0, 1 and 2
  // could not show a leak.
  ASSERT_GE(leaked, 3);
  std::string output;
  // The shell itself ($$) lists its descriptors; "; true" keeps it from exec-ing ls.
  EXPECT_EQ(system_vbm_env().run_shell("ls /proc/$$/fd; true", 30, output), 0);
  close(leaked);
  EXPECT_EQ(output, "0\n1\n2\n");
}

}  // namespace
