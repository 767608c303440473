#include "testbed/client/client_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Matched exactly, case included. upload_status is absent because it carries arguments and has its
// own check in known_action.
const char* const KNOWN_ACTIONS[] = {
    "suspend",         "resume",         "quit",
    "abort",           "reread",         "network_available",
    "suspend_network", "resume_network", "stop_heartbeat",
    "start_heartbeat", "trickle_down",   "exit",
};

bool known_action(const std::string& name) {
  for (const char* known : KNOWN_ACTIONS) {
    if (name == known) return true;
  }
  // upload_status=NAME:STATUS, NAME free of '/' so the file stays in the slot
  if (name.compare(0, 14, "upload_status=") != 0) return false;
  // The last colon splits NAME from STATUS, so NAME may itself hold colons. Index 14 is the first
  // character after the prefix: "upload_status=out:0" has its colon at 17 and passes, while a
  // colon at 14 means an empty NAME and one in last place an empty STATUS; both are refused.
  size_t colon = name.rfind(':');
  if (colon == std::string::npos || colon <= 14 || colon + 1 >= name.size()) return false;
  return name.find('/') == std::string::npos;
}

// Succeeds only if something converts and nothing follows the number, so "" and "5s" fail. `out`
// is written even on failure, so callers must look at the result first.
bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = strtod(text, &end);
  return end != text && *end == '\0';
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16, while "08" fails
// because the 8 is left over.
bool parse_int(const char* text, int& out) {
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  out = static_cast<int>(v);
  return end != text && *end == '\0';
}

// Keeps empty parts and returns at least one: "a++b" gives "a", "", "b", and "" gives one empty
// string. parse_client_action relies on this, since an empty part is no known action and makes the
// list fail.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Returns 2 so that a parser can print and fail in one return statement. A null `value` leaves out
// the colon too.
int usage(const char* problem, const char* value) {
  fprintf(stderr, "zemlo-client: %s%s%s\n", problem, value ? ": " : "", value ? value : "");
  fprintf(stderr, "usage: zemlo-client [options] --slot DIR -- PROGRAM [ARGS...] (see --help)\n");
  return 2;
}

// Options taking a number, with where to store it.
struct NUMBER_OPTION {
  const char* name;
  double CLIENT_OPTIONS::*field;
};

// A row here is enough for parse_valued_option to accept the option and store it through the
// member pointer. The list in client_usage_text() is separate and needs its own line.
const NUMBER_OPTION NUMBER_OPTIONS[] = {
    {"--checkpoint-period", &CLIENT_OPTIONS::checkpoint_period},
    {"--ncpus", &CLIENT_OPTIONS::ncpus},
    {"--memory-mb", &CLIENT_OPTIONS::memory_mb},
    {"--fraction-done-start", &CLIENT_OPTIONS::fraction_done_start},
    {"--fraction-done-end", &CLIENT_OPTIONS::fraction_done_end},
    {"--wu-cpu-time", &CLIENT_OPTIONS::wu_cpu_time},
    {"--no-heartbeat-after", &CLIENT_OPTIONS::no_heartbeat_after},
    {"--heartbeat-interval", &CLIENT_OPTIONS::heartbeat_interval},
    {"--hold-trickle-up", &CLIENT_OPTIONS::hold_trickle_up},
    {"--hold-status", &CLIENT_OPTIONS::hold_status},
    {"--delay-factor", &CLIENT_OPTIONS::delay_factor},
    {"--timeout", &CLIENT_OPTIONS::timeout},
};

struct TEXT_OPTION {
  const char* name;
  std::string CLIENT_OPTIONS::*field;
};

const TEXT_OPTION TEXT_OPTIONS[] = {
    {"--slot", &CLIENT_OPTIONS::slot_dir},         {"--init-data", &CLIENT_OPTIONS::init_data_file},
    {"--wu-name", &CLIENT_OPTIONS::wu_name},       {"--result-name", &CLIENT_OPTIONS::result_name},
    {"--client-pid", &CLIENT_OPTIONS::client_pid}, {"--json", &CLIENT_OPTIONS::json_file},
};

struct INT_OPTION {
  const char* name;
  int CLIENT_OPTIONS::*field;
};

