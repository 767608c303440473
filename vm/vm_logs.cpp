// VirtualBox's logs: the readers (each refreshes a copy in the slot directory
// and reads it), the failure detectors over the VM log's tail, the log report
// for stderr.txt and the relay of the guest's own log lines.

#include "vm/vm_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"

namespace vboxmanage {

namespace {

// A descriptor closed on every path out.
class FD {
 public:
  // Takes ownership of the descriptor. A failed open's -1 is accepted, so callers test get() after
  // construction and the destructor skips the close.
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because pread may return fewer bytes than asked. End of file before `count` bytes counts
// as failure, and a count of 0 succeeds without reading. pread leaves the descriptor's own offset
// where it was.
bool read_exactly(int fd, off_t offset, char* buf, size_t count) {
  while (count > 0) {
    const ssize_t n = pread(fd, buf, count, offset);
    if (n <= 0) return false;
    buf += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A short write is resumed from the first unwritten byte; on failure, part of the data may already
// be in the file.
bool write_all(int fd, const char* buf, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, buf, count);
    if (n <= 0) return false;
    buf += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool same_bytes_at(int a, int b, off_t offset, size_t count) {
  std::vector<char> left(count), right(count);
  return read_exactly(a, offset, left.data(), count) && read_exactly(b, offset, right.data(), count) &&
         left == right;
}

// The copy is a prefix of the source when it is no longer and its head and
// tail blocks match: an append-only log keeps both, while a rotated log starts
// with a new header and a truncated one is shorter.
bool copy_is_prefix(int source, off_t source_size, int copy, off_t copy_size) {
  if (copy_size > source_size) return false;
  // A copy of 10000 bytes gives a block of 4096, so bytes 0-4095 and 5904-9999 are compared. A
  // copy of 100 bytes is compared whole, twice over, and an empty one matches any source.
  const size_t block = static_cast<size_t>(std::min<off_t>(copy_size, kLogCompareBlock));
  return same_bytes_at(source, copy, 0, block) &&
         same_bytes_at(source, copy, copy_size - static_cast<off_t>(block), block);
}

// Copies the range [from, to) of the source. `to` is the size taken before the comparison, so what
// is logged meanwhile waits for the next refresh.
int append_new_bytes(int source, off_t from, off_t to, int copy) {
  // The appended bytes continue the copy only if it still ends at `from`; a copy whose size has
  // changed since fstat is refused.
  if (lseek(copy, 0, SEEK_END) != from) return ERR_FWRITE;
  std::vector<char> buf(65536);
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, buf.size()));
    const ssize_t n = pread(source, buf.data(), want, from);
    // A return of 0 means the source now ends before `to`, as when it is truncated during the
    // copy.
    if (n <= 0) return ERR_FREAD;
    if (!write_all(copy, buf.data(), static_cast<size_t>(n))) return ERR_FWRITE;
    from += n;
  }
  return 0;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
  for (const char* marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Reads a decimal int as sscanf's %d would (leading blanks, a sign), clamping
// instead of overflowing. Advances `p`; false when no digit follows.
bool read_int(const char*& p, int32_t& value) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  // On this path `p` may already be past blanks and a sign, so a caller that gets false must not
  // go on parsing from it.
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  // Clamping at every digit keeps v * 10 + 9 far inside a long long, however many digits the text
  // has: 99999999999 ends as 2147483647.
  for (; *p >= '0' && *p <= '9'; ++p) v = std::min<long long>(v * 10 + (*p - '0'), INT32_MAX);
  value = static_cast<int32_t>(negative ? -v : v);
  return true;
}

const char kGuestLogMarker[] = "Guest Log:";
const size_t kScanPiece = 65536;

// Where the file's text ends in a piece just read: at its first NUL.
size_t text_length(const char* piece, size_t n, bool& ended) {
  // Sets `ended` only when a NUL is found and otherwise leaves it alone, so the caller must start
  // it as false.
  const void* nul = memchr(piece, 0, n);
  if (nul == nullptr) return n;
  ended = true;
  return static_cast<size_t>(static_cast<const char*>(nul) - piece);
}

// An empty result, for a VM without a name, tells the callers to skip the refresh and use the copy
// already there.
std::string vm_log_source(const VBOX_BASE& vm) {
  return vm.machine_name.empty() ? "" : vm.machine_name + "/Logs/VBox.log";
}

// The common body of the four readers. `source` empty: read the copy in place.
int read_log(const std::string& source, const char* copy, std::string& text, bool tail, unsigned max_bytes) {
  // A failed refresh is ignored on purpose: an older or partial copy is still worth reading. With
  // no copy at all, `text` stays as the caller passed it and the result is still 0.
  if (!source.empty()) (void)refresh_log_copy(source.c_str(), copy);
  if (!file_exists(copy)) return 0;
  (void)read_file_to_string(copy, text, tail ? max_bytes : 0, tail);
  if (tail) drop_partial_first_line(text, max_bytes);
  return 0;
}

}  // namespace

int refresh_log_copy(const char* source, const char* copy) {
  // A source that cannot be opened is reported as 0, and an existing copy is left untouched, so
  // the last known log stays readable.
  FD src(open(source, O_RDONLY | O_CLOEXEC));
  struct stat source_stat;
  if (src.get() < 0 || fstat(src.get(), &source_stat) != 0) return 0;
  {
    // Opened without O_CREAT, so a missing copy fails here and falls through to the whole copy.
    // The inner block closes this descriptor before copy_file writes to the same path.
    FD dst(open(copy, O_RDWR | O_CLOEXEC));
    struct stat copy_stat;
    if (dst.get() >= 0 && fstat(dst.get(), &copy_stat) == 0 && S_ISREG(copy_stat.st_mode) &&
        copy_is_prefix(src.get(), source_stat.st_size, dst.get(), copy_stat.st_size)) {
      return append_new_bytes(src.get(), copy_stat.st_size, source_stat.st_size, dst.get());
    }
  }
  return copy_file(source, copy);
}

bool find_line_after_marker(const char* path, const char* marker, std::string& rest, size_t max_rest) {
  rest.clear();
  FD fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const size_t marker_length = strlen(marker);
  std::vector<char> piece(kScanPiece);
  // Before the marker: the last marker_length - 1 bytes seen, so a marker
  // split between two pieces is found. After it: the line so far.
  std::string window;
  bool found = false;
  bool ended = false;
  while (!ended) {
    const ssize_t n = read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(piece.data(), text_length(piece.data(), static_cast<size_t>(n), ended));
    if (!found) {
      // Once pieces are joined, the window holds at most one piece plus marker_length - 1 older
      // bytes, which bounds both memory and the cost of this search.
      const size_t at = window.find(marker);
      if (at == std::string::npos) {
        // For a 10-byte marker and a window of 65536 bytes, 65527 are dropped and 9 kept: too few
        // to hold a whole marker, enough to complete one split across pieces.
        if (window.size() >= marker_length) window.erase(0, window.size() - marker_length + 1);
        continue;
      }
      found = true;
      // From here on the window starts right after the marker, so the line feed search below
      // cannot stop at an earlier line's end.
      window.erase(0, at + marker_length);
    }
    const size_t line_feed = window.find('\n');
    if (line_feed != std::string::npos) window.resize(line_feed);
    if (line_feed != std::string::npos || window.size() >= max_rest) break;
  }
  // Also reached when the file or its text ends inside the line; what was gathered so far is then
  // the result.
  if (found) rest = window.substr(0, max_rest);
  return found;
}

bool find_in_vm_log(VBOX_BASE& vm, const char* marker, std::string& rest, size_t max_rest) {
  const std::string source = vm_log_source(vm);
  if (!source.empty()) (void)refresh_log_copy(source.c_str(), "VBox.log");
  return find_line_after_marker("VBox.log", marker, rest, max_rest);
}

namespace {
const char kStateChangeMarker[] = "Machine state changed to '";
}

std::string last_state_change_line(const std::string& log_text) {
  const size_t marker = log_text.rfind(kStateChangeMarker);
  if (marker == std::string::npos) return "";
  // Searches backwards from the marker. No line feed there means the marker is on the text's first
  // line, which then starts at 0.
  const size_t before = log_text.rfind('\n', marker);
  const size_t start = before == std::string::npos ? 0 : before + 1;
  const size_t end = log_text.find('\n', marker);
  return log_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string logged_machine_state(const std::string& line) {
  const size_t marker = line.rfind(kStateChangeMarker);
  if (marker == std::string::npos) return "";
  // sizeof counts the array's terminating NUL, hence the - 1; `start` is the first character after
  // the opening quote.
  const size_t start = marker + sizeof kStateChangeMarker - 1;
  const size_t end = line.find('\'', start);
  // A line cut off before the closing quote gives "" rather than part of a state name.
  if (end == std::string::npos) return "";
  return line.substr(start, end - start);
}

void drop_partial_first_line(std::string& text, unsigned max_bytes) {
  // For 8192 bytes the threshold is 8077: a shorter text is taken as the whole log and keeps its
  // first line. The signed arithmetic keeps a max_bytes below 115 from wrapping around.
  if (static_cast<long long>(text.size()) < static_cast<long long>(max_bytes) - 115) return;
  const size_t line_feed = text.find('\n');
  if (line_feed != std::string::npos) text.erase(0, line_feed + 1);
}

bool parse_log_stamp(const std::string& line, GUEST_LOG_STAMP& stamp) {
  const char* p = line.c_str();
  // Parsed into a local so that `stamp` changes only when all four fields were read:
  // "00:01:05.250000 x" gives 0, 1, 5 and 250000. At the end of the string the separator test
  // fails on the NUL, so nothing beyond it is read.
  GUEST_LOG_STAMP read;
  if (!read_int(p, read.hours) || *p++ != ':') return false;
  if (!read_int(p, read.minutes) || *p++ != ':') return false;
  if (!read_int(p, read.seconds) || *p++ != '.') return false;
  if (!read_int(p, read.fraction)) return false;
  stamp = read;
  return true;
}

// A strict order: equal stamps give false both ways, which take_new_guest_lines uses to recognise
// equality. The fraction is compared as an integer, so the order holds between fractions written
// with equally many digits.
bool stamp_later(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
  if (a.hours != b.hours) return a.hours > b.hours;
  if (a.minutes != b.minutes) return a.minutes > b.minutes;
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  return a.fraction > b.fraction;
}

std::vector<std::string> take_new_guest_lines(const std::string& log_tail, GUEST_LOG_STAMP& last,
                                              std::vector<std::string>& at_last) {
  std::vector<std::string> fresh;
  // Lines seen before with the last stamp, each matched at most once.
  std::vector<std::string> unmatched = at_last;
  size_t start = 0;
  // An unfinished last line is left out without touching the state, so a later call can take it
  // whole.
  for (size_t line_feed; (line_feed = log_tail.find('\n', start)) != std::string::npos;
       start = line_feed + 1) {
    std::string line = log_tail.substr(start, line_feed - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t marker = line.find(kGuestLogMarker);
    GUEST_LOG_STAMP stamp;
    if (marker == std::string::npos || !parse_log_stamp(line, stamp)) continue;
    // The first line of a later stamp makes the remembered lines obsolete: they carry the old
    // stamp and can match nothing more.
    if (stamp_later(stamp, last)) {
      last = stamp;
      at_last.clear();
      unmatched.clear();
    } else if (stamp_later(last, stamp)) {
      continue;
    } else {
      const auto seen = std::find(unmatched.begin(), unmatched.end(), line);
      if (seen != unmatched.end()) {
        // Removes one occurrence only. If `at_last` holds a line twice and the tail shows it three
        // times, two are matched here and the third is new.
        unmatched.erase(seen);
        continue;
      }
    }
    // The whole line, stamp included, is remembered for matching, while the caller gets the text
    // from the marker on.
    at_last.push_back(line);
    fresh.push_back(line.substr(marker));
  }
  return fresh;
}

}  // namespace vboxmanage

using vboxmanage::read_log;

int VBOX_BASE::tail_vboxsvc_log(std::string& text, bool tail, unsigned max_bytes) {
  const std::string source = vbox_home_path.empty() ? "" : vbox_home_path + "/VBoxSVC.log";
  return read_log(source, "VBoxSVC.log", text, tail, max_bytes);
}

int VBOX_BASE::tail_vm_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log(vboxmanage::vm_log_source(*this), "VBox.log", text, tail, max_bytes);
}

int VBOX_BASE::tail_startup_log(std::string& text, bool tail, unsigned max_bytes) {
  const std::string source = machine_name.empty() ? "" : machine_name + "/Logs/VBoxStartup.log";
  return read_log(source, "VBoxStartup.log", text, tail, max_bytes);
}

// There is no source to refresh from: the file in the slot directory is read in place.
int VBOX_BASE::tail_trace_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log("", "vbox_trace.txt", text, tail, max_bytes);
}

// Like the detectors below, searches vm_log_tail as it stands and reads no file, so the answer is
// only as recent as that member.
bool VBOX_BASE::log_shows_hwaccel_disabled() {
  return vboxmanage::contains_any(vm_log_tail,
                                  {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                   "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_BASE::log_shows_hwaccel_in_use() {
  return vboxmanage::contains_any(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_hwaccel_missing() {
  return vboxmanage::contains_any(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_powerup_failure() {
  return vboxmanage::contains_any(vm_log_tail,
                                  {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
  // Both names are needed, since neither contains the other.
  return vboxmanage::contains_any(vm_log_tail, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
  return vboxmanage::contains_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}

void VBOX_BASE::report_hypervisor_logs(bool include_logs) {
  const unsigned kReportBytes = 8192;
  std::string service_log, vm_log, startup_log, trace_log;
  tail_vboxsvc_log(service_log, true, kReportBytes);
  tail_vm_log(vm_log, true, kReportBytes);
  tail_startup_log(startup_log, true, kReportBytes);
  tail_trace_log(trace_log, true, kReportBytes);
  int exit_status = 0;
  (void)read_vm_exit_status(exit_status);
  if (include_logs) {
    // A log that is not there (QEMU keeps no service or trace log, and a VM
    // folder removed from outside takes its logs with it) gets no heading.
    const std::pair<const char*, const std::string*> logs[] = {{"Hypervisor System Log", &service_log},
                                                               {"VM Execution Log", &vm_log},
                                                               {"VM Startup Log", &startup_log},
                                                               {"VM Trace Log", &trace_log}};
    std::string report;
    for (const auto& log : logs) {
      if (log.second->empty()) continue;
      report += std::string("\n    ") + log.first + ":\n\n" + *log.second;
    }
    // Log text may contain percent signs, so it is written as plain text and not as a format.
    fputs(report.c_str(), stderr);
  }
  // Printed even without the logs. The status starts at 0, so a read that sets nothing prints
  // nothing.
  if (exit_status != 0) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", exit_status, static_cast<unsigned>(exit_status));
  }
}

void VBOX_BASE::relay_guest_log() {
  std::string tail;
  tail_vm_log(tail, true, vboxmanage::kGuestRelayBytes);
  relay_guest_lines(tail);
}

// Moves the relay's stamp and remembered lines past what the log tail holds now and discards the
// lines, so that relay_guest_log later passes on only newer ones.
void VBOX_BASE::skip_written_guest_log() {
  std::string tail;
  tail_vm_log(tail, true, vboxmanage::kGuestRelayBytes);
  (void)vboxmanage::take_new_guest_lines(tail, last_guest_log_stamp, guest_lines_at_last_stamp);
}

// Each call advances the state shared with skip_written_guest_log, so passing the same tail again
// relays nothing.
void VBOX_BASE::relay_guest_lines(const std::string& tail) {
  for (const std::string& line :
       vboxmanage::take_new_guest_lines(tail, last_guest_log_stamp, guest_lines_at_last_stamp)) {
    wrapper_log("%s", line.c_str());  // guest text: never a format
  }
}

// Nothing to add after the driver's status lines when VBoxManage drives the VM.
void vboxmanage::VBOX_VM::report_hypervisor_status() {}
