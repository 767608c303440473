#include "qemu/serial_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qemu {

namespace {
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
      } else if (c != '\r' && line_.size() < kLongestLine) {
        line_ += c;
      }
    }
  }
}

size_t SERIAL_RELAY::relay(const LINE_SINK& sink) {
  if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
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
    if (ftruncate(fd_, 0) == 0) (void)lseek(fd_, 0, SEEK_SET);
  }
  return dropped_;
}

size_t SERIAL_RELAY::finish(const LINE_SINK& sink) {
  (void)relay(sink);
  take_line(sink);
  return dropped_;
}

}  // namespace qemu
