// Shared by the reliability suites (crash and restart, injected faults,
// many jobs in one VirtualBox home): finding the job's and the VMs'
// processes, reading what a killed job left behind, and the figures each
// suite prints. Test-only. Every function may be called from any thread; a
// JobHarness itself stays with the thread that made it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/e2e/job_harness.h"

namespace gk_test {

// True when GK_LONG is set to something other than "" or "0": the suites
// then run their long variants.
bool long_run();

// The guestkeeper process working in `slot` (its current folder), or 0.
pid_t job_process(const std::string& slot);
// Polls job_process() for up to `seconds`.
pid_t wait_for_job_process(const std::string& slot, double seconds);
// The same as a pidfd (-1 when none came): a handle that stays with that
// process, so a signal sent through it later never reaches another process
// given the same id after the job ended (ids come round fast on a busy host).
// The caller closes it.
int wait_for_job_handle(const std::string& slot, double seconds);
// Sends SIGKILL through such a handle; false when the process has ended.
bool kill_job(int handle);

// The stand-in's VM processes whose machine file lies under `folder` (the
// VM base folder is the slot, so a slot names one job's VMs).
std::vector<pid_t> vm_processes(const std::string& folder);

// vbox_checkpoint.xml as a restarted job would read it.
struct CHECKPOINT_SEEN {
  bool present = false;
  bool whole = false;  // the closing tag is there and elapsed_time parses
  double elapsed = 0;
  double cpu = 0;
};
CHECKPOINT_SEEN read_checkpoint(const std::string& slot);

// The fraction_done values of a run's progress reports (the report that
// carries the VM's process id is sent before the first pass and left out).
std::vector<double> progress_fractions(const JobResult& result);

// Entries naming `vm` in the stand-in's registry text (`list vms`).
size_t registrations(const JobResult& result, const std::string& vm);

// Whether the run ended as expected; when not, the harness's expect_end
// reports how (under `where`).
bool check_end(const JobResult& result, const ExpectedEnd& expected, const std::string& vm,
               const std::string& where);

// A copy of `setup` that starts the same job again in the same slot: nothing
// in the slot or the home is rewritten and no step is taken while it runs.
JobSetup restart_of(const JobSetup& setup);

// The figures a suite prints at its end, one line the reliability script
// picks up: "[reliability] NAME: rounds=R faults=F failures=X".
struct FIGURES {
  std::atomic<int> rounds{0};
  std::atomic<int> faults{0};
  std::atomic<int> failures{0};
  void print(const std::string& name, const std::string& more = "") const;
};

// A failed check in a worker thread: counted, and reported as a gtest
// failure with the lane's context.
void lane_failure(FIGURES& figures, const std::string& lane, const std::string& what,
                  const JobResult* result = nullptr);

}  // namespace gk_test
