// Running tests/bin/test_job under the client stand-in zemlo-client, and
// reading the client's JSON report. Test-only; main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace gk_test {

std::string test_job_path();
std::string client_path();

struct ClientResult {
  RunResult run;  // the client's own exit and output
  std::string report;  // the JSON report
  std::string log;  // the slot's stderr.txt
};

// zemlo-client --slot <slot> --no-progress --json <report> <client_args> -- test_job <job_args>.
ClientResult run_client(const std::string& slot, const std::vector<std::string>& client_args,
                        const std::vector<std::string>& job_args);

// The same started in the background, its output into files in `slot`'s
// parent; wait_client returns its exit status and fills the result. With
// `typed` the client also reads actions typed on its standard input
// (--interactive): *typed receives the write end, for type_action; the caller
// closes it.
pid_t start_client(const std::string& slot, const std::vector<std::string>& client_args,
                   const std::vector<std::string>& job_args, int* typed = nullptr);
// Writes one action line ("suspend", "suspend+quit", ...) to a client's
// typed input; false when the client no longer reads it.
bool type_action(int typed, const std::string& action);
ClientResult wait_client(pid_t pid, const std::string& slot);

// Values of the first field `key` in a JSON text (the report's top-level
// fields come before its "runs"): a number or true/false as text, a string
// unescaped, or a list of strings.
std::string json_value(const std::string& json, const std::string& key);
std::vector<std::string> json_strings(const std::string& json, const std::string& key);
// The objects of the report's "runs" list, each as its own JSON text.
std::vector<std::string> json_runs(const std::string& json);

// Waits up to `seconds` for `path` to exist.
bool wait_for_file(const std::string& path, double seconds);

}  // namespace gk_test
