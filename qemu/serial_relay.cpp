#include "qemu/serial_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/file_helpers.h"

namespace qemu {

namespace {
// Further bytes are dropped until the newline, which bounds line_.
const size_t kLongestLine = 4096;
}

SERIAL_RELAY::~SERIAL_RELAY() {
  if (fd_ >= 0) close(fd_);
}

void SERIAL_RELAY::take_line(const LINE_SINK& sink) {
  if (line_.empty()) return;
  if (relayed_ + line_.size() <= SERIAL_RELAY_BYTES_PER_CALL) {
    relayed_ += line_.size();
    sink(line_);
  } else {
    ++dropped_;
  }
  line_.clear();
}

void SERIAL_RELAY::read_new(const LINE_SINK& sink) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        take_line(sink);
        line_start_ = read_at_ + i + 1;
      } else if (c != '\r' && line_.size() < kLongestLine) {
        line_ += c;
      }
    }
    if (n > 0) read_at_ += n;
  }
}

// The mark names an offset of the file as it is now; one past its end is
// from before a cut, and the relay starts over.
void SERIAL_RELAY::open_at_mark() {
  fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0 || mark_path_.empty()) return;
  std::string text;
  kept_mark_ = 0;
  if (read_file_to_string(mark_path_.c_str(), text, 64, false) != 0) return;
  const long long mark = strtoll(text.c_str(), nullptr, 10);
  struct stat st;
  if (mark <= 0 || fstat(fd_, &st) != 0 || mark > st.st_size) return;
  if (lseek(fd_, mark, SEEK_SET) == mark) read_at_ = line_start_ = kept_mark_ = mark;
}

void SERIAL_RELAY::keep_mark() {
  if (mark_path_.empty() || line_start_ == kept_mark_) return;
  FILE* f = open_file(mark_path_.c_str(), "w");
  if (!f) return;
  fprintf(f, "%lld\n", static_cast<long long>(line_start_));
  if (fclose(f) == 0) kept_mark_ = line_start_;
}

size_t SERIAL_RELAY::relay(const LINE_SINK& sink) {
  if (fd_ < 0) open_at_mark();
  if (fd_ < 0) return 0;
  relayed_ = 0;
  dropped_ = 0;
  read_new(sink);
  // QEMU appends to the file (append=on): once it is long and all of it
  // read, it is cut to nothing and both go on from its start, so a guest
  // that floods its console cannot fill the disk. What QEMU appends between
  // the last read and the cut is lost; a flood loses lines anyway.
  struct stat st;
  if (fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) > SERIAL_FILE_LIMIT) {
    read_new(sink);
    if (ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0) read_at_ = line_start_ = 0;
  }
  keep_mark();
  return dropped_;
}

size_t SERIAL_RELAY::finish(const LINE_SINK& sink) {
  (void)relay(sink);
  take_line(sink);
  return dropped_;
}

}  // namespace qemu
