// Crash and restart: guestkeeper is killed with SIGKILL at chosen moments of
// a job's life (bring-up, the main loop, while a snapshot is taken, right
// after a checkpoint) and started again in the same slot, as the client
// does after a power cut. Every job must still complete; the elapsed time
// must never fall behind the last checkpoint; the checkpoint file is always
// whole; the VM is never registered twice; no VM process outlives its job;
// the slot's lock never holds the restarted job back.
//
// Several lanes run at once, each its own job in its own slot and
// VirtualBox home. GK_LONG=1 runs 300 rounds instead of 30.
#include <signal.h>

#include <algorithm>
#include <random>
#include <thread>
#include <tuple>

#include "gtest/gtest.h"
#include "runtime/shmem.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"

namespace gk_test {
namespace {

const int kLanes = 6;
const int kKillsPerJob = 5;  // one kill in each phase, then the job runs to its end
const double kJobDuration = 1000;  // only to read the elapsed time off the progress reports
const char kFirstPass[] = "Preference change detected";
const char kStarted[] = "Successfully started VM.";
const char kCheckpointed[] = "Checkpoint completed.";
const char kLockWait[] = "Can't acquire lockfile";

enum class Phase { kBringUp, kMainLoop, kSnapshot, kCheckpointWrite, kLate };
const char* const kPhaseNames[] = {"bring-up", "main loop", "snapshot", "checkpoint write", "late"};

// A checkpoint every pass (the negative interval outweighs the random first
// offset) and a guest that needs 30 s of its own progress, so that no kill
// round ends the job by itself but the late round's snapshot carries CPU
// time, and the restart after it restores the snapshot.
// Waits until the job has posted a measured CPU time on the status channel.
bool wait_for_cpu_time(const JobHarness& harness, double seconds) {
  double until = wall_clock() + seconds;
  while (element_number(harness.channel_text(CHANNEL_STATUS), "current_cpu_time") <= 0) {
    if (wall_clock() > until) return false;
    sleep_seconds(0.1);
  }
  return true;
}

JobSetup crash_job() {
  JobSetup setup;
  setup.job_xml = standard_job(
      "<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n"
      "<job_duration>" +
      std::to_string(static_cast<int>(kJobDuration)) + "</job_duration>\n");
  setup.scenario = "run 30 cpu=0.1\ncomplete zemlo_finished 0\n";
  setup.client_args = {"--checkpoint-period", "1"};
  setup.timeout = 120;
  return setup;
}

struct CRASH_FIGURES : FIGURES {
  std::atomic<int> jobs{0};
  std::atomic<int> restores{0};
  std::atomic<int> vm_left_running{0};  // VMs a killed job left running, found by the restart
};

class CrashLane {
 public:
  CrashLane(int index, int rounds, CRASH_FIGURES& figures)
      : name_("lane " + std::to_string(index)), rounds_(rounds), figures_(figures), random_(1000u + index) {}

  void run() {
    int done = 0;
    while (done < rounds_) {
      int kills = std::min(kKillsPerJob, rounds_ - done);
      done += run_job(kills);
    }
  }

 private:
  // One job through `kills` kill rounds and its final run; returns the rounds run.
  int run_job(int kills) {
    JobHarness harness;
    JobSetup first = crash_job();
    JobSetup again = restart_of(first);
    const std::string vm = vm_name_for("test_wu");
    double checkpoint = 0;
    int rounds = 0;
    for (; rounds < kills; ++rounds) {
      Phase phase = static_cast<Phase>(rounds % 5);
      const std::string where =
          name_ + " round " + std::to_string(rounds) + " (" + kPhaseNames[rounds % 5] + ")";
      bool ended = false;
      JobResult r = kill_round(harness, rounds == 0 ? first : again, phase, where, ended);
      figures_.rounds++;
      check_left_behind(harness, r, vm, where, checkpoint);
      if (ended) {  // the job finished by itself before the kill
        expect_complete(harness, r, vm, where);
        job_done(r);
        return rounds + 1;
      }
    }
    JobResult r = harness.run(again);
    const std::string where = name_ + " final run";
    check_run(r, where, checkpoint);
    expect_complete(harness, r, vm, where);
    job_done(r);
    return rounds;
  }

  void job_done(const JobResult& r) {
    figures_.jobs++;
    figures_.restores += occurrences(r.log, "Restore from previously saved snapshot.");
  }

