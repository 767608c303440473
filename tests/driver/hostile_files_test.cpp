// Malformed files the job is handed or finds in its slot: "vbox_job.xml"
// (from the project), "init_data.xml" (from the client) and
// "vbox_checkpoint.xml" (left by an earlier run, maybe cut short by a crash or
// a full disk). Each parser must give a clear result code or its fallback and
// never a value the job cannot run by: first a table of the telling cases,
// then every cut and many damaged bytes of a realistic file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/checkpoint.h"
#include "driver/job_check.h"
#include "driver/vbox_job.h"
#include "records/init_data.h"
#include "support/base.h"
#include "support/xml_reader.h"
#include "tests/common/hostile_inputs.h"
#include "tests/common/test_util.h"

namespace gk_test {
namespace {

class HostileFiles : public ::testing::Test {
 protected:
  HostileFiles() : old_dir(getcwd(nullptr, 0)) { EXPECT_EQ(0, chdir(slot.path().c_str())); }
  ~HostileFiles() override {
    EXPECT_EQ(0, chdir(old_dir));
    free(old_dir);
  }
  TempDir slot{"gk-hostile-files"};
  char* old_dir;
};

std::string seed(const std::string& name) {
  return read_file(std::string(GK_SOURCE_DIR) + "/fuzz/corpus/" + name);
}

// Every prefix of `text`, and `text` with one byte replaced by a NUL, a "<",
// a 0xff or a digit, at every `stride`-th position.
std::vector<std::string> damaged_forms(const std::string& text, size_t stride) {
  std::vector<std::string> forms;
  for (size_t n = 0; n < text.size(); n++) forms.push_back(text.substr(0, n));
  for (size_t at = 0; at < text.size(); at += stride) {
    for (char c : {'\0', '<', '\xff', '9'}) {
      std::string form = text;
      form[at] = c;
      forms.push_back(form);
    }
  }
  return forms;
}

bool usable_checkpoint(const VBOX_CHECKPOINT& c) {
  return is_finite(c.elapsed_time) && c.elapsed_time >= 0 && is_finite(c.cpu_time) && c.cpu_time >= 0 &&
         c.webapi_port >= 0 && c.webapi_port <= 65535 && c.remote_desktop_port >= 0 &&
         c.remote_desktop_port <= 65535;
}

struct CheckpointCase {
  const char* name;
  std::string text;
  int result;
  double elapsed, cpu;
  int webapi_port;
  bool logs_ignoring;
};

TEST_F(HostileFiles, CheckpointValuesNoJobCanHaveAreIgnored) {
  const std::string open = "<vbox_checkpoint>\n";
  const std::string close = "</vbox_checkpoint>\n";
  const CheckpointCase cases[] = {
      {"nan", open + "<elapsed_time>nan</elapsed_time><cpu_time>5</cpu_time>" + close, 0, 0, 5, 0, true},
      {"infinite", open + "<elapsed_time>10</elapsed_time><cpu_time>inf</cpu_time>" + close, 0, 10, 0, 0,
       true},
      {"negative", open + "<elapsed_time>-3600</elapsed_time>" + close, 0, 0, 0, 0, true},
      // The "%f" form of 1e300 is longer than an element may be: written back,
      // it would be unreadable and the next start would lose the progress.
      {"huge", open + "<elapsed_time>1e300</elapsed_time><cpu_time>1e12</cpu_time>" + close, 0, 0, 1e12, 0,
       true},
      {"port_out_of_range",
       open + "<webapi_port>70000</webapi_port><remote_desktop_port>-1</remote_desktop_port>" + close, 0, 0,
       0, 0, true},
      {"port_too_wide", open + "<webapi_port>99999999999</webapi_port>" + close, 0, 0, 0, 0, false},
      {"usable", open + "<elapsed_time>86400.5</elapsed_time><webapi_port>65535</webapi_port>" + close, 0,
       86400.5, 0, 65535, false},
      {"binary", std::string("\x00\xff<vbox_checkpoint>\x01\x02", 19), ERR_XML_PARSE, 0, 0, 0, false},
      {"nan_then_cut", open + "<elapsed_time>nan</elapsed_time><cpu_ti", ERR_XML_PARSE, 0, 0, 0, true},
  };
  for (const CheckpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(CHECKPOINT_FILENAME, c.text);
    VBOX_CHECKPOINT cp;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, cp.parse());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.elapsed, cp.elapsed_time);
    EXPECT_EQ(c.cpu, cp.cpu_time);
    EXPECT_EQ(c.webapi_port, cp.webapi_port);
    EXPECT_EQ(0, cp.remote_desktop_port);
    EXPECT_EQ(c.logs_ignoring, log.find("VBOX_CHECKPOINT::parse(): ignoring ") != std::string::npos) << log;
    // What was kept survives its own write and the next start's read.
    cp.write();
    VBOX_CHECKPOINT again;
    EXPECT_EQ(0, again.parse());
    EXPECT_NEAR(cp.elapsed_time, again.elapsed_time, 1e-6);
    count_tried();
    if (c.logs_ignoring || c.result) count_refused();
  }
}

