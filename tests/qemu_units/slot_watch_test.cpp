// The watch that ends an abandoned QEMU: run in the test's own process, with
// a child of the test standing in for QEMU (named by its pid and start time,
// as the watch is given them).
#include "qemu/slot_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/base.h"
#include "support/process_table.h"
#include "tests/common/test_util.h"

namespace {

// A child that sleeps until it is signalled.
pid_t start_sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// The signal that ended `pid`, reaped; 0 when it is still running.
int signal_that_ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

int run_watch(const std::string& folder, pid_t pid, unsigned long long start) {
  const std::string pid_text = std::to_string(pid), start_text = std::to_string(start);
  const char* argv[] = {"guestkeeper", qemu::SLOT_WATCH_OPTION, folder.c_str(), pid_text.c_str(),
                        start_text.c_str()};
  return qemu::run_slot_watch(5, argv);
}

TEST(SlotWatch, AFolderThatIsGoneEndsItsQemuAndNothingElse) {
  const struct {
    const char* name;
    bool start_time_matches;
    bool qemu_killed;
  } cases[] = {
      {"QEMU killed", true, true},
      {"another process at QEMU's pid: left alone", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gk_test::TempDir dir("gk-slot-watch");
    const std::string folder = dir.path() + "/vm";  // never made: gone
    const pid_t qemu = start_sleeper();
    const unsigned long long start = process_start_ticks(qemu) + (c.start_time_matches ? 0 : 1);
    EXPECT_EQ(0, run_watch(folder, qemu, start));
    sleep_seconds(0.2);  // the kill's delivery
    EXPECT_EQ(c.qemu_killed ? SIGKILL : 0, signal_that_ended(qemu));
    kill(qemu, SIGKILL);
    waitpid(qemu, nullptr, 0);
  }
}

// QEMU's end (a zombie until its parent, guestkeeper, reaps it) ends the
// watch at once, while the folder is still there: not at its next look, a
// period later, when a job that has just ended would find it still running.
TEST(SlotWatch, EndsWithItsQemuWhileTheFolderStays) {
  gk_test::TempDir dir("gk-slot-watch");
  const pid_t qemu = start_sleeper();
  const unsigned long long start = process_start_ticks(qemu);
  std::atomic<bool> returned(false);
  std::thread watch([&] {
    EXPECT_EQ(0, run_watch(dir.path(), qemu, start));
    returned = true;
  });
  sleep_seconds(0.3);
  kill(qemu, SIGKILL);
  const double deadline = monotonic_clock() + qemu::SLOT_WATCH_PERIOD / 2;
  while (!returned && monotonic_clock() < deadline) sleep_seconds(0.05);
  EXPECT_TRUE(returned) << "the watch outlived its QEMU until its next look";
  EXPECT_EQ(SIGKILL, signal_that_ended(qemu));  // reaped only now
  watch.join();
}

}  // namespace