const INT_OPTION INT_OPTIONS[] = {
    {"--slot-number", &CLIENT_OPTIONS::slot_number},
    {"--shm-key", &CLIENT_OPTIONS::shm_key},
    {"--restart-after-temporary-exit", &CLIENT_OPTIONS::restarts},
};

// Options with a value; returns 0 when handled, 2 on a bad value, 1 when the
// name is not one of these.
int parse_valued_option(const std::string& name, const char* value, CLIENT_OPTIONS& o) {
  for (const auto& opt : NUMBER_OPTIONS) {
    if (name == opt.name) return parse_number(value, o.*opt.field) ? 0 : usage("bad number", value);
  }
  for (const auto& opt : INT_OPTIONS) {
    if (name == opt.name) return parse_int(value, o.*opt.field) ? 0 : usage("bad integer", value);
  }
  for (const auto& opt : TEXT_OPTIONS) {
    if (name == opt.name) {
      o.*opt.field = value;
      return 0;
    }
  }
  if (name == "--copy") {
    o.copy_files.push_back(value);
    return 0;
  }
  if (name == "--shm") {
    if (!strcmp(value, "mmap")) {
      o.shm = SHM_KIND::MMAP;
    } else if (!strcmp(value, "sysv")) {
      o.shm = SHM_KIND::SYSV;
    } else if (!strcmp(value, "none")) {
      o.shm = SHM_KIND::NONE;
    } else {
      return usage("--shm takes mmap, sysv or none", value);
    }
    return 0;
  }
  if (name == "--answer-uploads") {
    // The separate flag is needed because 0 is a possible answer and also the default of
    // upload_answer.
    o.answer_uploads = true;
    return parse_int(value, o.upload_answer) ? 0 : usage("bad integer", value);
  }
  if (name == "--schedule") {
    // Entries are appended in the order given, unsorted, and a second --schedule adds to the
    // first. Empty entries are skipped, so "suspend@5,,quit@20," gives two actions.
    for (const auto& item : split(value, ',')) {
      if (item.empty()) continue;
      CLIENT_ACTION action;
      if (!parse_client_action(item, true, action)) return usage("bad schedule entry", item.c_str());
      o.schedule.push_back(action);
    }
    return 0;
  }
  return 1;
}

}  // namespace

const char* client_usage_text() {
  return "usage: zemlo-client [options] --slot DIR -- PROGRAM [ARGS...]\n"
         "       zemlo-client --help\n"
         "\n"
         "Plays the client for one job: prepares the slot DIR, writes init_data.xml,\n"
         "creates the shared area, starts PROGRAM there and talks to it until it ends,\n"
         "then prints a summary. See zemlo-client(1).\n"
         "\n"
         "Slot and init data:\n"
         "  --slot DIR                  the slot folder (required)\n"
         "  --copy FILE                 copy FILE into the slot first (repeatable)\n"
         "  --init-data FILE            base values from this init_data.xml\n"
         "  --no-init-data              no init_data.xml, no shared area (standalone job)\n"
         "  --wu-name NAME              work unit name (test_wu)\n"
         "  --result-name NAME          result name (test_wu_0)\n"
         "  --slot-number N             slot number (0)\n"
         "  --checkpoint-period S       checkpoint period in seconds (0: the runtime's 300)\n"
         "  --ncpus N                   CPU count (1)\n"
         "  --memory-mb N               host memory in MiB (4096)\n"
         "  --fraction-done-start F     start of the range the fraction is scaled into (0)\n"
         "  --fraction-done-end F       end of that range (1)\n"
         "  --wu-cpu-time S             CPU seconds of earlier runs (0)\n"
         "  --client-pid PID            client_pid: a number, or self for this process (0)\n"
         "Shared area:\n"
         "  --shm KIND                  mmap, sysv or none (mmap)\n"
         "  --shm-key K                 key of the sysv segment (from the client's pid)\n"
         "Control:\n"
         "  --schedule LIST             actions at times, e.g. suspend@5,resume@8,quit@20\n"
         "  --interactive               also apply actions typed on standard input\n"
         "  --no-heartbeat-after S      stop the heartbeats S seconds after the start\n"
         "  --heartbeat-interval S      seconds between heartbeats (1)\n"
         "  --answer-uploads STATUS     answer every upload request with STATUS\n"
         "  --hold-trickle-up S         leave the trickle-up channel untaken for S seconds\n"
         "  --hold-status S             leave the status channel untaken for S seconds\n"
         "  --restart-after-temporary-exit N\n"
         "                              run the job again up to N times after a temporary exit\n"
         "  --delay-factor F            multiply the temporary exit's delay by F (1)\n"
         "  --timeout S                 kill the job's process group after S seconds of a run\n"
         "Output:\n"
         "  --json FILE                 also write the report as JSON\n"
         "  --progress                  live progress line, even when not on a terminal\n"
         "  --no-progress               no progress output\n"
         "  --all-status                list every status message in the summary (default:\n"
         "                              their count and the last 3)\n"
         "  --help                      print this text and exit\n"
         "\n"
         "Actions: suspend resume quit abort reread network_available suspend_network\n"
         "resume_network stop_heartbeat start_heartbeat trickle_down exit\n"
         "upload_status=NAME:STATUS; several joined with + go in one message.\n"
         "\n"
         "Progress: on a terminal one line redrawn in place; otherwise a plain line at\n"
         "each change of state or of the job's phase (from its stderr.txt) and at most\n"
         "every 10 seconds. Exit status: 0 when the\n"
         "job ran (its own status is in the summary), 2 bad options, 3 the slot, the\n"
         "shared area or the program could not be set up.\n";
}

