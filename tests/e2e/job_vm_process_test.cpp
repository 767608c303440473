// The job and its VM process, end to end: what the driver does once the
// process it knows as the VM's has gone.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/process_table.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace {

// A process of the test's own that sleeps until it is killed; reaped by
// the destructor.
class Bystander {
 public:
  Bystander() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) pause();
    }
    start_ = process_start_ticks(pid_);
  }
  ~Bystander() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool untouched() const {
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    return is_same_process(pid_, start_) && errno == 0 && nice_value == 0;
  }

 private:
  pid_t pid_;
  unsigned long long start_;
};

// A guest held until the driver's first main-loop pass, then `scenario`.
JobSetup job_seen_online(const std::string& scenario) {
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "wait online_seen\n" + scenario;
  setup.once_started = [](JobHarness& h) {
    EXPECT_TRUE(h.wait_for_log("Preference change detected", 120));
    write_file(h.slot_file("shared/online_seen"), "");
  };
  return setup;
}

// The VM's log names as its process one that is not (the test's bystander,
// older than the VM, as a process that took a dead VM process's id would
// be); the VM then dies. The job ends as a crash ends, and the bystander is
// neither reniced at the start or the end, nor killed.
TEST(VmProcessIdentity, ProcessAtTheLoggedIdIsNeitherRenicedNorKilled) {
  Bystander bystander;
  ASSERT_TRUE(bystander.untouched());
  JobHarness h;
  JobSetup setup = job_seen_online("run 2\ncrash\n");
  setup.faults = "vmlog-process-id pid=" + std::to_string(bystander.pid()) + "\n";
  const JobResult r = h.run(setup);
  expect_end(r,
             finished(194, {"Process " + std::to_string(bystander.pid()) +
                                ", named as the VM process, started before the VM: it is left alone.",
                            "VM Premature Shutdown Detected."}),
             test_vm());
  EXPECT_TRUE(bystander.untouched());
}

}  // namespace
}  // namespace gk_test
