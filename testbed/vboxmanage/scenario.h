// The guest's scenario: the script a simulated guest runs, read from a
// medium whose first line is "#guest-scenario" (format in testbed/README.md).
#pragma once

#include <string>
#include <vector>

namespace vbsim {

struct STEP {
  std::string kind;  // run, burn, wait, log, vmlog, fraction, append, write,
                     // complete, temporary-exit, network, crash, guru, hang, poweroff
  double seconds = 0;  // run: real seconds, timescale applied; burn: CPU seconds
  double share = 1;  // run, hang: share of one CPU
  std::string file;  // file steps and wait: a plain name in the shared folder
  std::string text;  // log, vmlog, file contents
  double received = 0, sent = 0;  // network
  int line = 0;
};

struct SCENARIO {
  std::vector<STEP> steps;
  std::string error;  // "" when it parsed; else "scenario line N: ..."
};

bool is_scenario(const std::string& text);
SCENARIO parse_scenario(const std::string& text);

// What a file step writes: the text to put in the file and whether it is
// appended (else the file is replaced).
std::string file_step_text(const STEP& step, bool& append);

}  // namespace vbsim
