/*
 * Hands a growing file's text to a sink line by line; each relay call reads on from the last, and
 * an unfinished line waits in line_ until its newline or finish.
 */
#include "qemu/serial_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qemu {

namespace {
// Further bytes are dropped until the newline, which bounds line_.
const size_t kLongestLine = 4096;
}

SERIAL_RELAY::~SERIAL_RELAY() {
  if (fd_ >= 0) close(fd_);
}

void SERIAL_RELAY::relay(const LINE_SINK& sink) {
  if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!line_.empty()) sink(line_);
        line_.clear();
      } else if (c != '\r' && line_.size() < kLongestLine) {
        line_ += c;
      }
    }
  }
}

void SERIAL_RELAY::finish(const LINE_SINK& sink) {
  relay(sink);
  if (!line_.empty()) sink(line_);
  line_.clear();
}

}  // namespace qemu
