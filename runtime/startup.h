// The runtime's start-up steps and its seam to the operating system, shared
// by the runtime's units and the tests (not part of the public interface,
// which is runtime/zemlo_api.h).
#pragma once

#include "runtime/runtime_state.h"

// What the runtime asks of the operating system, behind one seam so that the
// timer logic, the lock wait and the exit path can be tested with fakes.
class RUNTIME_ENV {
 public:
  virtual ~RUNTIME_ENV() = default;
  virtual double now() = 0;  // seconds since the epoch
  virtual void sleep(double seconds) = 0;  // a wait that outlasts signals
  // errno of kill(pid, 0), or 0 when the probe succeeds.
  [[nodiscard]] virtual int probe_process(int pid) = 0;
  // Ends the process with `status`; must not return (a fake throws).
  virtual void end_process(int status) = 0;
};

// The real operating system (wall_clock, sleep_seconds, kill, _exit).
RUNTIME_ENV& system_runtime_env();
// The env in use; set_runtime_env(nullptr) restores the real one. Set it
// only while the timer thread is not running.
RUNTIME_ENV& runtime_env();
void set_runtime_env(RUNTIME_ENV* env);

// The one state of this process.
RUNTIME_STATE& runtime_state();
// Replaces it with a fresh one (closing the lock file of the old). For tests,
// between cases; never while the timer thread runs.
void reset_runtime_state();

// Prints "<prefix> " and the formatted text on standard error.
void runtime_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The lock file, init data and shared area; no thread, no timer (start-up
// steps that a test can run alone). 0 or the first error.
[[nodiscard]] int setup_runtime(const RUNTIME_OPTIONS& options);
