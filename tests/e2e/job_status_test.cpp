// What a maintainer sees of a job while trying it: `guestkeeper --status`
// (text and JSON) for a running, a suspended, a killed and an ended job, read
// without disturbing it; a failed VM kept with --keep-failed-vm; the first
// checkpoint without its random offset; zemlo-client's short summary and the
// job's phase on its progress line. Behind the VBoxManage stand-in; the QEMU
// controller's --status is checked in the real-VM suite (tests/qemu).
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"

namespace gk_test {
namespace {

// Name, size and modification time of each entry of a folder (not below it).
std::map<std::string, std::string> folder_stamps(const std::string& folder) {
  std::map<std::string, std::string> stamps;
  RunResult ls = run_program({"/bin/ls", "-A", folder});
  std::string names = ls.out;
  size_t start = 0;
  for (size_t end; (end = names.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string name = names.substr(start, end - start);
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    stamps[name] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
  }
  return stamps;
}

// The lines of `commands` past its first `from` bytes that are not `VBoxManage
// -q showvminfo VM --machinereadable` or `snapshot VM list`.
std::vector<std::string> not_read_only(const std::string& commands, size_t from) {
  std::vector<std::string> others;
  static const std::regex read_only(R"(showvminfo \S+ --machinereadable|snapshot \S+ list)");
  size_t start = from;
  for (size_t end; (end = commands.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = commands.substr(start, end - start);
    if (!std::regex_search(line, read_only)) others.push_back(line);
  }
  return others;
}

std::string command_log(const JobHarness& h) { return read_file(h.vbox_home() + "/standin-commands.log"); }

int json_int(const std::string& json, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":(-?[0-9]+)");
  return std::regex_search(json, m, re) ? std::stoi(m[1]) : -1;
}

// One idle job, looked at as it runs, while suspended, and after its
// guestkeeper is killed with SIGKILL: each time --status says so in both forms,
// takes no lock and asks VirtualBox only its read-only questions.
TEST(JobStatus, RunningSuspendedAndKilledJobsAsTheyAre) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = kIdleGuest;
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 60));
  const std::string vm = test_vm();

  RunResult running = h.wait_for_status({"\"state\":\"running\""}, 30);
  ASSERT_EQ(0, running.exit_status) << running.err;
  EXPECT_NE(std::string::npos, running.out.find("\"running\":true,")) << running.out;
  EXPECT_NE(std::string::npos, running.out.find("\"suspended\":false")) << running.out;
  EXPECT_NE(std::string::npos, running.out.find("\"hypervisor\":\"virtualbox\"")) << running.out;
  EXPECT_NE(std::string::npos, running.out.find("\"vm\":{\"name\":\"" + vm + "\",\"exists\":true"))
      << running.out;
  EXPECT_NE(std::string::npos, running.out.find("\"process_running\":true")) << running.out;
  EXPECT_NE(std::string::npos, running.out.find("\"log_files\":[\"stderr.txt\"")) << running.out;
  const int guestkeeper = json_int(running.out, "guestkeeper_pid");
  ASSERT_GT(guestkeeper, 0) << running.out;
  RunResult text = h.status(false);
  EXPECT_EQ(0, text.exit_status) << text.err;
  EXPECT_NE(std::string::npos, text.out.find("job:             running (guestkeeper process " +
                                             std::to_string(guestkeeper) + ")\n"))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("VM:              " + vm + ", running, process ")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("snapshots:       none\n")) << text.out;

  h.type("suspend");
  ASSERT_TRUE(h.wait_for_state(vm, "paused", 60));
  RunResult suspended = h.wait_for_status({"\"suspended\":true", "\"state\":\"paused\""}, 30);
  EXPECT_NE(std::string::npos, suspended.out.find("\"suspended\":true")) << suspended.out;
  EXPECT_NE(std::string::npos, suspended.out.find("\"state\":\"paused\"")) << suspended.out;
  text = h.status(false);
  EXPECT_NE(std::string::npos, text.out.find(", suspended by the client\n")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("VM:              " + vm + ", paused")) << text.out;

  ASSERT_EQ(0, kill(guestkeeper, SIGKILL));
  JobResult killed = h.finish();
  ASSERT_EQ("signaled", killed.outcome) << killed.client_out;
  const std::map<std::string, std::string> before = folder_stamps(h.slot());
  const size_t commands_before = command_log(h).size();
  RunResult after_kill = h.status(true);
  text = h.status(false);
  EXPECT_EQ(0, after_kill.exit_status) << after_kill.err;
  EXPECT_NE(std::string::npos, after_kill.out.find("\"running\":false")) << after_kill.out;
  EXPECT_NE(std::string::npos, after_kill.out.find("\"ended\":{\"how\":\"cut_off\"")) << after_kill.out;
  // The VM outlives its job: still there, its process still running.
  EXPECT_NE(std::string::npos, after_kill.out.find("\"exists\":true,\"state\":\"paused\"")) << after_kill.out;
  EXPECT_NE(std::string::npos, after_kill.out.find("\"process_running\":true")) << after_kill.out;
  EXPECT_NE(std::string::npos,
            text.out.find("job:             not running: guestkeeper (process " +
                          std::to_string(guestkeeper) + ") ended without telling the client"))
      << text.out;
  // Nothing in the slot written, created or removed (no lock taken, no trace
  // files), and only read-only questions asked.
  EXPECT_EQ(before, folder_stamps(h.slot()));
  EXPECT_EQ(std::vector<std::string>{}, not_read_only(command_log(h), commands_before));
  EXPECT_NE(command_log(h).size(), commands_before) << "VirtualBox was not asked";
}

