// Hostile inputs to a whole job, run for real: guestkeeper under the client
// stand-in, driving the VBoxManage stand-in. The project's job description,
// the client's init data and the guest's files in "shared" are all outside
// input: none may make the wrapper run a command, or read, write, delete or
// send a host file it was not meant to.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/common/hostile_inputs.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/runtime_client_helpers.h"

namespace gk_test {
namespace {

const char kRefusal[] = "ERROR: refusing shared file name '";
const char kSecret[] = "host secret: do not send\n";

// The scratch folder holding the slot: "outside" for every name here.
std::string outside(const JobHarness& h, const std::string& name) { return h.slot() + "/../" + name; }

// ---- values that reach a command line ----------------------------------

// Each payload is the guest OS type and the work unit's name (the VM's
// description) at once; the job must run to its end as usual. (The disk
// controller's texts, which the stand-in refuses, are tried in
// HostileCommandLine.) MARK stands for a file beside the slot.
class HostileJobText : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileJobText, ReachesVBoxManageAsOneUnchangedArgument) {
  JobHarness h;
  const std::string mark = outside(h, "pwned");
  std::string payload = GetParam();
  for (size_t at = payload.find("MARK"); at != std::string::npos; at = payload.find("MARK")) {
    payload.replace(at, 4, mark);
  }
  JobSetup setup;
  setup.job_xml = standard_job("  <os_name>" + xml_text(payload) + "</os_name>\n");
  // "init_data.xml" holds the name as it is, without entities.
  setup.init_data = "<wu_name>" + payload + "</wu_name>\n";
  setup.scenario = "run 1 cpu=0\ncomplete zemlo_finished 0\n";
  JobResult r = h.run(setup);
  expect_end(r, finished(0, {"VM Completion File Detected."}), vm_name_for(payload));
  EXPECT_NE(std::string::npos, r.commands.find(" --ostype " + standin_logged(payload) + " ")) << r.commands;
  EXPECT_NE(std::string::npos, r.commands.find(" --description " + standin_logged(payload) + "\n"))
      << r.commands;
  EXPECT_FALSE(path_exists(mark)) << "a payload ran";
  EXPECT_FALSE(path_exists(h.slot_file("pwned")));
  count_tried(2);
}

INSTANTIATE_TEST_SUITE_P(Payloads, HostileJobText,
                         ::testing::Values("q\"uo'te\\ back\\\\slash\\", "$(touch MARK)", "`touch MARK`",
                                           "x; touch MARK; echo",
                                           "line one\nline two $(touch MARK) `touch MARK`",
                                           "${HOME}|touch MARK>MARK"));

// ---- names that leave the slot or "shared" ------------------------------

TEST(HostileJob, GuestFileNamesLeavingSharedAreRefusedAndTheJobGoesOn) {
  JobHarness h;
  const std::string host_file = outside(h, "outside.txt");
  write_file(host_file, kSecret);
  const std::vector<std::string> names = {"../outside.txt", host_file, "sub/../../outside.txt"};
  std::string extra;
  for (const std::string& name : names) {
    extra += "  <copy_to_shared>" + name + "</copy_to_shared>\n";
    extra += "  <trickle_trigger_file>" + name + "</trickle_trigger_file>\n";
    extra += "  <intermediate_upload_file>" + name + "</intermediate_upload_file>\n";
  }
  JobSetup setup;
  setup.job_xml = standard_job(extra);
  setup.scenario = "run 3 cpu=0\ncomplete zemlo_finished 0\n";
  JobResult r = h.run(setup);
  expect_end(r, finished(0, {"VM Completion File Detected."}), vm_name_for("test_wu"));
  for (const std::string& name : names) {
    EXPECT_NE(std::string::npos, r.log.find(kRefusal + name + "'")) << name;
    count_tried(3);
  }
  count_refused(occurrences(r.log, kRefusal));
  EXPECT_EQ(kSecret, read_file(host_file)) << "the host file stays as it was";
  EXPECT_EQ(std::string::npos, r.log.find("Successfully copied")) << r.log;
  EXPECT_EQ(std::string::npos, r.report.find("host secret")) << r.report;
  EXPECT_TRUE(json_strings(r.report, "upload_requests").empty()) << r.report;
  EXPECT_TRUE(json_strings(r.report, "trickle_ups").empty()) << r.report;
}

TEST(HostileJob, TriggerAndFractionNamesLeavingSharedAreNeverActedOn) {
  // Files outside that would end the job, or fake its progress, if the
  // names were followed there: the job goes on until the client quits.
  JobHarness h;
  write_file(outside(h, "done"), "0\n");
  write_file(outside(h, "pause"), "60\n");
  write_file(outside(h, "fraction"), "0.75\n");
  JobSetup setup;
  setup.job_xml = job_xml(
      "  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n  <enable_shared_directory/>\n"
      "  <completion_trigger_file>../done</completion_trigger_file>\n"
      "  <temporary_exit_trigger_file>" +
      outside(h, "pause") +
      "</temporary_exit_trigger_file>\n"
      "  <fraction_done_filename>../fraction</fraction_done_filename>\n");
  setup.scenario = "run 300 cpu=0\n";
  setup.once_running = {{4, "quit", "", ""}};
  JobResult r = h.run(setup);
  expect_end(r, temporary(temporary_text(86400)), vm_name_for("test_wu"));
  for (const std::string& name : {std::string("../done"), outside(h, "pause"), std::string("../fraction")}) {
    EXPECT_NE(std::string::npos, r.log.find(kRefusal + name + "'")) << name;
    count_tried();
  }
  count_refused(occurrences(r.log, kRefusal));
  EXPECT_EQ(std::string::npos, r.log.find("VM Completion File Detected")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("VM Temporary Exit File Detected")) << r.log;
  EXPECT_EQ("0\n", read_file(outside(h, "done")));
  EXPECT_EQ("60\n", read_file(outside(h, "pause")));
  EXPECT_EQ("0.75\n", read_file(outside(h, "fraction")));
  EXPECT_NE("0.75", json_value(r.report, "last_fraction_done"));
}

// ---- entries the guest plants in "shared" -------------------------------

// Makes `path` a link to `host_file`, a directory, a socket or a fifo.
void plant(const std::string& kind, const std::string& path, const std::string& host_file) {
  if (kind == "link") {
    ASSERT_EQ(0, symlink(host_file.c_str(), path.c_str()));
  } else if (kind == "directory") {
    make_dirs(path + "/inside");
  } else if (kind == "socket") {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    close(fd);  // the entry stays
  } else {
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  }
}

class HostilePlanting : public ::testing::TestWithParam<std::string> {};

TEST_P(HostilePlanting, IsNotFollowedReadOrSentAndTheJobGoesOn) {
  const std::string kind = GetParam();
  // Every name of "shared" whose content the driver reads or sends, and a
  // file it copies in. (Of the two trigger files only the presence counts:
  // guest_files_test covers that their content is not read through a link.)
  const std::vector<std::string> names = {"fraction_done", "trickle_up", "result.dat", "input.dat"};
  JobHarness h;
  // What a followed link would find: a completion, a delay, a fraction.
  const std::string host_file = outside(h, "host.txt");
  write_file(host_file, std::string("0\n") + kSecret);
  JobSetup setup;
  setup.job_xml = standard_job(
      "  <trickle_trigger_file>trickle_up</trickle_trigger_file>\n"
      "  <intermediate_upload_file>result.dat</intermediate_upload_file>\n"
      "  <copy_to_shared>input.dat</copy_to_shared>\n");
  setup.slot_files = {{"input.dat", "the job's input\n"}};
  setup.scenario = "run 300 cpu=0\n";
  setup.client_args = {"--answer-uploads", "0"};
  // The copied-in file is planted before the start, where the copy is
  // made; the rest while the job runs, as a guest would, and left there
  // for a few passes.
  setup.before_start = [&](JobHarness& harness) {
    make_dirs(harness.slot_file("shared"));
    plant(kind, harness.slot_file("shared/input.dat"), host_file);
  };
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Successfully started VM", 60));
  for (const std::string& name : names) {
    if (name != "input.dat") plant(kind, h.slot_file("shared/" + name), host_file);
  }
  // Trickles and uploads are looked at every tenth pass: wait for that.
  EXPECT_TRUE(
      h.wait_for_log("ERROR: 'trickle_up' in the shared directory is not a regular file; ignored", 60));
  sleep_seconds(2);
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r, temporary(temporary_text(86400)), vm_name_for("test_wu"));
  count_tried(static_cast<int>(names.size()));
  EXPECT_EQ(std::string("0\n") + kSecret, read_file(host_file));
  EXPECT_EQ(std::string::npos, r.log.find("Successfully copied")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("VM Completion File Detected")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("VM Temporary Exit File Detected")) << r.log;
  EXPECT_EQ(std::string::npos, r.report.find("host secret")) << r.report;
  EXPECT_TRUE(json_strings(r.report, "upload_requests").empty()) << r.report;
  EXPECT_TRUE(json_strings(r.report, "trickle_ups").empty()) << r.report;
  EXPECT_EQ("0", json_value(r.report, "last_fraction_done").substr(0, 1)) << r.report;
  count_refused(static_cast<int>(names.size()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePlanting, ::testing::Values("link", "directory", "fifo"));

// An entry that is not a regular file under a trigger name is no trigger:
// logged once, then treated as absent, so it neither ends the job nor
// (planted before the start) passes for a completion of an earlier run.
struct TriggerPlanting {
  std::string kind;  // as plant() makes it
  std::string trigger;  // "completion", "temporary_exit" or "completion_at_start"
};

void PrintTo(const TriggerPlanting& c, std::ostream* os) { *os << c.kind << "_" << c.trigger; }

class HostileTriggerEntry : public ::testing::TestWithParam<TriggerPlanting> {};

TEST_P(HostileTriggerEntry, IsLoggedOnceAndTreatedAsAbsent) {
  const TriggerPlanting& c = GetParam();
  const std::string name = c.trigger == "temporary_exit" ? "zemlo_temporary_exit_request" : "zemlo_finished";
  JobHarness h;
  // What a followed link would read: a completion, or a delay.
  const std::string host_file = outside(h, "host.txt");
  write_file(host_file, "0\n1\nfinished through a link\n");
  JobSetup setup;
  setup.job_xml = standard_job();
  setup.scenario = "run 300 cpu=0\n";
  if (c.trigger == "completion_at_start") {
    setup.before_start = [&](JobHarness& harness) {
      make_dirs(harness.slot_file("shared"));
      plant(c.kind, harness.slot_file("shared/" + name), host_file);
    };
  }
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Successfully started VM", 60));
  if (c.trigger != "completion_at_start") plant(c.kind, h.slot_file("shared/" + name), host_file);
  const std::string logged = "ERROR: '" + name + "' in the shared directory is not a regular file; ignored";
  EXPECT_TRUE(h.wait_for_log(logged, 60));
  // A few passes that look at the entry again.
  EXPECT_TRUE(h.wait_for_log("Preference change detected", 60));
  sleep_seconds(3);
  h.type("quit");
  JobResult r = h.finish();
  expect_end(r, temporary(temporary_text(86400)), test_vm());
  EXPECT_EQ(1, occurrences(r.log, logged)) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("VM Completion File Detected")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("VM Temporary Exit File Detected")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("The guest completed in an earlier run")) << r.log;
  count_tried();
  count_refused();
}

std::vector<TriggerPlanting> trigger_plantings() {
  std::vector<TriggerPlanting> cases;
  for (const char* kind : {"directory", "link", "fifo", "socket"}) {
    for (const char* trigger : {"completion", "temporary_exit", "completion_at_start"})
      cases.push_back({kind, trigger});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileTriggerEntry, ::testing::ValuesIn(trigger_plantings()),
                         [](const ::testing::TestParamInfo<TriggerPlanting>& info) {
                           return info.param.kind + "_" + info.param.trigger;
                         });

// ---- malformed files ----------------------------------------------------

struct MalformedCase {
  std::string name;
  std::string file, text;
  ExpectedEnd end;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

std::vector<MalformedCase> malformed_cases() {
  const std::string binary("\x00\xff\xfe<vbox_job>\x01\x02\x03\n", 15);
  const ExpectedEnd cannot_parse = finished(ERR_XML_PARSE, {"ERROR: Cannot parse job file: -112"});
  const ExpectedEnd standalone = finished(0, {"Can't parse init data file - running in standalone mode",
                                              "VM Completion File Detected."});
  return {
      {"job_truncated", "vbox_job.xml", standard_job().substr(0, 60), cannot_parse},
      {"job_wrong_root", "vbox_job.xml", "<vbox_checkpoint>\n</vbox_checkpoint>\n", cannot_parse},
      {"job_binary", "vbox_job.xml", binary, cannot_parse},
      // A checkpoint that cannot be used means a fresh start, not a failure.
      {"checkpoint_binary", "vbox_checkpoint.xml", binary, finished(0, {"VM Completion File Detected."})},
      {"checkpoint_nan", "vbox_checkpoint.xml",
       "<vbox_checkpoint>\n<elapsed_time>nan</elapsed_time>\n<cpu_time>1e999</cpu_time>\n</vbox_checkpoint>\n",
       finished(0, {"VBOX_CHECKPOINT::parse(): ignoring elapsed_time nan"})},
      // The client's own file, left as it is (this client writes none):
      // without it the job runs on its own.
      {"init_data_binary", "init_data.xml", binary, standalone},
      {"init_data_cut", "init_data.xml", "<app_init_data>\n<wu_name>test_wu</wu_name>\n<slot>0</sl",
       standalone},
  };
}

// Each file refused, or ignored for a fresh start; never a crash or a hang.
class HostileMalformedFile : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(HostileMalformedFile, EndsWithAClearErrorOrTheFallback) {
  const MalformedCase& c = GetParam();
  JobHarness h;
  JobSetup setup;
  // The job's own numbers may be malformed too: a duration that is not a
  // number is ignored.
  setup.job_xml = c.file == "vbox_job.xml" ? c.text : standard_job("<job_duration>nan</job_duration>\n");
  if (c.file != "vbox_job.xml") setup.slot_files = {{c.file, c.text}};
  if (c.file == "init_data.xml") setup.client_args = {"--no-init-data"};
  setup.scenario = "run 2 cpu=0\ncomplete zemlo_finished 0\n";
  JobResult r = h.run(setup);
  expect_end(r, c.end, vm_name_for("test_wu"));
  count_tried();
  count_refused();
}

INSTANTIATE_TEST_SUITE_P(Files, HostileMalformedFile, ::testing::ValuesIn(malformed_cases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gk_test