struct JobNumberCase {
  std::string element;
  double VBOX_JOB::*field;
};

TEST_F(HostileFiles, JobNumbersThatAreNotFiniteLeaveTheirDefault) {
  const JobNumberCase fields[] = {{"memory_size_mb", &VBOX_JOB::memory_size_mb},
                                  {"job_duration", &VBOX_JOB::job_duration},
                                  {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval}};
  for (const JobNumberCase& f : fields) {
    for (const char* value : {"nan", "-nan", "inf", "-inf", "1e400", "3e9"}) {
      // 3e9 is a fine duration but no memory size a hypervisor can be given:
      // the reader keeps it, and the job's check fails it.
      bool finite = std::string(value) == "3e9";
      bool usable = finite && f.element != "memory_size_mb";
      SCOPED_TRACE(f.element + " " + value);
      write_file("vbox_job.xml",
                 "<vbox_job>\n<" + f.element + ">" + value + "</" + f.element + ">\n</vbox_job>\n");
      VBOX_JOB job;
      double before = job.*f.field;
      EXPECT_EQ(0, job.parse("vbox_job.xml"));
      EXPECT_EQ(finite ? 3e9 : before, job.*f.field);
      CHECK_FINDINGS findings;
      for (HYPERVISOR_KIND kind : {HYPERVISOR_KIND::VIRTUALBOX, HYPERVISOR_KIND::QEMU}) {
        check_job_description("vbox_job.xml", 0, job, kind, 0, findings);
      }
      std::string named = "<" + f.element + ">: ";
      int refusals = 0;
      for (const CHECK_FINDING& finding : findings) {
        if (finding.found.find(named) != std::string::npos && finding.verdict != CHECK_VERDICT::ok)
          ++refusals;
      }
      // Once under each hypervisor.
      EXPECT_EQ(usable ? 0 : 2, refusals) << findings.size();
      count_tried();
      if (!usable) count_refused();
    }
  }
}

// Parses each damaged form with `parse` (which answers whether the file was
// refused) and counts.
void parse_all(const std::vector<std::string>& forms, const std::function<bool(const std::string&)>& parse) {
  ::testing::internal::CaptureStderr();
  for (const std::string& form : forms) {
    if (parse(form)) count_refused();
    count_tried();
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(HostileFiles, DamagedCheckpointFilesGiveAResultAndUsableValues) {
  std::string text = seed("checkpoint/ports.xml");
  ASSERT_FALSE(text.empty());
  int failures = 0;
  parse_all(damaged_forms(text, 1), [&](const std::string& form) {
    write_file(CHECKPOINT_FILENAME, form);
    VBOX_CHECKPOINT cp;
    int rc = cp.parse();
    if ((rc != 0 && rc != ERR_XML_PARSE) || !usable_checkpoint(cp)) failures++;
    return rc != 0;
  });
  EXPECT_EQ(0, failures);
}

TEST_F(HostileFiles, DamagedJobDescriptionsGiveAResultAndFiniteNumbers) {
  std::string text = seed("vbox_job/full.xml");
  ASSERT_FALSE(text.empty());
  int failures = 0;
  parse_all(damaged_forms(text, 1), [&](const std::string& form) {
    TEXT_STREAM stream;
    stream.attach_string(form.c_str());
    XML_READER xp(&stream);
    VBOX_JOB job;
    int rc = job.parse(xp);
    if ((rc != 0 && rc != ERR_XML_PARSE) || !is_finite(job.memory_size_mb) || !is_finite(job.job_duration) ||
        !is_finite(job.minimum_checkpoint_interval)) {
      failures++;
    }
    return rc != 0;
  });
  EXPECT_EQ(0, failures);
}

TEST_F(HostileFiles, DamagedInitDataGivesAResultAndABoundedRecord) {
  std::string text = seed("init_data/full.xml");
  ASSERT_FALSE(text.empty());
  int failures = 0;
  parse_all(damaged_forms(text, 5), [&](const std::string& form) {
    FILE* f = fmemopen(const_cast<char*>(form.data()), form.size(), "r");
    if (!f) return false;  // an empty form: nothing to open in memory
    APP_INIT_DATA aid;
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    const COPROCS& coprocs = aid.host_info.coprocs;
    if ((rc != 0 && rc != ERR_XML_PARSE) || coprocs.n_rsc < 1 || coprocs.n_rsc > MAX_RSC ||
        strnlen(aid.wu_name, sizeof aid.wu_name) == sizeof aid.wu_name ||
        strnlen(aid.app_name, sizeof aid.app_name) == sizeof aid.app_name ||
        !(aid.global_preferences.cpu_usage_limit >= 0 && aid.global_preferences.cpu_usage_limit <= 100)) {
      failures++;
    }
    return rc != 0;
  });
  EXPECT_EQ(0, failures);
}

}  // namespace
}  // namespace gk_test
