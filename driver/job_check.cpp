/*
 * Turns a job description that has been read into findings, appended to the caller's list and
 * never cleared or read back. The reader's notes come first; if the file parsed, the memory, port
 * and combination checks follow, and none of them stops the next, so one run reports all they
 * find. In these checks a value that cannot be used is a failure, while an element without effect
 * or a missing value is a warning.
 */
#include "driver/job_check.h"

#include <cmath>
#include <cstdio>

#include "driver/vbox_job.h"
#include "support/base.h"

namespace {

// "vbox_job.xml line 4, <enable_network>: " (the line and the element where
// they are known).
std::string place(const std::string& file_name, int line, const std::string& element) {
  std::string text = file_name;
  if (line > 0) text += " line " + std::to_string(line);
  if (!element.empty()) text += ", <" + element + ">";
  return text + ": ";
}

void add(CHECK_FINDINGS& out, CHECK_VERDICT verdict, const std::string& found, const std::string& advice) {
  CHECK_FINDING f;
  f.check = "job-description";
  f.verdict = verdict;
  f.found = found;
  f.advice = advice;
  out.push_back(f);
}

// Whole megabytes come out without a decimal point or an exponent: 2097152 stays "2097152", where
// plain "%g" would give "2.09715e+06".
std::string number_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.15g", value);
  return text;
}

const char kFixIt[] = "Mend the job description (see job-description.md).";

void check_memory(const std::string& file_name, const VBOX_JOB& job, HYPERVISOR_KIND kind, double option_mb,
                  CHECK_FINDINGS& out) {
  // Zero means that the option was not given, as in job_memory_mb. The two must agree, or the size
  // judged here is not the size the VM gets.
  const bool from_option = option_mb != 0;
  const double asked = from_option ? option_mb : job.memory_size_mb;
  const std::string where = from_option ? "--memory_size_mb: " : place(file_name, 0, "memory_size_mb");
  if (asked == 0) {
    // A value the reader refused is already a failure of its own.
    for (const JOB_NOTE& n : job.notes) {
      if (!from_option && n.element == "memory_size_mb") return;
    }
    add(out, CHECK_VERDICT::warning,
        where + "not given: the VM gets " + number_text(VBOX_JOB::DEFAULT_MEMORY_MB) + " MB", kFixIt);
    return;
  }
  const MEMORY_LIMITS limits = memory_limits(kind);
  // The limits are held against the rounded size because job_memory_mb returns that one: 3.2 MB
  // becomes 4 and passes for VirtualBox, while 1048576.5 becomes 1048577 and fails for QEMU. The
  // message shows the size as asked.
  const double mb = std::ceil(asked);
  // NaN compares false with both limits and would slip through without the is_finite test.
  if (!is_finite(asked) || mb < limits.smallest_mb || mb > limits.largest_mb) {
    add(out, CHECK_VERDICT::fail,
        where + number_text(asked) + " MB is outside what " + limits.hypervisor + " gives a VM (" +
            number_text(limits.smallest_mb) + " to " + number_text(limits.largest_mb) + " MB)",
        kFixIt);
  }
}

void check_port(const std::string& file_name, const char* element, int port, CHECK_FINDINGS& out) {
  // Port 0 passes because it means that no port was given; the message therefore names 1 as the
  // lowest.
  if (port >= 0 && port <= VBOX_JOB::MAX_PORT) return;
  add(out, CHECK_VERDICT::fail,
      place(file_name, 0, element) + "port " + std::to_string(port) + " is out of range (1 to " +
          std::to_string(VBOX_JOB::MAX_PORT) + ")",
      kFixIt);
}

// An element that does nothing without another one.
void check_needs(const std::string& file_name, bool present, const char* element, bool needed,
                 const char* needed_element, CHECK_FINDINGS& out) {
  if (!present || needed) return;
  add(out, CHECK_VERDICT::warning,
      place(file_name, 0, element) + "has no effect without <" + needed_element + "/>", kFixIt);
}

