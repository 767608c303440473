// The job description checked as its hypervisor will run it: what the reader
// noted (driver/vbox_job.h) and the values and combinations that cannot work
// or do nothing, as findings (driver/host_check.h) of the check
// "job-description". The job's start-up logs every finding that is not ok
// and ends at once, before any hypervisor is asked to build anything, when
// one fails; `guestkeeper --check --job FILE` prints the same findings. Each
// finding's `found` names the file, the line where the reader knows it, and
// the element: "vbox_job.xml line 4, <enable_network>: ...".
// Main thread only.
#pragma once

#include <string>

#include "driver/host_check.h"
#include "driver/hypervisor_choice.h"

struct VBOX_JOB;

// The memory a hypervisor gives a VM, in MB.
struct MEMORY_LIMITS {
  const char* hypervisor;  // its name in a finding
  double smallest_mb;
  double largest_mb;
};
// VirtualBox: 4 MB to 2097152 MB (what it states as its guests' smallest and
// largest memory). QEMU: 1 MB to 1048576 MB, the 1 TiB its default processor
// can address with its 40 address bits.
MEMORY_LIMITS memory_limits(HYPERVISOR_KIND kind);

// The memory the VM gets: `option_mb` (--memory_size_mb) when it is not 0,
// else the job's memory_size_mb when it is not 0, else
// VBOX_JOB::DEFAULT_MEMORY_MB; rounded up to whole MB.
double job_memory_mb(const VBOX_JOB& job, double option_mb);

// Appends the findings of the job description `job`, read from `file_name`
// with the result `parse_result` (VBOX_JOB::parse), for a job run under
// `kind` with --memory_size_mb `option_mb` (0 when not given): a warning or
// failure per note, a failure for a memory size outside the hypervisor's
// limits or a port out of range, a warning for an element that has no effect
// here; nothing when all is well. A file that did not parse has only its
// notes judged.
void check_job_description(const std::string& file_name, int parse_result, const VBOX_JOB& job,
                           HYPERVISOR_KIND kind, double option_mb, CHECK_FINDINGS& out);
