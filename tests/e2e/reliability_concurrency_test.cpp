// Many jobs at once in one VirtualBox home, as on a volunteer's machine with
// many cores: 16 guestkeepers drive the stand-in together while "session
// locked" errors are injected at random into their commands. Every job must
// complete, and the home must end consistent: no VM registered, no job medium
// left, no VM process, no half-written state file, and the stand-in still
// reading its registry.
//
// GK_LONG=1 runs the round five times.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"

namespace gk_test {
namespace {

const int kJobs = 16;
// Commands a job runs in each of its phases; a lock error may hit any of them.
const char* const kLockable[] = {"showvminfo",    "showhdinfo",   "createvm",     "modifyvm", "storagectl",
                                 "storageattach", "bandwidthctl", "sharedfolder", "startvm",  "controlvm",
                                 "snapshot",      "unregistervm", "closemedium"};

std::string wu_name(int job) { return "concurrent_wu_" + std::to_string(job); }

// A checkpoint whenever the client allows one (every 2 s) and a guest that
// completes after 5 s.
JobSetup concurrent_job(int job) {
  JobSetup setup;
  setup.job_xml = standard_job("<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n");
  setup.scenario = "run 5 cpu=0\ncomplete zemlo_finished 0\n";
  setup.client_args = {"--checkpoint-period", "2", "--wu-name", wu_name(job), "--slot-number",
                       std::to_string(job)};
  setup.timeout = 240;
  return setup;
}

// Until `stop`, replaces the home's fault file every tenth of a second or so
// with a lock error for the next two commands of a randomly chosen kind. Each
// rule's text is new, so its count starts from 0.
void inject_lock_errors(const std::string& home, const std::atomic<bool>& stop, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, sizeof kLockable / sizeof kLockable[0] - 1);
  std::uniform_real_distribution<double> pause(0.05, 0.25);
  const std::string path = home + "/standin-faults.txt";
  for (int n = 0; !stop; ++n) {
    write_file(path + ".new",
               std::string("fail command=") + kLockable[pick(random)] +
                   " times=2 code=0x80bb0007 text=\"The machine is already locked by a session (" +
                   std::to_string(n) + ")\"\n");
    rename((path + ".new").c_str(), path.c_str());
    sleep_seconds(pause(random));
  }
  unlink(path.c_str());
}

// Lock errors the stand-in really gave: the sum of its rule counts.
int fired_faults(const std::string& home) {
  int fired = 0;
  std::string counts = read_file(home + "/standin-fault-counts.txt");
  for (size_t line = 0; line < counts.size(); line = counts.find('\n', line) + 1) {
    fired += atoi(counts.c_str() + line);
    if (counts.find('\n', line) == std::string::npos) break;
  }
  return fired;
}

std::vector<std::string> half_written_files(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.find(".tmp") != std::string::npos || name.find(".new") != std::string::npos)
      found.push_back(name);
  }
  closedir(dir);
  return found;
}

// One round: kJobs jobs in their own slots, one VirtualBox home.
void run_round(int round, FIGURES& figures) {
  TempDir shared("gk-e2e-shared-home");
  const std::string home = shared.file("virtualbox");
  make_dirs(home);
  // Each harness's VirtualBox home becomes the shared one. All harnesses live
  // until every job has ended: a harness cleans up every VM in its home.
  std::vector<std::unique_ptr<JobHarness>> harnesses;
  for (int job = 0; job < kJobs; ++job) {
    harnesses.emplace_back(new JobHarness());
    remove_tree(harnesses.back()->vbox_home());
    ASSERT_EQ(0, symlink(home.c_str(), harnesses.back()->vbox_home().c_str()));
  }
  std::atomic<bool> stop{false};
  std::thread injector(inject_lock_errors, home, std::cref(stop), 77u + round);
  std::vector<JobResult> results(kJobs);
  std::vector<std::thread> jobs;
  for (int job = 0; job < kJobs; ++job) {
    jobs.emplace_back([&, job] { results[job] = harnesses[job]->run(concurrent_job(job)); });
  }
  for (std::thread& t : jobs) t.join();
  stop = true;
  injector.join();
  figures.rounds += kJobs;
  figures.faults += fired_faults(home);

  const std::string where = "round " + std::to_string(round);
  for (int job = 0; job < kJobs; ++job) {
    if (!check_end(results[job], finished(0), vm_name_for(wu_name(job)),
                   where + " job " + std::to_string(job))) {
      figures.failures++;
    }
    if (!vm_processes(harnesses[job]->slot()).empty()) {
      lane_failure(figures, where + " job " + std::to_string(job), "a VM process outlived its job");
    }
  }
  RunResult vms = harnesses[0]->vboxmanage({"list", "vms"});
  RunResult hdds = harnesses[0]->vboxmanage({"list", "hdds"});
  RunResult floppies = harnesses[0]->vboxmanage({"list", "floppies"});
  if (vms.exit_status != 0 || hdds.exit_status != 0 || floppies.exit_status != 0) {
    lane_failure(figures, where, "the stand-in cannot read its registry: " + vms.out + vms.err + hdds.err);
  }
  if (!vms.out.empty()) lane_failure(figures, where, "VMs still registered:\n" + vms.out);
  if (!hdds.out.empty() || !floppies.out.empty()) {
    lane_failure(figures, where, "media left:\n" + hdds.out + floppies.out);
  }
  std::vector<std::string> partial = half_written_files(home);
  if (!partial.empty()) lane_failure(figures, where, "half-written state file: " + partial[0]);
}

TEST(ReliabilityConcurrency, SixteenJobsInOneHomeUnderLockErrors) {
  const int rounds = long_run() ? 5 : 1;
  FIGURES figures;
  for (int round = 0; round < rounds; ++round) run_round(round, figures);
  figures.print("concurrency");
  EXPECT_EQ(rounds * kJobs, figures.rounds.load());
  EXPECT_EQ(0, figures.failures.load());
  // Locks that never fired would leave the retries untested.
  EXPECT_GT(figures.faults.load(), 0);
}

}  // namespace
}  // namespace gk_test
