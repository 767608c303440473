// The QEMU process unit with ordinary programs standing in for QEMU: what a
// child's end leaves (its status, no zombie, its messages in the log), and
// that a process record is acted on only while its process is the one it
// names.
#include "qemu/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/base.h"
#include "support/process_table.h"
#include "tests/common/test_util.h"

namespace {

TEST(QemuProcess, AChildsEndIsReapedWithItsStatusAndItsMessagesAreInTheLog) {
  const struct {
    const char* script;
    bool signalled;
    int code;  // exit status, or the signal
  } cases[] = {
      {"echo said; echo; exit 3", false, 3},
      {"echo said; echo; kill -9 $$", true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    gk_test::TempDir dir("gk-qemu-process");
    qemu::QEMU_START how;
    how.folder = dir.path();
    qemu::QEMU_PROCESS process;
    ASSERT_EQ(0, process.start({"/bin/sh", "-c", c.script}, how));
    const pid_t pid = process.id().pid;
    ASSERT_TRUE(process.wait_for_exit(30));
    ASSERT_TRUE(process.exit_known());
    const int status = process.exit_status();
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    EXPECT_FALSE(process.running());
    errno = 0;
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "left as a zombie";
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(std::vector<std::string>({"said"}), qemu::qemu_messages(dir.path() + "/qemu.log", 8192));
  }
}

// A record whose start time is not its process's (the id went to another
// process after QEMU ended) is a QEMU gone: never signalled, no wait.
TEST(QemuProcess, ARecordIsActedOnOnlyWhileItsProcessIsTheOneItNames) {
  const struct {
    const char* name;
    bool start_time_matches;
  } cases[] = {{"QEMU killed", true}, {"another process at QEMU's pid: left alone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gk_test::TempDir dir("gk-qemu-record");
    const pid_t other = fork();
    if (other == 0) {
      for (;;) pause();
    }
    const std::string record = dir.path() + "/qemu.pid";
    const unsigned long long start = process_start_ticks(other) + (c.start_time_matches ? 0 : 1);
    ASSERT_EQ(0, qemu::write_process_record(record, {other, start}));
    EXPECT_EQ(std::to_string(other) + " " + std::to_string(start) + "\n", gk_test::read_file(record));
    qemu::PROCESS_ID who;
    ASSERT_EQ(0, qemu::read_process_record(record, who));
    EXPECT_EQ(who.pid, other);
    EXPECT_EQ(who.start, c.start_time_matches ? start : 0);
    qemu::QEMU_PROCESS process;
    process.adopt(who);
    EXPECT_EQ(process.running(), c.start_time_matches);
    EXPECT_TRUE(process.kill_and_wait(30));
    EXPECT_FALSE(process.exit_known()) << "no child of the object: its status is not known";
    int status = 0;
    if (c.start_time_matches) {
      ASSERT_EQ(other, waitpid(other, &status, 0));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(0, waitpid(other, &status, WNOHANG)) << "signalled although not the recorded process";
      kill(other, SIGKILL);
      waitpid(other, &status, 0);
    }
  }
}

TEST(QemuProcess, ARecordThatDoesNotParseNamesNoProcess) {
  for (const char* text : {"", "abc", "0 5", "-3 7", "12"}) {
    SCOPED_TRACE(text);
    gk_test::TempDir dir("gk-qemu-record");
    const std::string record = dir.path() + "/qemu.pid";
    gk_test::write_file(record, text);
    qemu::PROCESS_ID who;
    EXPECT_EQ(ERR_NOT_FOUND, qemu::read_process_record(record, who));
    EXPECT_EQ(0, who.pid);
  }
  qemu::PROCESS_ID who;
  EXPECT_EQ(ERR_NOT_FOUND, qemu::read_process_record("/nonexistent/qemu.pid", who));
}

}  // namespace
