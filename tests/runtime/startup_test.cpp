/*
 * Exercises start-up and shutdown of the runtime in a scratch slot directory: reading the init
 * data, attaching the client's area, and taking and removing the slot's lock file. Tests that stay
 * in the process use the fake environment, where a sleep returns at once and ending the process
 * throws ProcessEnded. The others fork a child that goes back to the real environment, and judge
 * it by its exit status, the files it leaves and its redirected stderr. The init data and the
 * mapped file must be in place before start-up, which only reads and attaches them.
 */
#include "runtime/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/status.h"
#include "support/base.h"
#include "tests/runtime/runtime_test_helpers.h"

namespace {

using gk_test::path_exists;
using gk_test::read_file;
using gk_test::write_file;

class StartupTest : public RuntimeTest {
 protected:
  // Wraps the body in both tags, so the result is a complete document; a test that needs a cut one
  // writes the file itself.
  void write_init_data(const std::string& body) {
    write_file(slot_file("init_data.xml"), "<app_init_data>\n" + body + "</app_init_data>\n");
  }
  // Runs setup_runtime with the driver's options; stderr into `err`.
  int setup(std::string& err) {
    ::testing::internal::CaptureStderr();
    // If the fake environment ends the process here, the exception skips the next line and the
    // capture stays open. A test that expects such an end therefore captures stderr on its own.
    int retval = setup_runtime(driver_options());
    err = ::testing::internal::GetCapturedStderr();
    return retval;
  }
};

// A child process's standard error goes to `path`, so that the parent can
// look for sanitizer reports (a child that ends with _exit reports them only
// there, never in its status).
static void redirect_stderr(const std::string& path) {
  // Append mode puts each write at the end of the file, whichever process makes it. If the open
  // fails, stderr stays where it was.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  if (fd >= 0) dup2(fd, 2);
}

static bool has_sanitizer_report(const std::string& text) {
  // The first text occurs in address and thread sanitizer reports, the second in those of the
  // undefined behaviour sanitizer.
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

TEST_F(StartupTest, WithoutInitDataTheJobRunsStandalone) {
  std::string err;
  ASSERT_EQ(setup(err), 0);
  EXPECT_TRUE(standalone_mode());
  EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"), std::string::npos) << err;
  EXPECT_EQ(state().link.area, nullptr);
  // Of the two client options the driver sets, standalone mode drops this one and keeps
  // obey_control.
  EXPECT_EQ(state().options.watch_client, 0) << "nobody to watch";
  EXPECT_EQ(state().options.obey_control, 1);
  EXPECT_TRUE(state().lock_file.locked);
  EXPECT_TRUE(path_exists(slot_file("zemlo_lockfile")));
  EXPECT_EQ(checkpoint_interval(), 300);
  EXPECT_EQ(current_fraction_done(), -1);
  EXPECT_EQ(state().heartbeat_deadline, 300);
}

TEST_F(StartupTest, BrokenInitDataAndMissingAreaAreStandaloneToo) {
  // The end tag is missing, so the parse fails although the slot was readable.
  write_file(slot_file("init_data.xml"), "<app_init_data>\n<slot>3</slot>\n");
  std::string err;
  ASSERT_EQ(setup(err), 0);
  EXPECT_TRUE(standalone_mode());
  EXPECT_NE(err.find(" Can't parse init data file - running in standalone mode\n"), std::string::npos) << err;

  // Start-up runs a second time in the same process and needs a fresh state for it.
  reset_runtime_state();
  // Key -1 asks for the mapped file, which this test never makes, so attaching fails and the job
  // goes on without a client.
  write_init_data("<shm_key>-1</shm_key>\n");
  ASSERT_EQ(setup(err), 0);
  EXPECT_TRUE(standalone_mode());
  EXPECT_NE(err.find(" Can't set up shared mem: -1. Will run in standalone mode.\n"), std::string::npos)
      << err;
  EXPECT_EQ(state().link.area, nullptr);
}

TEST_F(StartupTest, AttachesTheMappedFileAndTakesTheInitData) {
  void* client = nullptr;
  ASSERT_EQ(make_shmem_file("zemlo_mmap_file", sizeof(CLIENT_SHMEM), &client), 0);
  write_init_data(
      "<shm_key>-1</shm_key>\n<slot>4</slot>\n<client_pid>77</client_pid>\n"
      "<wu_cpu_time>120.5</wu_cpu_time>\n<checkpoint_period>60</checkpoint_period>\n"
      "<fraction_done_start>0.25</fraction_done_start>\n");
  std::string err;
  ASSERT_EQ(setup(err), 0) << err;
  EXPECT_FALSE(standalone_mode());
  ASSERT_NE(state().link.area, nullptr);
  EXPECT_EQ(state().options.watch_client, 1);
  // The countdown begins at the full checkpoint period, and both CPU times below begin at the
  // 120.5 given in the init data.
  EXPECT_EQ(state().checkpoint_countdown, 60);
  double cpu;
  last_cpu_time(cpu);
  EXPECT_EQ(cpu, 120.5);
  EXPECT_EQ(state().checkpoint_cpu, 120.5);
  EXPECT_EQ(state().client_pid, 77);
  APP_INIT_DATA copy;
  ASSERT_EQ(copy_init_data(copy), 0);
  EXPECT_EQ(copy.slot, 4);
  char name[64];
  // The slot number read from the init data ends the name, here 4.
  shmem_file_name("graphics", name, sizeof(name));
  EXPECT_STREQ(name, "zemlo_graphics_4");

  // The job's status reaches the client's mapping.
  ASSERT_EQ(report_progress(1, 1, 0.5), 0);
  EXPECT_TRUE(static_cast<CLIENT_SHMEM*>(client)->channel(CHANNEL_STATUS).is_full());
  unmap_shmem_file(state().link.area, sizeof(CLIENT_SHMEM));
  // Cleared by hand because the area was just unmapped; a stale pointer would otherwise remain in
  // the shared state for the tear-down.
  state().link.area = nullptr;
  unmap_shmem_file(client, sizeof(CLIENT_SHMEM));
}

TEST_F(StartupTest, InitDataWithoutCheckpointPeriodCheckpointsEvery300Seconds) {
  write_init_data("<slot>1</slot>\n");
  ASSERT_EQ(load_init_data(), 0);
  EXPECT_EQ(checkpoint_interval(), 300);
}

// A process that holds the slot's lock until it is killed.
class LockHolder {
 public:
  // The lock is taken in a forked child because POSIX record locks belong to a process: one held
  // by the test itself would not conflict with start-up. The child sends one byte once it holds
  // the lock, and the constructor waits for that byte, so locked() is settled on return.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0664);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    // The parent must give up its own write end. Otherwise the read below would block forever if
    // the child exited without sending its byte, instead of seeing the end of the pipe.
    close(ready[1]);
    char c;
    locked_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  bool locked() const { return locked_; }
  // The kernel drops the lock when the child dies, and waiting for the child makes sure that has
  // happened before this returns. Resetting the pid turns a later call, such as the destructor's,
  // into a no-op.
  void release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(StartupTest, SecondCopyWaits35SecondsThenAsksToBeRunLater) {
  LockHolder holder(slot_file("zemlo_lockfile"));
  ASSERT_TRUE(holder.locked());
  std::string err;
  ::testing::internal::CaptureStderr();
  // Start-up leaves by exception here, so the captured stderr has to be collected on both paths.
  try {
    (void)setup_runtime(driver_options());
    ::testing::internal::GetCapturedStderr();
    FAIL() << "start-up should have ended the process";
  } catch (const ProcessEnded& e) {
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.status, 0);
  }
  // Exactly one wait is recorded, so the lock is tried again once before start-up gives up.
  EXPECT_EQ(env_.sleeps, std::vector<double>{35});
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << err;
  EXPECT_EQ(read_file(slot_file("zemlo_temporary_exit")), "600\nWaiting to acquire lock\n");
  EXPECT_TRUE(path_exists(slot_file("zemlo_lockfile"))) << "the holder's lock file stays";
}

TEST_F(StartupTest, LockFreedDuringTheWaitIsTaken) {
  LockHolder holder(slot_file("zemlo_lockfile"));
  ASSERT_TRUE(holder.locked());
  // The hook runs inside the fake sleep, so the lock becomes free between the first attempt and
  // the second.
  env_.on_sleep = [&] { holder.release(); };
  std::string err;
  ASSERT_EQ(setup(err), 0);
  EXPECT_TRUE(state().lock_file.locked);
  EXPECT_FALSE(path_exists(slot_file("zemlo_temporary_exit")));
}

TEST_F(StartupTest, MessagePrefix) {
  char buf[64];
  std::string prefix = message_prefix(buf, sizeof(buf));
  int hours, minutes, seconds, pid;
  char tail[8] = {0};
  ASSERT_EQ(sscanf(buf, "%2d:%2d:%2d (%d)%7s", &hours, &minutes, &seconds, &pid, tail), 5) << prefix;
  // Eight characters of time, a space and an opening parenthesis, the process id, then a closing
  // parenthesis and a colon: process 1234 gives 16.
  EXPECT_EQ(prefix.size(), 8 + 2 + std::to_string(getpid()).size() + 2) << prefix;
  EXPECT_EQ(pid, getpid());
  EXPECT_STREQ(tail, ":");
  // Five bytes are too few for the prefix, so it must be cut to four characters and a NUL.
  char small[5];
  memset(small, '#', sizeof(small));
  message_prefix(small, sizeof(small));
  EXPECT_EQ(small[4], 0);
  EXPECT_EQ(strlen(small), 4u);
}

TEST_F(StartupTest, ExitRemovesTheLockFile) {
  std::string err;
  ASSERT_EQ(setup(err), 0);
  ASSERT_TRUE(path_exists(slot_file("zemlo_lockfile")));
  try {
    // The fake end of process only throws, so the missing file below shows that exit_job removes
    // it itself and does not leave that to the process's death.
    exit_job(5);
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 5);
  }
  EXPECT_FALSE(path_exists(slot_file("zemlo_lockfile")));
}

// The client's side in a child process that runs the real timer thread and
// worker timer; each failed step ends the child with its own status.
static void run_job_with_real_clocks() {
  // The child inherited the fake environment through the fork; null puts the real clock and sleep
  // back.
  set_runtime_env(nullptr);
  void* p = nullptr;
  if (make_shmem_file("zemlo_mmap_file", sizeof(CLIENT_SHMEM), &p)) _exit(100);
  CLIENT_SHMEM* client = static_cast<CLIENT_SHMEM*>(p);
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  options.timer_sends_status = 1;
  if (init_runtime_with_options(options)) _exit(101);
  client->channel(CHANNEL_HEARTBEAT).post("<heartbeat/><wss>2048</wss>");
  client->channel(CHANNEL_CONTROL).post("<suspend/>");
  // Polls up to 300 times with 0.01 seconds between, about three seconds, so a stuck timer thread
  // leads to a numbered exit and not to a hang.
  auto wait_for = [](auto condition) {
    for (int i = 0; i < 300; i++) {
      if (condition()) return true;
      sleep_seconds(0.01);
    }
    return false;
  };
  RUNTIME_STATUS st;
  // Each call refreshes st, so once the wait for the resume is over, st holds the latest status
  // and its wss can be checked. A failed read counts as not suspended.
  auto suspended = [&] { return read_runtime_status(st) == 0 && st.suspended; };
  if (!wait_for(suspended)) _exit(102);
  client->channel(CHANNEL_CONTROL).post("<resume/>");
  if (!wait_for([&] { return !suspended(); })) _exit(103);
  if (st.wss != 2048) _exit(104);
  char message[SHM_TEXT_SIZE] = {0};
  if (!wait_for([&] { return client->channel(CHANNEL_STATUS).take(message); })) _exit(105);
  if (!strstr(message, "<current_cpu_time>")) _exit(106);
  if (elapsed_seconds() <= 0) _exit(107);
  zemlo_finish(7);
}

TEST_F(StartupTest, RealTimerThreadAndWorkerTimerEndTheJob) {
  write_init_data("<shm_key>-1</shm_key>\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    redirect_stderr("job_stderr.txt");
    run_job_with_real_clocks();
    // Reached only if the job function returns; 99 differs from the expected 7 and from the step
    // numbers.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "100+ marks the step that failed";
  EXPECT_EQ(read_file(slot_file("zemlo_finish_called")), "7\n");
  EXPECT_FALSE(path_exists(slot_file("zemlo_lockfile")));
  std::string err = read_file(slot_file("job_stderr.txt"));
  EXPECT_NE(err.find(" called zemlo_finish(7)\n"), std::string::npos) << err;
  EXPECT_FALSE(has_sanitizer_report(err)) << err;
}

}  // namespace

namespace {

// A supervised job in a child process of the test: the test is the client.
class SupervisorTest : public StartupTest {
 protected:
  void SetUp() override {
    // Comes first because it enters the slot directory, where the mapped file and the init data
    // have to be created.
    StartupTest::SetUp();
    void* p = nullptr;
    ASSERT_EQ(make_shmem_file("zemlo_mmap_file", sizeof(CLIENT_SHMEM), &p), 0);
    client_ = static_cast<CLIENT_SHMEM*>(p);
    // Names the test process as the client, a process that stays alive for as long as the job
    // runs.
    write_init_data("<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
  }
  void TearDown() override {
    std::string err = read_file(slot_file("job_stderr.txt"));
    EXPECT_FALSE(has_sanitizer_report(err)) << err;
    unmap_shmem_file(client_, sizeof(CLIENT_SHMEM));
    StartupTest::TearDown();
  }
  // Forks the supervisor; its job process runs `job` and ends with its result.
  pid_t start(int (*job)()) {
    pid_t pid = fork();
    if (pid == 0) {
      redirect_stderr("job_stderr.txt");
      set_runtime_env(nullptr);
      RUNTIME_OPTIONS options = driver_options();
      options.fork_supervisor = 1;
      options.timer_sends_status = 1;
      if (init_runtime_with_options(options) != 0) _exit(100);
      // Ends without running the exit handlers and static destructors that the fork copied from
      // the test program.
      _exit(job());
    }
    return pid;
  }
  // Returns -1 when the wait fails or a signal killed the process, a value no exit status can
  // have.
  static int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  CLIENT_SHMEM* client_ = nullptr;
};

// The job process: publishes its pid, then waits to be stopped or killed.
static int waiting_job() {
  gk_test::write_file("job_pid", std::to_string(getpid()));
  for (;;) pause();
}

// One-letter state of a process from /proc ("" when gone).
static std::string process_state(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last closing one is the reliable mark. The state letter is two places further: in "12 (job) T
  // 1" the mark is at 7 and the letter at 9.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

// Tries 500 times with 10 milliseconds between, so a condition that never holds fails after about
// five seconds.
static bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; i++) {
    if (condition()) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(SupervisorTest, FinishesWithTheJobsExitCode) {
  pid_t pid = start([] {
    sleep_seconds(0.3);
    return 3;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 3);
  EXPECT_EQ(read_file(slot_file("zemlo_finish_called")), "3\n");
  EXPECT_FALSE(path_exists(slot_file("zemlo_lockfile")));
}

TEST_F(SupervisorTest, SuspendResumeAndQuitReachTheJob) {
  pid_t pid = start(waiting_job);
  ASSERT_GT(pid, 0);
  std::string job;
  // An empty text means the job has not published its pid yet, and the pid is needed to look up
  // its state.
  ASSERT_TRUE(eventually([&] { return !(job = read_file(slot_file("job_pid"))).empty(); }));
  ASSERT_TRUE(client_->channel(CHANNEL_CONTROL).post("<suspend/>"));
  // T is the kernel's letter for a stopped process, so the suspend has stopped the job process
  // itself.
  EXPECT_TRUE(eventually([&] { return process_state(job) == "T"; }));
  // The post is repeated because the channel refuses a message until the previous one has been
  // taken.
  ASSERT_TRUE(eventually([&] { return client_->channel(CHANNEL_CONTROL).post("<resume/>"); }));
  EXPECT_TRUE(eventually([&] { return process_state(job) != "T"; }));
  // The job process itself reports status; the supervisor does not.
  EXPECT_TRUE(eventually([&] { return client_->channel(CHANNEL_STATUS).is_full(); }));
  ASSERT_TRUE(eventually([&] { return client_->channel(CHANNEL_CONTROL).post("<quit/>"); }));
  EXPECT_EQ(wait_exit(pid), 0);
  // A quit ends the supervisor with status 0 but is not a finish, so the finish file must not
  // appear.
  EXPECT_FALSE(path_exists(slot_file("zemlo_finish_called")));
}

TEST_F(SupervisorTest, AbortKillsTheJob) {
  pid_t pid = start(waiting_job);
  ASSERT_GT(pid, 0);
  // Makes sure the job process is running before the abort is sent.
  ASSERT_TRUE(eventually([&] { return path_exists(slot_file("job_pid")); }));
  ASSERT_TRUE(client_->channel(CHANNEL_CONTROL).post("<abort/>"));
  EXPECT_EQ(wait_exit(pid), 194);
}

}  // namespace