struct EndedCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> client_args;
  std::string job_line;  // the text form's "job:" line
  std::string json;  // a part of the JSON form
  bool vm_left;  // a temporary exit keeps the VM for the next run
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class EndedJobStatus : public ::testing::TestWithParam<EndedCase> {};

// Once the job has ended, --status says how: the client's end file and the
// end the job had decided on; whether its VM is still there.
TEST_P(EndedJobStatus, SaysHowTheJobEnded) {
  const EndedCase& c = GetParam();
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = c.scenario;
  setup.client_args = c.client_args;
  JobResult r = h.run(setup);
  ASSERT_EQ("exited", r.outcome) << r.log;
  const std::map<std::string, std::string> before = folder_stamps(h.slot());
  RunResult json = h.status(true);
  RunResult text = h.status(false);
  EXPECT_EQ(0, json.exit_status) << json.err;
  EXPECT_NE(std::string::npos, json.out.find("\"running\":false")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find(c.json)) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"vm\":{\"name\":\"" + test_vm() +
                                             "\",\"exists\":" + (c.vm_left ? "true" : "false")))
      << json.out;
  EXPECT_NE(std::string::npos, text.out.find("job:             " + c.job_line + "\n")) << text.out;
  EXPECT_EQ(before, folder_stamps(h.slot()));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndedJobStatus,
    ::testing::Values(EndedCase{"Finished",
                                "run 2 cpu=0\ncomplete zemlo_finished 3 bad input\n",
                                {},
                                "ended: finished with status 1, bad input",
                                "\"decided_end\":{\"status\":1,\"message\":\"bad input\\n\"}",
                                false},
                      EndedCase{"TemporaryExit",
                                kIdleGuest,
                                {"--schedule", "quit@3"},
                                "ended: temporary exit, to run again in 86400 s",
                                "\"ended\":{\"how\":\"temporary_exit\",\"status\":86400",
                                true}),
    [](const ::testing::TestParamInfo<EndedCase>& info) { return info.param.name; });

// An empty folder is no job's slot: said so, with exit status 1, and left empty.
TEST(JobStatus, AFolderWithoutAJobSaysSo) {
  TempDir folder("gk-status");
  RunResult r = run_program({program_path("guestkeeper"), "--status"}, folder.path());
  EXPECT_EQ(1, r.exit_status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("job:             no job has run here\n")) << r.out;
  EXPECT_TRUE(folder_stamps(folder.path()).empty());
  EXPECT_EQ(2, run_program({program_path("guestkeeper"), "--status", "--verbose"}).exit_status);
}

// The commands a "Remove it:" line of the log gives, one per "; "-separated
// part, as VBoxManage argument lists (without "VBoxManage").
std::vector<std::vector<std::string>> removal_commands(const std::string& log) {
  std::vector<std::vector<std::string>> commands;
  size_t at = log.find("  Remove it: ");
  if (at == std::string::npos) return commands;
  std::string line = log.substr(at + 13, log.find('\n', at) - at - 13);
  line += "; ";
  for (size_t start = 0, end; (end = line.find("; ", start)) != std::string::npos; start = end + 2) {
    std::vector<std::string> words;
    std::string part = line.substr(start, end - start);
    for (size_t s = 0, e; s < part.size(); s = e + 1) {
      e = part.find(' ', s);
      if (e == std::string::npos) e = part.size();
      std::string word = part.substr(s, e - s);
      if (word.size() > 1 && word.front() == '"' && word.back() == '"')
        word = word.substr(1, word.size() - 2);
      if (!word.empty()) words.push_back(word);
    }
    if (words.size() > 1 && words[0] == "VBoxManage") commands.emplace_back(words.begin() + 1, words.end());
  }
  return commands;
}

