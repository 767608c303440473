// The sample job in a real VM under QEMU, end to end: zemlo-client runs
// guestkeeper, which either drives the VBoxManage stand-in, which runs the
// guest image under qemu-system-x86_64, or, on a host without VirtualBox,
// drives QEMU itself. Every scenario runs both ways (the test's parameter),
// each on one guest boot where the scenario allows. Slow (the guest boots
// under software emulation): label "qemu", run a few at a time.
#include <unistd.h>

#include <cmath>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "support/mfile_digest_net.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"
#include "tests/e2e/runtime_client_helpers.h"
#include "tests/qemu/qemu_guest_helpers.h"

namespace gk_test {

// The parameter's name in test listings, instead of its bytes.
void PrintTo(VM_CONTROLLER controller, std::ostream* out) { *out << controller_name(controller); }

namespace {

// What the QEMU controller logs when a quit could not save the guest's
// memory and kept its disk instead.
const char kQemuQuitDiskOnly[] = "NOTE: QEMU cannot save the guest's memory (";

std::string done_text(int steps) {
  return finish_text(0,
                     "The sample job computed " + std::to_string(steps) +
                         " SHA-256 steps; the result is in result.txt.\n",
                     true);
}

// Lines of a file, counted; the guest appends one to the fraction-done file
// per step.
int line_count(const std::string& path) { return occurrences(read_file(path), "\n"); }

// The step each line of the fraction-done file stands for (the guest writes
// step / steps with four decimals).
std::vector<int> fraction_steps(const std::string& fractions, int steps) {
  std::vector<int> numbers;
  std::istringstream lines(fractions);
  for (double fraction; lines >> fraction;)
    numbers.push_back(static_cast<int>(std::lround(fraction * steps)));
  return numbers;
}

bool wait_for_lines(const std::string& path, int lines, double seconds) {
  return wait_for_count(path, "\n", lines - 1, seconds);
}

void expect_no_qemu_left(const JobHarness& h) {
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "a QEMU process outlived the job";
  EXPECT_FALSE(path_exists(h.qemu_vm_folder(test_vm()))) << "the VM's folder outlived the job";
}

// The sample job of `steps` steps of `step_kib` KiB ended as it should: it
// finished with the guest's message and every one of `log_lines`, the guest's
// result is right, and neither a QEMU nor the VM's folder is left.
void expect_sample_job_done(const JobHarness& h, const JobResult& r, int steps, int step_kib,
                            std::vector<std::string> log_lines) {
  log_lines.push_back("VM Completion File Detected.");
  ExpectedEnd end = finished(0, log_lines);
  end.end_text = done_text(steps);
  expect_end(r, end, test_vm());
  EXPECT_EQ("steps " + std::to_string(steps) + "\nstep_kib " + std::to_string(step_kib) + "\nsha256 " +
                expected_digest(steps, step_kib) + "\n",
            read_file(h.slot_file("shared/result.txt")));
  expect_no_qemu_left(h);
}

// The restarted run went on from its last snapshot's disk: the guest booted
// twice, and the second boot took up a step its own disk held, neither
// further than the first run had come nor before `held_step`. The first run's
// last console lines before its power-off may not reach stderr.txt, so the
// steps are read from the fraction-done file `progress`: one line per step,
// both runs appended. The first run's steps count up from 1; where the count
// breaks, the second run's begin, and they count up to the end. Without a
// break the second run went on exactly where the first stopped.
void expect_resumed_from_snapshot_disk(const JobResult& r, const std::string& progress, int steps_in_all,
                                       int held_step) {
  std::set<std::string> boots;
  for (const GUEST_STEP& step : guest_steps(r.log)) boots.insert(step.boot);
  EXPECT_EQ(2u, boots.size()) << r.log;
  const std::string fractions = read_file(progress);
  std::vector<int> steps = fraction_steps(fractions, steps_in_all);
  ASSERT_FALSE(steps.empty());
  size_t second_run = 1;
  while (second_run < steps.size() && steps[second_run] == steps[second_run - 1] + 1) second_run++;
  EXPECT_EQ(1, steps.front()) << fractions;
  for (size_t i = second_run + 1; i < steps.size(); i++) EXPECT_EQ(steps[i - 1] + 1, steps[i]) << fractions;
  EXPECT_EQ(steps_in_all, steps.back()) << fractions;
  if (second_run < steps.size()) {
    int resumed_from = steps[second_run] - 1;
    // The guest saves a step on its disk before it writes that step's
    // fraction line, so a snapshot taken between the two holds one step more
    // than run 1's progress shows.
    EXPECT_LE(resumed_from, steps[second_run - 1] + 1) << "run 2 went on from further than run 1 had come\n"
                                                       << fractions;
    // Booted from the job's untouched disk it would be 0.
    EXPECT_GE(resumed_from, held_step) << "run 2 did not go on from its last snapshot's disk\n" << fractions;
    // The second boot's console, from its first lines on, reached the log.
    EXPECT_NE(std::string::npos, r.log.find("guest: going on from step " + std::to_string(resumed_from) +
                                            " saved on the own disk"))
        << r.log;
  }
}

// Every step of every run came from one boot, the uptime growing across the
// restarts: the guest kept running in between. (A restarted run relays the
// earlier run's log once more when it starts, so steps are taken once each.)
void expect_one_boot(const JobResult& r, int steps_in_all) {
  std::map<int, GUEST_STEP> by_step;
  for (const GUEST_STEP& step : guest_steps(r.log)) by_step.emplace(step.step, step);
  ASSERT_EQ(static_cast<size_t>(steps_in_all), by_step.size()) << r.log;
  EXPECT_EQ(1, by_step.begin()->first);
  const GUEST_STEP* previous = nullptr;
  for (const auto& entry : by_step) {
    EXPECT_EQ(by_step.begin()->second.boot, entry.second.boot) << "step " << entry.first;
    if (previous) {
      EXPECT_GT(entry.second.uptime, previous->uptime) << "step " << entry.first;
    }
    previous = &entry.second;
  }
  std::set<std::string> boots;
  for (const std::string& line : guest_lines(r.log)) {
    if (line.find("booted at uptime") == 0) boots.insert(line);
  }
  EXPECT_EQ(1u, boots.size()) << r.log;
}

// A checkpoint every pass: the negative interval outweighs the random first
// offset.
void checkpoint_every_pass(JobSetup& setup) {
  size_t interval = setup.job_xml.find("<minimum_checkpoint_interval>");
  ASSERT_NE(std::string::npos, interval);
  setup.job_xml.replace(interval, setup.job_xml.find('\n', interval) - interval,
                        "<minimum_checkpoint_interval>-1000</minimum_checkpoint_interval>");
}

// Waits for one more completed checkpoint than the log holds now.
bool wait_for_next_checkpoint(const JobHarness& h) {
  static const char kCheckpointed[] = "Checkpoint completed.";
  std::string log = h.slot_file("stderr.txt");
  return wait_for_count(log, kCheckpointed, occurrences(read_file(log), kCheckpointed), 60);
}

class QemuJob : public ::testing::TestWithParam<VM_CONTROLLER> {
 protected:
  bool native() const { return GetParam() == VM_CONTROLLER::QEMU; }
  // `guestkeeper --status` of the job: its JSON form comes to hold every one
  // of `parts` (the run record is rewritten within ten passes) and names the
  // hypervisor; its text form answers too.
  void expect_status(const JobHarness& h, const std::vector<std::string>& parts) const {
    RunResult json = h.wait_for_status(parts, 30);
    EXPECT_EQ(0, json.exit_status) << json.err;
    for (const std::string& part : parts)
      EXPECT_NE(std::string::npos, json.out.find(part)) << part << "\n" << json.out;
    const std::string hypervisor = native() ? "qemu" : "virtualbox";
    EXPECT_NE(std::string::npos, json.out.find("\"hypervisor\":\"" + hypervisor + "\"")) << json.out;
    RunResult text = h.status(false);
    EXPECT_NE(std::string::npos, text.out.find("hypervisor:      " + hypervisor + " (")) << text.out;
    printf("guestkeeper --status:\n%s%s", text.out.c_str(), json.out.c_str());
  }
  // The sample job (guest_job) for the controller under test.
  JobSetup job(int steps, int step_kib, const std::string& extra = "") const {
    JobSetup setup = guest_job(steps, step_kib, extra);
    setup.controller = GetParam();
    return setup;
  }
  // Starts `setup` in `h` with a checkpoint every pass and waits until a
  // checkpoint holds the guest's step `held_step`: the guest syncs a step's
  // state to its own disk before it writes the step's fraction, so a
  // checkpoint completed after that holds the step, however few passes the
  // guest's steps span. False, with the log, when that never came.
  ::testing::AssertionResult start_until_checkpointed(JobHarness& h, JobSetup& setup, int held_step,
                                                      bool interactive) const {
    checkpoint_every_pass(setup);
    h.start(setup, interactive);
    if (!wait_for_lines(h.slot_file("shared/progress"), held_step, 300) || !wait_for_next_checkpoint(h)) {
      return ::testing::AssertionFailure() << read_file(h.slot_file("stderr.txt"));
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_P(QemuJob, CompletesWithTheGuestsResultAndItsConsoleInTheLog) {
  const int kSteps = 4, kKib = 512;
  JobHarness h;
  JobResult r = h.run(job(kSteps, kKib));
  expect_sample_job_done(h, r, kSteps, kKib, {});
  // The guest's console reached stderr.txt (through VBox.log behind the
  // stand-in, from QEMU's serial port under the QEMU controller).
  std::vector<std::string> console = guest_lines(r.log);
  ASSERT_FALSE(console.empty()) << r.log;
  EXPECT_EQ(0u, console.front().find("booted at uptime")) << r.log;
  EXPECT_EQ(kSteps, static_cast<int>(guest_steps(r.log).size())) << r.log;
  EXPECT_EQ(kSteps, line_count(h.slot_file("shared/progress")));
  if (native()) {
    EXPECT_NE(std::string::npos, r.log.find("Detected: QEMU (version ")) << r.log;
    EXPECT_EQ(std::string::npos, r.log.find("Detected: VirtualBox")) << r.log;
    EXPECT_EQ("", r.commands) << "VBoxManage was run";
  }
}

TEST_P(QemuJob, SuspendStopsTheGuestAndResumeContinuesIt) {
  const int kSteps = 400, kKib = 256;
  JobHarness h;
  h.start(job(kSteps, kKib), true);
  std::string progress = h.slot_file("shared/progress");
  ASSERT_TRUE(wait_for_lines(progress, 2, 300)) << read_file(h.slot_file("stderr.txt"));

  // The job's disk image is never written: QEMU runs on an overlay over it.
  EXPECT_TRUE(read_file(guest_image_dir() + "/vm_image.vdi") == read_file(h.slot_file("vm_image.vdi")));

  // guestkeeper --status of the running job, on the same boot.
  expect_status(h, {"\"running\":true,", "\"suspended\":false", "\"exists\":true,\"state\":\"running\"",
                    "\"process_running\":true"});

  h.type("suspend");
  ASSERT_TRUE(h.wait_for_state(test_vm(), "paused", 30));
  // The driver saw it too, on its next pass.
  EXPECT_TRUE(h.wait_for_log("new = 'paused'", 30)) << read_file(h.slot_file("stderr.txt"));
  expect_status(h, {"\"running\":true,", "\"suspended\":true", "\"exists\":true,\"state\":\"paused\""});
  // A step under way when the guest stopped may still land; after that, none.
  sleep_seconds(1);
  int frozen = line_count(progress);
  sleep_seconds(6);
  EXPECT_EQ(frozen, line_count(progress));
  EXPECT_EQ("paused", h.vm_state(test_vm()));

  const int running_lines = occurrences(read_file(h.slot_file("stderr.txt")), "new = 'running'");
  h.type("resume");
  ASSERT_TRUE(h.wait_for_state(test_vm(), "running", 30));
  EXPECT_TRUE(h.wait_for_log("new = 'running'", 30, running_lines + 1))
      << read_file(h.slot_file("stderr.txt"));
  EXPECT_TRUE(wait_for_lines(progress, frozen + 2, 120));
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  expect_status(h, {"\"running\":false", "\"ended\":{\"how\":\"finished\",\"status\":194",
                    "\"decided_end\":{\"status\":194", "\"exists\":false"});
  // Steps logged after the resume follow on from the same boot.
  std::vector<GUEST_STEP> steps = guest_steps(r.log);
  ASSERT_GE(steps.size(), 2u) << r.log;
  for (const GUEST_STEP& s : steps) EXPECT_EQ(steps.front().boot, s.boot);
  expect_no_qemu_left(h);
}

// Behind the stand-in the saved state keeps the guest running across the
// restart. QEMU cannot save the memory of a guest that has a 9p folder
// mounted (the sample guest mounts the shared folder), so its controller
// takes a disk snapshot and powers off instead, and says so: the restart goes
// on from that disk.
TEST_P(QemuJob, QuitWithASavedStateRestartsIntoTheSameGuestOrItsDisk) {
  const int kSteps = 60, kKib = 512, kHeldStep = 3;
  JobHarness h;
  JobSetup setup = job(kSteps, kKib, "<enable_vm_savestate_usage/>\n");
  // Checkpoints are taken before the quit, as in a long job: the quit's own
  // state must be what the restart goes on from, not an earlier checkpoint.
  setup.client_args = {
      "--restart-after-temporary-exit", "1", "--delay-factor", "0.00001", "--checkpoint-period", "1"};
  ASSERT_TRUE(start_until_checkpointed(h, setup, kHeldStep, true));
  std::string progress = h.slot_file("shared/progress");
  h.type("quit");
  JobResult r = h.finish();
  expect_sample_job_done(h, r, kSteps, kKib, {});
  ASSERT_EQ(2u, json_runs(r.report).size()) << r.report;
  if (native()) {
    EXPECT_NE(std::string::npos, r.log.find(kQemuQuitDiskOnly)) << r.log;
    EXPECT_NE(std::string::npos, r.log.find("Restore from previously saved snapshot.")) << r.log;
    expect_resumed_from_snapshot_disk(r, progress, kSteps, kHeldStep);
  } else {
    EXPECT_NE(std::string::npos, r.commands.find(" controlvm " + test_vm() + " savestate")) << r.commands;
    expect_one_boot(r, kSteps);
  }
}

// Quit without a saved state powers the VM off, and the restart restores the
// last snapshot's disk (a checkpoint every pass): the guest boots again and
// goes on from the step its own disk held then. Steps of 2 MiB take about a
// quarter of a second here, so the first run is still at work when the quit
// arrives.
TEST_P(QemuJob, QuitWithoutASavedStateRestartsFromTheSnapshotsDisk) {
  const int kSteps = 60, kKib = 2048, kHeldStep = 5;
  JobHarness h;
  JobSetup setup = job(kSteps, kKib);
  setup.client_args = {
      "--restart-after-temporary-exit", "1", "--delay-factor", "0.00001", "--checkpoint-period", "1"};
  ASSERT_TRUE(start_until_checkpointed(h, setup, kHeldStep, true));
  h.type("quit");
  JobResult r = h.finish();
  expect_sample_job_done(h, r, kSteps, kKib, {"Restore from previously saved snapshot."});
  EXPECT_EQ(std::string::npos, r.commands.find(" savestate")) << r.commands;
  expect_resumed_from_snapshot_disk(r, h.slot_file("shared/progress"), kSteps, kHeldStep);
}

// guestkeeper killed with SIGKILL mid-job, after a checkpoint, and started
// again in the same slot, as the client does after a crash. Its QEMU runs in
// a session of its own and outlives it: the restart reattaches to that very
// QEMU, and the guest goes on in the same boot. VirtualBox's VM outlives its
// job too, but a restart powers a VM it finds running off and restores the
// checkpoint: behind the stand-in the guest boots again from the snapshot's
// disk.
// Its own fixture, so that its controllers are listed apart: see the end.
class QemuKilledJob : public QemuJob {};

TEST_P(QemuKilledJob, RestartsIntoItsRunningGuestOrItsCheckpoint) {
  const int kSteps = 60, kKib = 2048, kHeldStep = 5;
  JobHarness h;
  JobSetup setup = job(kSteps, kKib);
  setup.client_args = {"--checkpoint-period", "1"};
  ASSERT_TRUE(start_until_checkpointed(h, setup, kHeldStep, false));
  int handle = wait_for_job_handle(h.slot(), 10);
  ASSERT_GE(handle, 0) << "no guestkeeper in the slot";
  std::vector<long> qemu_before = qemu_processes_under(h.slot());
  EXPECT_TRUE(kill_job(handle));
  close(handle);
  JobResult killed = h.finish();
  EXPECT_EQ("signaled", killed.outcome) << killed.client_out;
  // The QEMU of the killed job is still there, and alone.
  EXPECT_EQ(1u, qemu_before.size());
  EXPECT_EQ(qemu_before, qemu_processes_under(h.slot()));
  // --status of the killed job: cut off, its VM still running.
  expect_status(h, {"\"running\":false", "\"ended\":{\"how\":\"cut_off\"", "\"exists\":true",
                    "\"process_running\":true", "\"snapshots\":[\"zemlo_"});
  if (native() && qemu_before.size() == 1) {
    EXPECT_NE(std::string::npos, h.status(true).out.find("\"pid\":" + std::to_string(qemu_before[0])));
  }

  JobResult r = h.run(restart_of(setup));
  if (native()) {
    expect_sample_job_done(h, r, kSteps, kKib, {"Taking over the VM an earlier run left running."});
    expect_one_boot(r, kSteps);
    // Taken over, not started again.
    EXPECT_EQ(std::string::npos, r.log.substr(killed.log.size()).find("Starting VM.")) << r.log;
  } else {
    expect_sample_job_done(h, r, kSteps, kKib, {"Restore from previously saved snapshot."});
    expect_resumed_from_snapshot_disk(r, h.slot_file("shared/progress"), kSteps, kHeldStep);
  }
}

TEST_P(QemuJob, AbortLeavesNoQemuProcessAndNoVm) {
  JobHarness h;
  JobSetup setup = job(400, 256);
  h.start(setup, true);
  ASSERT_TRUE(wait_for_lines(h.slot_file("shared/progress"), 1, 300)) << read_file(h.slot_file("stderr.txt"));
  ASSERT_FALSE(qemu_processes_under(h.slot()).empty());
  h.type("abort");
  JobResult r = h.finish();
  expect_end(r, finished(194), test_vm());
  expect_no_qemu_left(h);
}

// The host port guestkeeper announced for the guest's web server; 0 until it
// has.
int announced_web_port(const JobHarness& h) {
  std::smatch port;
  std::string webapi = read_file(h.slot_file("vbox_webapi.xml"));
  if (!std::regex_search(webapi, port, std::regex("<host_port>([0-9]+)</host_port>"))) return 0;
  return atoi(port[1].str().c_str());
}

TEST_P(QemuJob, TheForwardedPortReachesTheGuestsWebServer) {
  JobHarness h;
  h.start(job(400, 256), true);
  ASSERT_TRUE(wait_for_lines(h.slot_file("shared/progress"), 1, 300)) << read_file(h.slot_file("stderr.txt"));
  int port = announced_web_port(h);
  ASSERT_GT(port, 0) << read_file(h.slot_file("vbox_webapi.xml"));
  // The guest shows a step on its page right after it appends the step's
  // fraction, so the page may lag the first line by a moment.
  std::string answer;
  for (double until = wall_clock() + 120; wall_clock() < until; sleep_seconds(0.5)) {
    answer = http_get(port);
    if (answer.find(" of 400") != std::string::npos) break;
  }
  h.type("abort");
  JobResult r = h.finish();
  expect_end(r, finished(194), test_vm());
  EXPECT_NE(std::string::npos, answer.find(" 200 ")) << answer;
  EXPECT_NE(std::string::npos, answer.find(" of 400")) << answer;
  // The page is this guest's, of this very boot.
  std::vector<GUEST_STEP> steps = guest_steps(r.log);
  ASSERT_FALSE(steps.empty()) << r.log;
  EXPECT_NE(std::string::npos, answer.find("sample guest, boot " + steps.front().boot)) << answer;
  expect_no_qemu_left(h);
}

// The guest plants a link to a file of the host under the temporary-exit
// file's name, as the folder is passed through. The entry there is the
// guest's request for a temporary exit, but what the link points to is never
// read (it would ask for a 5-second delay with a message): the request reads
// as an empty file, a delay of 0. Nor is the host's file removed.
TEST_P(QemuJob, AGuestsLinkToAHostFileIsNeitherFollowedNorDeleted) {
  TempDir host("gk-host");
  const std::string host_file = host.file("host.txt");
  const std::string kHostText = "5\nhost secret\n";
  write_file(host_file, kHostText);
  // The link stands under the temporary-exit file's name: it is no request
  // of the guest's, so the job runs on to the guest's own end.
  const int kSteps = 100;
  JobHarness h;
  JobSetup setup = job(kSteps, 256);
  for (auto& file : setup.slot_files) {
    if (file.first == "job_input.txt") file.second += "link job_later " + host_file + "\n";
  }
  h.start(setup, true);
  JobResult r = h.finish();
  ExpectedEnd end = finished(0, {"VM Completion File Detected."});
  end.end_text = done_text(kSteps);
  expect_end(r, end, test_vm());
  EXPECT_NE(std::string::npos, r.log.find("planted link job_later -> " + host_file)) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("'job_later' in the shared directory is not a regular file"))
      << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("host secret")) << r.log;
  EXPECT_EQ(kHostText, read_file(host_file));
  expect_no_qemu_left(h);
}

// The QEMU controller runs the job on an overlay over the slot's image: the
// image keeps its checksum through a job that writes its own disk, takes
// checkpoints, is quit and restarted, and is aborted. The slot's entry is a
// hard link to a file kept outside, so that the abort, which deletes the
// entry, leaves the image's bytes to be checked.
TEST(QemuNativeImage, KeepsItsChecksumThroughCheckpointsQuitRestartAndAbort) {
  const int kSteps = 400, kKib = 256, kHeldStep = 3;
  TempDir kept("gk-image");
  const std::string original = read_file(guest_image_dir() + "/vm_image.vdi");
  ASSERT_FALSE(original.empty());
  write_file(kept.file("vm_image.vdi"), original);
  const std::string checksum = md5_hex_text(reinterpret_cast<const unsigned char*>(original.data()),
                                            static_cast<int>(original.size()));
  JobSetup setup = guest_job(kSteps, kKib);
  setup.controller = VM_CONTROLLER::QEMU;
  for (size_t i = 0; i < setup.slot_files.size(); i++) {
    if (setup.slot_files[i].first == "vm_image.vdi") setup.slot_files.erase(setup.slot_files.begin() + i--);
  }
  setup.before_start = [&kept](JobHarness& h) {
    ASSERT_EQ(0, link(kept.file("vm_image.vdi").c_str(), h.slot_file("vm_image.vdi").c_str()));
  };
  checkpoint_every_pass(setup);
  setup.client_args = {
      "--restart-after-temporary-exit", "1", "--delay-factor", "0.00001", "--checkpoint-period", "1"};
  JobHarness h;
  h.start(setup, true);
  ASSERT_TRUE(wait_for_lines(h.slot_file("shared/progress"), kHeldStep, 300) && wait_for_next_checkpoint(h))
      << read_file(h.slot_file("stderr.txt"));
  // No copy: the VM's disk is an overlay naming the image beside its folder.
  RunResult info = run_program({"qemu-img", "info", "-U", h.qemu_vm_folder(test_vm()) + "/disk.qcow2"});
  EXPECT_NE(std::string::npos, info.out.find("backing file: ../vm_image.vdi")) << info.out << info.err;
  EXPECT_NE(std::string::npos, info.out.find("backing file format: vdi")) << info.out;
  h.type("quit");
  // The restarted run's guest writes its disk and is checkpointed again.
  ASSERT_TRUE(h.wait_for_log("Successfully started VM.", 300, 2)) << read_file(h.slot_file("stderr.txt"));
  ASSERT_TRUE(h.wait_for_log("going on from step", 300)) << read_file(h.slot_file("stderr.txt"));
  ASSERT_TRUE(wait_for_next_checkpoint(h)) << read_file(h.slot_file("stderr.txt"));
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  ASSERT_EQ(2u, json_runs(r.report).size()) << r.report;
  const std::string after = read_file(kept.file("vm_image.vdi"));
  EXPECT_EQ(checksum, md5_hex_text(reinterpret_cast<const unsigned char*>(after.data()),
                                   static_cast<int>(after.size())));
  expect_no_qemu_left(h);
}

std::string test_name(const ::testing::TestParamInfo<VM_CONTROLLER>& info) {
  return controller_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Controllers, QemuJob, ::testing::Values(VM_CONTROLLER::STANDIN, VM_CONTROLLER::QEMU),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Controllers, QemuKilledJob,
                         ::testing::Values(VM_CONTROLLER::STANDIN, VM_CONTROLLER::QEMU), test_name);

}  // namespace
}  // namespace gk_test
