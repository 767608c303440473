// Fault injection for the stand-in, read from <home>/standin-faults.txt by
// every command (the format is in testbed/README.md). Rules that act on
// commands are matched per call; the others are switches read where they
// apply (texts, the VM process).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim {

struct FAULT_RULE {
  std::string kind;  // fail, rpc, silent, skip, killed, flood, delay, vmlog
  std::string command;  // first argument to match, "" for any
  std::string match;  // text to find in the logged command line, "" for any
  std::string text;
  uint32_t code = 0x80004005;
  long times = -1;  // fire for the first N matches; -1 for always
  double seconds = 0;  // delay
  std::string until;  // delay: a file in the home whose appearance ends the wait early
  double at = -1;  // vmlog: guest seconds, -1 for the start
  std::string line;  // the rule's text, the key of its counter
};

struct FAULTS {
  std::vector<FAULT_RULE> rules;
  std::string error;  // why the file does not parse; "" when it does
  std::string version = "7.0.14r161095";
  bool vboxdrv_missing = false;
  bool no_extpack = false;
  bool no_bridged_interface = false;
  bool no_guest_additions = false;
  bool stuck_saving = false;
  bool stuck_stopping = false;
  bool vm_log_quiet_pause = false;  // vmlog-quiet-pause
  std::string powerup_fail;
  long long vm_log_fill = 0;  // vmlog-fill: bytes of filler lines after the header
  long long vm_log_process_id = 0;  // vmlog-process-id: the pid VBox.log names, 0: the VM's own
};

FAULTS load_faults(const std::string& home);
// Parses the file's text; exposed for the VM process and for clarity.
FAULTS parse_faults(const std::string& text);

// What the matching rules do to one call. Counts the firings of "times"
// rules in <home>/standin-fault-counts.txt, so call it with the state lock
// held.
struct FAULT_HIT {
  double delay = 0;
  std::string until;  // the delay ends early once this home file exists
  const FAULT_RULE* action = nullptr;  // a fail, rpc, silent, skip, killed or flood rule
};
FAULT_HIT match_faults(const std::string& home, const FAULTS& faults, const std::string& command,
                       const std::string& line);

// The "vmlog" rules, in file order.
std::vector<FAULT_RULE> vm_log_rules(const FAULTS& faults);

// Major and minor of a version text such as "4.3.36_Debianr105129".
void version_numbers(const std::string& version, int& major, int& minor, int& release);

}  // namespace vbsim
