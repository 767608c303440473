#include "tests/runtime/runtime_test_helpers.h"

#include <unistd.h>

#include <cerrno>

#include "support/base.h"
#include "support/diagnostics.h"

void FakeEnv::sleep(double seconds) {
  sleeps.push_back(seconds);
  clock += seconds;
  if (on_sleep) on_sleep();
}

int FakeEnv::probe_process(int pid) {
  probes.push_back(pid);
  auto it = probe_errno.find(pid);
  return it == probe_errno.end() ? 0 : it->second;
}

void FakeEnv::end_process(int status) { throw ProcessEnded{status}; }

// Failed opens and deletes retry after random waits; the tests need not wait.
static void skip_sleep(double) {}

void RuntimeTest::SetUp() {
  old_retry_env_ = set_file_retry_env(FILE_RETRY_ENV{wall_clock, skip_sleep});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  old_cwd_ = cwd;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // Diagnostics up without redirection, so the runtime leaves stderr alone.
  if (!diagnostics_initialized()) (void)init_diagnostics_named(0, "stdout", "stderr");
  reset_runtime_state();
  set_runtime_env(&env_);
}

void RuntimeTest::TearDown() {
  set_runtime_env(nullptr);
  reset_runtime_state();
  set_file_retry_env(old_retry_env_);
  ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
}

void RuntimeTest::attach(const RUNTIME_OPTIONS& options) {
  state().options = options;
  state().link.area = &area_;
  // A client that keeps its heartbeats coming; tests of the watch set their
  // own deadline.
  state().heartbeat_deadline = 1 << 30;
}

void RuntimeTest::run_ticks(int n) {
  for (int i = 0; i < n; i++) ASSERT_TRUE(timer_tick()) << "tick " << i;
}

std::string RuntimeTest::take(SHM_CHANNEL_INDEX index) {
  char buf[SHM_TEXT_SIZE];
  return area_.channel(index).take(buf) ? std::string(buf) : std::string();
}

void RuntimeTest::post(SHM_CHANNEL_INDEX index, const char* text) {
  ASSERT_TRUE(area_.channel(index).post(text));
}

RUNTIME_OPTIONS RuntimeTest::driver_options() {
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  return options;
}
