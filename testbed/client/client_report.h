// What the client stand-in saw of one job: everything it took from the
// channels and the slot, and how each run ended; printed as a summary or
// written as JSON for the tests.
#pragma once

#include <string>
#include <vector>

struct JOB_RUN {
  std::string outcome = "running";  // "exited", "signaled", "timeout", "client_exit"
  int exit_status = -1;
  int signal = 0;
  int job_pid = 0;
  bool finish_called = false;
  int finish_status = 0;
  std::string finish_message;
  bool temporary_exit = false;
  int temporary_delay = 0;
  std::string temporary_reason;
  bool temporary_notice = false;
  std::vector<std::string> status_messages;
  double last_fraction_done = -1;
  double last_cpu_time = 0;
  std::vector<std::string> trickle_notices;
  std::vector<std::string> trickle_ups;
  std::vector<std::string> upload_requests;
  std::vector<std::string> graphics_messages;
  std::vector<std::string> sent;
  double elapsed = 0;
};

// Reads "zemlo_finish_called" and "zemlo_temporary_exit" of the slot into `run`.
void read_end_files(const std::string& slot_dir, JOB_RUN& run);

// The status messages a summary shows unless asked for all of them.
constexpr size_t kSummaryStatusMessages = 3;

// Human-readable summary of every run, the last one at the end: each run's
// status messages counted and the last kSummaryStatusMessages shown, or every
// one with `all_status`.
void print_summary(FILE* out, const std::vector<JOB_RUN>& runs, bool all_status);

// The JSON report: the last run's fields at the top level and every run in
// "runs". 0, or -108 when the file cannot be written.
int write_json_report(const std::string& path, const std::vector<JOB_RUN>& runs);
