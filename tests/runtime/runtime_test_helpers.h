// Fakes and a fixture for the runtime's unit tests: a fake operating system
// (clock, sleep, process probe, process end) and a scratch slot directory
// that each test runs in, with a fresh runtime state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/startup.h"
#include "runtime/timer.h"
#include "tests/common/test_util.h"

// Thrown by FakeEnv::end_process in place of ending the test process.
struct ProcessEnded {
  int status;
};

class FakeEnv : public RUNTIME_ENV {
 public:
  double clock = 1700000000.25;
  std::vector<double> sleeps;
  std::vector<int> probes;
  std::map<int, int> probe_errno;  // pid -> errno of kill(pid, 0); absent = alive
  std::function<void()> on_sleep;  // runs after each sleep

  double now() override { return clock; }
  void sleep(double seconds) override;
  int probe_process(int pid) override;
  [[noreturn]] void end_process(int status) override;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  RUNTIME_STATE& state() { return runtime_state(); }
  // Attaches `area` as the client's shared area with the given options.
  void attach(const RUNTIME_OPTIONS& options);
  // Runs `n` timer ticks; each must go on.
  void run_ticks(int n);
  // Takes the message waiting on a channel ("" when empty).
  std::string take(SHM_CHANNEL_INDEX index);
  void post(SHM_CHANNEL_INDEX index, const char* text);
  std::string slot_file(const std::string& name) const { return dir_.file(name); }

  // The options the job driver starts the runtime with.
  static RUNTIME_OPTIONS driver_options();

  FakeEnv env_;
  CLIENT_SHMEM area_{};

 private:
  gk_test::TempDir dir_{"runtime"};
  std::string old_cwd_;
  FILE_RETRY_ENV old_retry_env_{};
};
