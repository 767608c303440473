// The table of ends of docs/job-life.md as the case table of the suites that
// run each end (job_ends_test.cpp, job_bring_up_test.cpp): every case names
// the row it brings about, and what the row says is checked against what the
// job did. A row wrong about the end, the retry delay or reason, the exit
// status, the log line or what is left of the VM and the slot fails there.
// Test-only; main thread.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/job_harness.h"

namespace gk_test {

// One row of the table, its cells as written.
struct DocumentedEnd {
  std::string trigger;  // "the guest writes the completion file"
  std::string vm;  // "torn down", "powered off", "nothing", ...
  std::string ends;  // "retry in 1 day: \"...\"", "exit status 194", ...
  std::string log;  // the log line(s), in backticks
};

// The rows of the table in docs/job-life.md, in order.
std::vector<DocumentedEnd> documented_ends();

// The one row whose trigger starts with `row`; a failure and null when none
// or more than one does.
const DocumentedEnd* documented_end(const std::string& row);

// EXPECTs that the job's end `r` in `h` is the one `end` describes:
//   ends  "retry in 1 day" / "in 10 minutes": a temporary exit with that
//         delay, the quoted reason (unless it is only an example, "e.g."),
//         "no reason", the notice when "shown to the volunteer"; "exit
//         status N or M": a finish with one of them (any status where the
//         cell says "= ..."), the process exiting with its 8-bit form, and
//         no finish file where the cell says "no `zemlo_finish_called`";
//   log   one of the backticked lines in stderr.txt (`N`, `NAME` and `...`
//         stand for any text), unless the cell says "none of its own";
//   vm    "nothing": no VM was created; "torn down": the VM is no longer
//         registered and the slot's disk image is gone; otherwise the VM
//         is still registered and the image still in the slot.
void expect_documented_end(const JobHarness& h, const JobResult& r, const DocumentedEnd& end);

// The rows job_bring_up_test.cpp runs (its cases' rows).
std::vector<std::string> bring_up_rows();

}  // namespace gk_test
