// The job and its VM, end to end: what the driver does once the process it
// knows as the VM's has gone, how it learns of changes made to the VM from
// outside, and how its own pause is confirmed (the state query runs only
// when something can have changed).
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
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

// The stand-in's command log as it is now.
std::string commands_of(const JobHarness& h) { return read_file(h.vbox_home() + "/standin-commands.log"); }

// The command lines of the log after the first line holding `mark`.
std::vector<std::string> commands_after(const std::string& log, const std::string& mark) {
  std::vector<std::string> lines;
  const size_t at = log.find(mark);
  if (at == std::string::npos) return lines;
  std::istringstream rest(log.substr(log.find('\n', at) + 1));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  return lines;
}

bool wait_for_command(const JobHarness& h, const std::string& mark, const std::string& command) {
  for (double waited = 0; waited < 120; waited += 0.05) {
    for (const std::string& line : commands_after(commands_of(h), mark)) {
      if (line.find(command) != std::string::npos) return true;
    }
    sleep_seconds(0.05);
  }
  return false;
}

// Starts an idle job with the client reading actions and the stand-in
// taking `faults`; true once its first main-loop pass has run.
bool start_idle_job(JobHarness& h, const std::string& faults = "") {
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = kIdleGuest;
  setup.faults = faults;
  h.start(setup, true);
  return h.wait_for_log("Preference change detected", 120);
}

// Paused from outside (as in VirtualBox's window), which VBox.log records:
// the driver's next command asks for the state, and the one after resumes
// the VM the client never suspended; the job then ends as a quit ends it.
TEST(VmChangedFromOutside, PauseRecordedInTheLogIsAskedAboutAndUndone) {
  JobHarness h;
  ASSERT_TRUE(start_idle_job(h));
  const std::string pause = "controlvm " + test_vm() + " pause";
  ASSERT_EQ(0, h.vboxmanage({"controlvm", test_vm(), "pause"}).exit_status);
  const std::string resume = "controlvm " + test_vm() + " resume";
  EXPECT_TRUE(wait_for_command(h, pause, resume)) << commands_of(h);
  h.type("quit");
  const JobResult r = h.finish();
  expect_end(r, temporary(temporary_text(86400)), test_vm());
  const std::vector<std::string> after = commands_after(r.commands, pause);
  ASSERT_GE(after.size(), 3u) << r.commands;
  EXPECT_NE(std::string::npos, after[0].find("showvminfo " + test_vm() + " ")) << r.commands;
  EXPECT_NE(std::string::npos, after[1].find(resume)) << r.commands;
  // The driver's own resume is confirmed by one query.
  EXPECT_NE(std::string::npos, after[2].find("showvminfo " + test_vm() + " ")) << r.commands;
}

// The client's suspend pauses the VM; the pass after the pause confirms it
// from the line VBox.log writes for it, without asking VirtualBox, or, when
// that line never comes, with one state query. Either way the change is
// logged, and the client's resume is confirmed by a query. Every pass after
// the pause refreshes the state before it looks at the client's resume, so
// the commands between the pause and the resume are exactly that pass's.
TEST(OwnPause, ConfirmedByItsLogLineOrElseByOneQuery) {
  struct Case {
    const char* name;
    const char* faults;
    int queries_after_pause;
  } cases[] = {
      {"the pause's line is logged", "", 0},
      {"the pause's line never comes", "vmlog-quiet-pause\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    ASSERT_TRUE(start_idle_job(h, c.faults));
    const std::string pause = "controlvm " + test_vm() + " pause";
    const std::string resume = "controlvm " + test_vm() + " resume";
    h.type("suspend");
    ASSERT_TRUE(wait_for_command(h, "startvm " + test_vm(), pause)) << commands_of(h);
    ASSERT_TRUE(h.wait_for_log("new = 'paused')", 120));
    h.type("resume");
    ASSERT_TRUE(wait_for_command(h, pause, resume)) << commands_of(h);
    h.type("quit");
    const JobResult r = h.finish();
    expect_end(r, temporary(temporary_text(86400)), test_vm());
    const std::vector<std::string> after = commands_after(r.commands, pause);
    const auto resumed = std::find_if(after.begin(), after.end(),
                                      [&](const std::string& line) { return contains(line, resume); });
    ASSERT_NE(resumed, after.end()) << r.commands;
    const long queries = std::count_if(after.begin(), resumed, [&](const std::string& line) {
      return contains(line, "showvminfo " + test_vm() + " ");
    });
    EXPECT_EQ(queries, c.queries_after_pause) << r.commands;
    EXPECT_EQ(queries, static_cast<long>(resumed - after.begin())) << "only state queries" << r.commands;
    ASSERT_NE(resumed + 1, after.end()) << r.commands;
    EXPECT_TRUE(contains(*(resumed + 1), "showvminfo " + test_vm() + " ")) << r.commands;
  }
}

// The VM process killed from outside: the driver's next command asks for the
// state, which is the crash's, and the job ends as a crash ends it, after no
// other state query.
TEST(VmChangedFromOutside, KilledVmProcessIsAskedAboutAtOnce) {
  JobHarness h;
  ASSERT_TRUE(start_idle_job(h));
  ASSERT_EQ(0, h.vboxmanage({"standin-killvms"}).exit_status);
  const JobResult r = h.finish();
  expect_end(r, finished(194, {"VM Premature Shutdown Detected."}), test_vm());
  const std::vector<std::string> after = commands_after(r.commands, "standin-killvms");
  ASSERT_GE(after.size(), 2u) << r.commands;
  EXPECT_NE(std::string::npos, after[0].find("showvminfo " + test_vm() + " ")) << r.commands;
  EXPECT_EQ(std::string::npos, after[1].find("showvminfo " + test_vm() + " ")) << r.commands;
}

}  // namespace
}  // namespace gk_test
