// The job's phase as the client stand-in shows it on its live line
// (creating, starting, online, checkpointing, stopping, tearing down),
// followed from the job's own log, stderr.txt in the slot: the lines
// guestkeeper writes as it enters each phase (docs/reading-stderr.md lists
// them). A protocol message would need a client that knows it; the log is
// what the maintainer reads anyway, and it is written under both
// hypervisors with the same lines.
#pragma once

#include <string>

// The phase a log line (with or without its time prefix) starts; "" for a
// line that starts none.
std::string phase_of_log_line(const std::string& line);

// Reads what was appended to a log since the last look, at most a bounded
// piece per look (a burst of guest lines is skipped, not read whole), and
// keeps the last phase it named.
class LOG_PHASE_FOLLOWER {
 public:
  void follow(const std::string& path);
  const std::string& phase() const { return phase_; }
  // Forget the file and the phase: a new run's log starts from its own end.
  void reset(const std::string& path);

 private:
  long offset_ = 0;
  std::string partial_;  // a line not yet ended
  std::string phase_;
};