struct KeptCase {
  std::string name;
  std::vector<std::string> job_args;
  int status;  // the guest's completion status; any but 0 finishes with 1
  bool kept;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptFailedVm : public ::testing::TestWithParam<KeptCase> {};

// --keep-failed-vm leaves the VM of a failure end registered, with its disk
// and logs, and says how to look inside and how to remove it; the job still
// ends with its own status. A success, or a job without the option, removes
// the VM as always.
TEST_P(KeptFailedVm, OnlyAFailureEndKeepsTheVmAndItsRemovalWorks) {
  const KeptCase& c = GetParam();
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 1 cpu=0\ncomplete zemlo_finished " + std::to_string(c.status) + "\n";
  setup.job_args = c.job_args;
  JobResult r = h.run(setup);
  ExpectedEnd end = finished(c.status ? 1 : 0);
  end.vm_left = c.kept;
  if (c.kept) {
    end.log_lines = {"Keeping the failed VM for inspection (--keep-failed-vm): it is not removed.",
                     "  Look inside: VBoxManage showvminfo \"" + test_vm() +
                         "\"; its files and logs are in " + h.slot() + "/" + test_vm()};
  }
  expect_end(r, end, test_vm());
  if (!c.kept) {
    EXPECT_EQ(std::string::npos, r.log.find("Keeping the failed VM")) << r.log;
    return;
  }
  EXPECT_TRUE(file_exists((h.slot() + "/" + test_vm()).c_str()));
  RunResult status = h.status(true);
  EXPECT_NE(std::string::npos, status.out.find("\"exists\":true")) << status.out;
  EXPECT_NE(std::string::npos, status.out.find("\"decided_end\":{\"status\":1")) << status.out;
  // The logged removal, run as it stands, leaves no VM.
  const std::vector<std::vector<std::string>> removal = removal_commands(r.log);
  ASSERT_EQ(2u, removal.size()) << r.log;
  for (const auto& command : removal) (void)h.vboxmanage(command);
  EXPECT_EQ("", h.vboxmanage({"list", "vms"}).out);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptFailedVm,
                         ::testing::Values(KeptCase{"FailureKept", {"--keep-failed-vm"}, 5, true},
                                           KeptCase{"SuccessRemoved", {"--keep-failed-vm"}, 0, false},
                                           KeptCase{"FailureRemovedWithoutTheOption", {}, 5, false}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

// A restart in the slot of a kept VM finds the end on record: it finishes
// with the same status without starting the VM, and, without the option,
// removes the VM.
TEST(KeptFailedVmRestart, FinishesAsDecidedAndRemovesTheVm) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 1 cpu=0\ncomplete zemlo_finished 5\n";
  setup.job_args = {"--keep-failed-vm"};
  JobResult kept = h.run(setup);
  ExpectedEnd end = finished(1);
  end.vm_left = true;
  expect_end(kept, end, test_vm());
  JobSetup again = restart_of(setup);
  again.job_args.clear();
  JobResult r = h.run(again);
  expect_end(r, finished(1, {"The job's end was decided in an earlier run (status 1)"}), test_vm());
  EXPECT_EQ(std::string::npos, r.log.substr(kept.log.size()).find("Starting VM.")) << r.log;
}

// With --no-checkpoint-offset the first checkpoint comes once the minimum
// interval has passed, well within a minute of the start here; the snapshot
// is listed by --status.
TEST(JobStatus, NoCheckpointOffsetTakesTheFirstCheckpointAfterTheIntervalAlone) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job("  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n");
  setup.scenario = kIdleGuest;
  setup.client_args = {"--checkpoint-period", "1"};
  setup.job_args = {"--no-checkpoint-offset"};
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Feature: Checkpoint interval offset (0 seconds)", 30));
  ASSERT_TRUE(h.wait_for_log("Checkpoint completed.", 60)) << read_file(h.slot_file("stderr.txt"));
  RunResult status = h.wait_for_status({"\"snapshots\":[\"zemlo_"}, 30);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status.out, m, std::regex(R"("snapshots":\["zemlo_([0-9]+))"))) << status.out;
  EXPECT_GE(std::stoi(m[1]), 10);
  EXPECT_LT(std::stoi(m[1]), 60);
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
}

// The client's summary: the status messages counted and only the last few
// shown unless --all-status; its plain progress lines name the job's phase.
TEST(ClientSummary, FitsOnAScreenAndTheProgressNamesThePhases) {
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 8 cpu=0\ncomplete zemlo_finished 0\n";
  // The live line even in the test's pipe, drawn on every tick.
  setup.client_args = {"--progress"};
  JobResult r = h.run(setup);
  expect_end(r, finished(0), test_vm());
  const int messages = occurrences(r.report, "<current_cpu_time>") / 2;  // the report lists each twice
  ASSERT_GT(messages, 5) << r.report;
  EXPECT_EQ(3, occurrences(r.client_out, "\n  status: ")) << r.client_out;
  EXPECT_NE(std::string::npos, r.client_out.find("  the last 3 status messages (--all-status for all " +
                                                 std::to_string(messages) + "):\n"))
      << r.client_out;
  for (const char* phase : {"| running, starting", "| running, online", "| running, tearing down"}) {
    EXPECT_NE(std::string::npos, r.client_out.find(phase)) << phase << "\n" << r.client_out;
  }

  JobHarness all;
  setup.client_args = {"--all-status"};
  JobResult every = all.run(setup);
  const int listed = occurrences(every.report, "<current_cpu_time>") / 2;
  EXPECT_EQ(listed, occurrences(every.client_out, "\n  status: ")) << every.client_out;
  EXPECT_EQ(std::string::npos, every.client_out.find("the last 3")) << every.client_out;
}

}  // namespace
}  // namespace gk_test