  JobResult kill_round(JobHarness& harness, const JobSetup& setup, Phase phase, const std::string& where,
                       bool& ended) {
    const std::string log = harness.slot_file("stderr.txt");
    const std::string commands = harness.vbox_home() + "/standin-commands.log";
    const std::string take = " snapshot " + vm_name_for("test_wu") + " take ";
    const int passes = occurrences(read_file(log), kFirstPass);
    const int starts = occurrences(read_file(log), kStarted);
    const int checkpoints = occurrences(read_file(log), kCheckpointed);
    const int snapshots = occurrences(read_file(commands), take);

    harness.start(setup);
    int job = wait_for_job_handle(harness.slot(), 30);
    bool reached = job >= 0;
    switch (phase) {
      case Phase::kBringUp: sleep_seconds(std::uniform_real_distribution<double>(0, 1.5)(random_)); break;
      case Phase::kMainLoop:
        reached = reached && wait_for_count(log, kFirstPass, passes, 30);
        sleep_seconds(std::uniform_real_distribution<double>(0, 2)(random_));
        break;
      case Phase::kSnapshot: reached = reached && wait_for_count(commands, take, snapshots, 30); break;
      case Phase::kCheckpointWrite:
        reached = reached && wait_for_count(log, kCheckpointed, checkpoints, 30);
        break;
      case Phase::kLate:
        // Once the job has measured its CPU time (every tenth pass) and
        // checkpointed after that, however long those passes take.
        reached = reached && wait_for_count(log, kFirstPass, passes, 30) && wait_for_cpu_time(harness, 120) &&
                  wait_for_count(log, kCheckpointed, occurrences(read_file(log), kCheckpointed), 30);
        sleep_seconds(std::uniform_real_distribution<double>(0, 1)(random_));
        break;
    }
    // A second VM process beside the one this run started would be one an
    // earlier, killed run left behind.
    if (occurrences(read_file(log), kStarted) > starts && vm_processes(harness.slot()).size() > 1) {
      lane_failure(figures_, where,
                   "a VM process of an earlier run is still there: " +
                       std::to_string(vm_processes(harness.slot()).size()) + " VM processes");
    }
    // Through the handle: a job that ended by itself meanwhile is not
    // mistaken for whatever process got its id next.
    bool killed = job >= 0 && kill_job(job);
    if (job >= 0) close(job);
    if (killed) figures_.faults++;
    JobResult r = harness.finish();
    ended = r.outcome == "exited";
    // On a slow machine the job may complete before the moment comes; the
    // caller then checks it as a completed job.
    if (!reached && !ended) lane_failure(figures_, where, "the job never reached the moment of the kill", &r);
    if (!ended && r.outcome != "signaled") lane_failure(figures_, where, "outcome " + r.outcome, &r);
    return r;
  }

  // What a killed (or ended) run leaves: a whole checkpoint that never goes
  // back, the VM registered once at most, one VM process at most.
  void check_left_behind(JobHarness& harness, const JobResult& r, const std::string& vm,
                         const std::string& where, double& checkpoint) {
    check_run(r, where, checkpoint);
    CHECKPOINT_SEEN seen = read_checkpoint(harness.slot());
    if (seen.present && !seen.whole) lane_failure(figures_, where, "the checkpoint file is not whole", &r);
    if (seen.present && seen.elapsed + 1e-6 < checkpoint) {
      lane_failure(figures_, where,
                   "the checkpoint went back from " + std::to_string(checkpoint) + " to " +
                       std::to_string(seen.elapsed),
                   &r);
    }
    if (seen.present) checkpoint = std::max(checkpoint, seen.elapsed);
    if (registrations(r, vm) > 1) lane_failure(figures_, where, "the VM is registered twice", &r);
    size_t running = vm_processes(harness.slot()).size();
    if (running > 1) lane_failure(figures_, where, std::to_string(running) + " VM processes for one job", &r);
    if (running == 1) figures_.vm_left_running++;
  }

  // Checks of the run itself: its lock was free, and its elapsed time
  // started from the checkpoint it found.
  void check_run(const JobResult& r, const std::string& where, double checkpoint) {
    if (r.log.find(kLockWait) != std::string::npos)
      lane_failure(figures_, where, "the slot's lock held a run back", &r);
    std::vector<double> fractions = progress_fractions(r);
    if (fractions.empty()) return;
    double lowest = *std::min_element(fractions.begin(), fractions.end());
    // Reports carry six significant digits.
    if (lowest * kJobDuration + 0.01 < checkpoint) {
      lane_failure(figures_, where,
                   "elapsed time went back to " + std::to_string(lowest * kJobDuration) +
                       " s, behind the checkpoint at " + std::to_string(checkpoint) + " s",
                   &r);
    }
  }

