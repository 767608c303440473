// Command line of the client stand-in (see README.md beside this file).
#pragma once

#include <string>
#include <vector>

enum class SHM_KIND { MMAP, SYSV, NONE };

// One scheduled or typed action: what to do and when (seconds from the start
// of the run; typed actions carry 0 and are applied at once).
struct CLIENT_ACTION {
  std::vector<std::string> names;  // joined with '+': one control message
  double at = 0;
};

struct CLIENT_OPTIONS {
  std::string slot_dir;
  std::vector<std::string> copy_files;
  std::string init_data_file;
  bool no_init_data = false;
  std::string wu_name = "test_wu";
  std::string result_name = "test_wu_0";
  int slot_number = 0;
  double checkpoint_period = 0;
  double ncpus = 1;
  double memory_mb = 4096;
  double fraction_done_start = 0;
  double fraction_done_end = 1;
  double wu_cpu_time = 0;
  std::string client_pid = "0";  // a number or "self"
  SHM_KIND shm = SHM_KIND::MMAP;
  int shm_key = 0;  // 0: derived from the client's pid
  std::vector<CLIENT_ACTION> schedule;
  bool interactive = false;
  double no_heartbeat_after = -1;  // < 0: never
  double heartbeat_interval = 1;
  bool answer_uploads = false;
  int upload_answer = 0;
  double hold_trickle_up = 0;
  double hold_status = 0;
  int restarts = 0;
  double delay_factor = 1;
  double timeout = -1;  // < 0: none
  std::string json_file;
  int progress = -1;  // -1: live on a terminal, plain lines elsewhere; 0 off; 1 live
  bool all_status = false;  // --all-status: the summary lists every status message
  bool help = false;  // --help: print client_usage_text() and run nothing
  std::vector<std::string> program;  // the job's program and its arguments
  std::vector<std::string> given_options;  // names of the options on the command line

  bool given(const char* name) const;
};

// The text --help prints: the synopsis and every option with its meaning.
const char* client_usage_text();

// Parses argv into `options`. Returns 0, or 2 after printing what was wrong
// to standard error. A "--help" before "--" sets `help` and ends the parse
// with 0 (nothing else is checked).
int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options);

// Parses one action list ("suspend+quit@3" or, typed, "suspend") into
// `action`. `needs_time` asks for the "@seconds" part. False for an unknown
// action or a bad time.
bool parse_client_action(const std::string& text, bool needs_time, CLIENT_ACTION& action);