void check_combinations(const std::string& file_name, const VBOX_JOB& job, HYPERVISOR_KIND kind,
                        CHECK_FINDINGS& out) {
  const char kShared[] = "enable_shared_directory";
  check_needs(file_name, !job.copy_to_shared.empty(), "copy_to_shared", job.enable_shared_directory, kShared,
              out);
  check_needs(file_name, !job.completion_trigger_file.empty(), "completion_trigger_file",
              job.enable_shared_directory, kShared, out);
  check_needs(file_name, !job.temporary_exit_trigger_file.empty(), "temporary_exit_trigger_file",
              job.enable_shared_directory, kShared, out);
  check_needs(file_name, !job.fraction_done_filename.empty(), "fraction_done_filename",
              job.enable_shared_directory, kShared, out);
  check_needs(file_name, !job.trickle_trigger_files.empty(), "trickle_trigger_file",
              job.enable_shared_directory, kShared, out);
  check_needs(file_name, !job.intermediate_upload_files.empty(), "intermediate_upload_file",
              job.enable_shared_directory, kShared, out);
  check_needs(file_name, !job.port_forwards.empty(), "port_forward", job.enable_network, "enable_network",
              out);
  // Any value but 0 counts as present, so -1 without enable_network gets both the failure from
  // check_port and this warning.
  check_needs(file_name, job.pf_guest_port != 0, "pf_guest_port", job.enable_network, "enable_network", out);
  check_needs(file_name, job.enable_cache_disk, "enable_cache_disk", job.enable_isocontextualization,
              "enable_isocontextualization", out);
  // Unlike the pairs above, these two clash when both are present. If the shared directory is off
  // as well, fraction_done_filename gets two warnings.
  if (!job.fraction_done_filename.empty() && job.job_duration != 0) {
    add(out, CHECK_VERDICT::warning,
        place(file_name, 0, "fraction_done_filename") + "not read: <job_duration> gives the fraction done",
        kFixIt);
  }
  if (job.enable_gbac)
    add(out, CHECK_VERDICT::warning, place(file_name, 0, "enable_gbac") + "has no effect", "");
  if (kind == HYPERVISOR_KIND::QEMU && job.network_bridged_mode) {
    add(out, CHECK_VERDICT::warning,
        place(file_name, 0, "network_bridged_mode") +
            "not available under QEMU: the guest reaches the network through QEMU's user network (NAT)",
        "");
  }
  if (kind == HYPERVISOR_KIND::VIRTUALBOX && job.os_name.empty()) {
    add(out, CHECK_VERDICT::warning, place(file_name, 0, "os_name") + "not given: VirtualBox gets no OS type",
        kFixIt);
  }
}

}  // namespace

MEMORY_LIMITS memory_limits(HYPERVISOR_KIND kind) {
  if (kind == HYPERVISOR_KIND::QEMU) return {"QEMU", 1, 1048576};
  return {"VirtualBox", 4, 2097152};
}

// With option_mb 0 and a job that asks for 512.3, the result is 513; with option_mb 2048 the job's
// value is ignored. No limits are applied here: the range is judged in check_memory.
double job_memory_mb(const VBOX_JOB& job, double option_mb) {
  double asked = option_mb != 0 ? option_mb : job.memory_size_mb;
  return asked != 0 ? std::ceil(asked) : VBOX_JOB::DEFAULT_MEMORY_MB;
}

void check_job_description(const std::string& file_name, int parse_result, const VBOX_JOB& job,
                           HYPERVISOR_KIND kind, double option_mb, CHECK_FINDINGS& out) {
  for (const JOB_NOTE& n : job.notes) {
    add(out, n.fails ? CHECK_VERDICT::fail : CHECK_VERDICT::warning,
        place(file_name, n.line, n.element) + n.text, kFixIt);
  }
  // What a damaged file holds is not what the project meant: its values are
  // not judged.
  if (parse_result) return;
  check_memory(file_name, job, kind, option_mb, out);
  check_port(file_name, "pf_guest_port", job.pf_guest_port, out);
  check_port(file_name, "pf_host_port", job.pf_host_port, out);
  check_combinations(file_name, job, kind, out);
}