  void expect_complete(JobHarness& harness, const JobResult& r, const std::string& vm,
                       const std::string& where) {
    if (r.end_file != "zemlo_finish_called" || r.end_text != finish_text(0) || r.exit_status != 0) {
      lane_failure(figures_, where,
                   "the job did not complete: " + r.outcome + " " + r.end_file + " " + r.end_text, &r);
    }
    if (registrations(r, vm) != 0) lane_failure(figures_, where, "the VM is still registered", &r);
    if (!vm_processes(harness.slot()).empty())
      lane_failure(figures_, where, "a VM process outlived its job", &r);
    std::string media = harness.vboxmanage({"list", "hdds"}).out;
    if (media.find(harness.slot()) != std::string::npos)
      lane_failure(figures_, where, "media left: " + media, &r);
  }

  std::string name_;
  int rounds_;
  CRASH_FIGURES& figures_;
  std::mt19937 random_;
};

// A power cut while a completed job cleans up: its guest's completion file
// and result are in the shared folder, its snapshot is deleted, the VM is
// still registered. The restart must finish the job from the guest's file,
// not try to restore the snapshot that is gone, and leave nothing behind.
TEST(ReliabilityCrash, AJobCutOffDuringItsFinalCleanUpFinishesOnRestart) {
  JobHarness harness;
  JobSetup first = crash_job();
  first.scenario = "run 2 cpu=0.2\nwait go\nwrite result.txt 42\ncomplete zemlo_finished 0\n";
  // The clean-up is held after the snapshots are gone, until the cut.
  first.faults = "delay command=storagectl match=\"--remove\" times=1 seconds=300 until=never\n";
  harness.start(first);
  // The guest completes once a checkpoint holds CPU time (read every tenth
  // pass), so that a restart which brought the VM up would ask for the
  // snapshot.
  double until = wall_clock() + 120;
  while (read_checkpoint(harness.slot()).cpu <= 0 && wall_clock() < until) sleep_seconds(0.1);
  write_file(harness.slot_file("shared/go"), "");
  ASSERT_TRUE(harness.wait_for_log("Removing storage controller(s) from VM.", 120));
  ASSERT_TRUE(wait_for_count(harness.vbox_home() + "/standin-commands.log", "--remove", 0, 30));
  // Logged before the stand-in counts the rule: the cut waits for the count.
  ASSERT_TRUE(wait_for_count(harness.vbox_home() + "/standin-fault-counts.txt", "--remove", 0, 30));
  kill_processes_in(harness.slot());
  JobResult cut = harness.finish();
  ASSERT_EQ("signaled", cut.outcome) << cut.log;
  ASSERT_NE(std::string::npos, cut.log.find("Deleting stale snapshot.")) << cut.log;
  ASSERT_GT(read_checkpoint(harness.slot()).cpu, 0) << cut.log;

  JobResult r = harness.run(restart_of(first));
  expect_end(r, finished(0, {"The job's end was decided in an earlier run"}), test_vm());
  const std::string restart_log = r.log.substr(cut.log.size());
  EXPECT_EQ(std::string::npos, restart_log.find("Restore from previously saved snapshot.")) << restart_log;
  EXPECT_EQ(std::string::npos, restart_log.find("Starting VM.")) << restart_log;
  EXPECT_EQ("42", read_file(harness.slot_file("shared/result.txt")));
  EXPECT_TRUE(vm_processes(harness.slot()).empty());
  EXPECT_EQ(std::string::npos, harness.vboxmanage({"list", "hdds"}).out.find(harness.slot()));
}

// Ends that remove the VM, each cut off by a power cut at two points of its
// clean-up: once the snapshots are deleted (the VM can no longer be
// restored), and once the disk is deleted too (it can no longer be started
// at all). The restart must end the job with the status and message the
// earlier run had decided, without bringing the VM up, and leave nothing.
struct DecidedEnd {
  const char* name;
  const char* last_steps;  // the guest's, after the test lets it go on
  bool abort;  // the client aborts the job instead
  int status;
  const char* message;  // a notice's text as the guest's file holds it; "" for a plain finish
};

void PrintTo(const DecidedEnd& end, std::ostream* os) { *os << end.name; }

struct CleanUpCut {
  const char* name;
  const char* faults;  // hold the clean-up at that point
  const char* held;  // the held command, as the command log shows it
};

void PrintTo(const CleanUpCut& cut, std::ostream* os) { *os << cut.name; }

const DecidedEnd kDecidedEnds[] = {
    {"GuestPoweredOff", "poweroff\n", false, 0, ""},
    {"Abort", "", true, 194, ""},
    {"GuestOutOfMemory", "vmlog EXIT_OUT_OF_MEMORY\n", false, 205, ""},
    {"CompletionNotice", "complete zemlo_finished 3 Out of input\n", false, 1, "Out of input\n"},
};

const CleanUpCut kCleanUpCuts[] = {
    {"AfterSnapshotsDeleted", "delay command=storagectl match=\"--remove\" times=1 seconds=300 until=never\n",
     "--remove"},
    {"AfterDiskDeleted",
     "delay command=closemedium match=\"closemedium floppy\" times=1 seconds=300 until=never\n",
     "closemedium floppy"},
};

class CutCleanUp : public ::testing::TestWithParam<std::tuple<DecidedEnd, CleanUpCut>> {};

TEST_P(CutCleanUp, FinishesOnRestartAsTheEarlierRunDecided) {
  const DecidedEnd& end = std::get<0>(GetParam());
  const CleanUpCut& cut = std::get<1>(GetParam());
  JobHarness harness;
  JobSetup first;
  // A checkpoint every pass; the floppy's medium is closed after the disk's.
  first.job_xml = standard_job(
      "<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>\n"
      "<enable_floppyio/>\n");
  first.client_args = {"--checkpoint-period", "1"};
  first.timeout = 120;
  first.scenario = std::string("run 2 cpu=0.2\nwait go\n") + end.last_steps;
  first.faults = cut.faults;
  harness.start(first, true);
  // The end comes once a checkpoint holds CPU time (read every tenth pass),
  // so that a restart which brought the VM up would ask for the snapshot.
  double until = wall_clock() + 120;
  while (read_checkpoint(harness.slot()).cpu <= 0 && wall_clock() < until) sleep_seconds(0.1);
  ASSERT_GT(read_checkpoint(harness.slot()).cpu, 0);
  if (end.abort) {
    harness.type("abort");
  } else {
    write_file(harness.slot_file("shared/go"), "");
  }
  ASSERT_TRUE(wait_for_count(harness.vbox_home() + "/standin-commands.log", cut.held, 0, 120));
  // The stand-in logs a command before it takes its lock and counts the
  // rule: the cut waits for the count too, or the restart's clean-up would
  // meet the same hold again.
  ASSERT_TRUE(wait_for_count(harness.vbox_home() + "/standin-fault-counts.txt", cut.held, 0, 120));
  kill_processes_in(harness.slot());
  JobResult cut_off = harness.finish();
  ASSERT_EQ("signaled", cut_off.outcome) << cut_off.log;
  EXPECT_NE(std::string::npos, read_file(harness.slot_file("vbox_decided_end.xml"))
                                   .find("<status>" + std::to_string(end.status) + "</status>"))
      << cut_off.log;
  ASSERT_NE(std::string::npos, cut_off.log.find("Deleting stale snapshot.")) << cut_off.log;
  ASSERT_EQ(std::string(cut.name) == "AfterDiskDeleted", !path_exists(harness.slot_file("vm_image.vdi")));

  JobResult r = harness.run(restart_of(first));
  ExpectedEnd expected = finished(end.status, {"The job's end was decided in an earlier run"});
  if (*end.message) expected.end_text = finish_text(end.status, end.message, true);
  expect_end(r, expected, test_vm());
  const std::string restart_log = r.log.substr(cut_off.log.size());
  EXPECT_EQ(std::string::npos, restart_log.find("Restore from previously saved snapshot.")) << restart_log;
  EXPECT_EQ(std::string::npos, restart_log.find("Starting VM.")) << restart_log;
  EXPECT_TRUE(vm_processes(harness.slot()).empty());
  EXPECT_EQ(std::string::npos, harness.vboxmanage({"list", "hdds"}).out.find(harness.slot()));
}

INSTANTIATE_TEST_SUITE_P(Ends, CutCleanUp,
                         ::testing::Combine(::testing::ValuesIn(kDecidedEnds),
                                            ::testing::ValuesIn(kCleanUpCuts)),
                         [](const ::testing::TestParamInfo<CutCleanUp::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST(ReliabilityCrash, EveryJobSurvivesKillsAtAnyMoment) {
  const int rounds_per_lane = long_run() ? 50 : kKillsPerJob;
  CRASH_FIGURES figures;
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.emplace_back([i, rounds_per_lane, &figures] { CrashLane(i, rounds_per_lane, figures).run(); });
  }
  for (std::thread& lane : lanes) lane.join();
  figures.print("crash-restart", "jobs=" + std::to_string(figures.jobs.load()) +
                                     " restores=" + std::to_string(figures.restores.load()) +
                                     " vm_left_running=" + std::to_string(figures.vm_left_running.load()));
  EXPECT_EQ(kLanes * rounds_per_lane, figures.rounds.load());
  EXPECT_EQ(0, figures.failures.load());
  // The late rounds leave CPU time in the checkpoint, so some restart must
  // have restored a snapshot; otherwise that path went untested.
  EXPECT_GT(figures.restores.load(), 0);
}

}  // namespace
}  // namespace gk_test