// Tells an option spelled out with its default value from one left out: "--ncpus 1" leaves ncpus
// at its default, yet given("--ncpus") is true. Only options that take a value are recorded, so a
// flag such as "--progress" gives false.
bool CLIENT_OPTIONS::given(const char* name) const {
  for (const auto& g : given_options) {
    if (g == name) return true;
  }
  return false;
}

bool parse_client_action(const std::string& text, bool needs_time, CLIENT_ACTION& action) {
  std::string names = text;
  action.at = 0;
  // The last "@" starts the time, so an upload NAME may contain one. Without needs_time nothing is
  // cut off, and a typed "suspend@5" fails as an unknown name.
  size_t at = text.rfind('@');
  if (needs_time) {
    if (at == std::string::npos || !parse_number(text.c_str() + at + 1, action.at) || action.at < 0) {
      return false;
    }
    names = text.substr(0, at);
  }
  // The split comes before the name check, so an upload NAME cannot contain "+":
  // "upload_status=a+b:0" becomes "upload_status=a" and "b:0", and the first is refused.
  action.names = split(names, '+');
  for (const auto& name : action.names) {
    if (!known_action(name)) return false;
  }
  return true;
}

int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& o) {
  int i = 1;
  for (; i < argc; i++) {
    std::string name = argv[i];
    if (name == "--") {
      i++;
      break;
    }
    if (name == "--help") {
      o.help = true;
      return 0;
    }
    if (name == "--no-init-data") {
      o.no_init_data = true;
    } else if (name == "--interactive") {
      o.interactive = true;
    } else if (name == "--progress") {
      o.progress = 1;
    } else if (name == "--no-progress") {
      o.progress = 0;
    } else if (name == "--all-status") {
      o.all_status = true;
    } else {
      if (i + 1 >= argc) return usage("missing value for", argv[i]);
      int r = parse_valued_option(name, argv[i + 1], o);
      o.given_options.push_back(name);
      if (r == 1) return usage("unknown option", argv[i]);
      if (r) return r;
      i++;
    }
  }
  for (; i < argc; i++) o.program.push_back(argv[i]);
  if (o.slot_dir.empty()) return usage("--slot is required", nullptr);
  if (o.program.empty()) return usage("no job program after --", nullptr);
  if (o.client_pid != "self") {
    int pid;
    if (!parse_int(o.client_pid.c_str(), pid) || pid < 0)
      return usage("bad --client-pid", o.client_pid.c_str());
    o.client_pid = std::to_string(pid);  // "0x10" and "010" in the decimal the init data holds
  }
  return 0;
}
