/*
 * Compares lines of a growing log with a table of known beginnings and keeps the phase of the last
 * one that matched. reset() puts the starting point at the log's present end, and each follow()
 * reads on from there. A line that arrives in pieces is put together in partial_ before it is
 * compared.
 */
#include "testbed/client/job_phase.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// Bytes read per look; a longer append is read from its last piece.
constexpr long kPieceBytes = 65536;

struct PHASE_LINE {
  const char* start;  // the line's text after its time prefix begins so
  const char* phase;
};

const PHASE_LINE kPhaseLines[] = {
    {"Create VM.", "creating"},
    {"Creating the VM's folder for QEMU.", "creating"},
    {"Starting VM.", "starting"},
    {"Taking over the VM an earlier run left running.", "online"},
    {"Preference change detected", "online"},
    {"Creating new snapshot for VM.", "checkpointing"},
    {"Checkpoint completed.", "online"},
    {"Powering off VM.", "stopping"},
    {"Deregistering VM.", "tearing down"},
};

}  // namespace

std::string phase_of_log_line(const std::string& line) {
  // "2027-01-02 22:26:04 (22404): " in front, when the line has it.
  size_t text = line.find("): ");
  // Steps over the three characters of "): "; a line without them is compared from its start.
  text = text == std::string::npos ? 0 : text + 3;
  for (const PHASE_LINE& p : kPhaseLines) {
    if (line.compare(text, strlen(p.start), p.start) == 0) return p.phase;
  }
  return "";
}

void LOG_PHASE_FOLLOWER::reset(const std::string& path) {
  struct stat st;
  // A log that doesn't exist yet is followed from 0.
  offset_ = stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  partial_.clear();
  phase_.clear();
}

void LOG_PHASE_FOLLOWER::follow(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long size = ftell(f);
    if (size < offset_) offset_ = 0;  // the log was started afresh
    // With 100000 new bytes reading resumes at 34464 from the old offset; the kept piece of a line
    // is dropped because its rest is skipped.
    if (size - offset_ > kPieceBytes) {
      offset_ = size - kPieceBytes;
      partial_.clear();
    }
    char buf[kPieceBytes];
    if (fseek(f, offset_, SEEK_SET) == 0) {
      const size_t got = fread(buf, 1, sizeof buf, f);
      offset_ += static_cast<long>(got);
      partial_.append(buf, got);
    }
  }
  fclose(f);
  size_t start = 0, end;
  while ((end = partial_.find('\n', start)) != std::string::npos) {
    const std::string phase = phase_of_log_line(partial_.substr(start, end - start));
    if (!phase.empty()) phase_ = phase;
    start = end + 1;
  }
  partial_.erase(0, start);
  if (partial_.size() > static_cast<size_t>(kPieceBytes)) partial_.clear();
}
