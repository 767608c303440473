// The guest's serial console as lines: QEMU writes the first serial port to
// a file, and the relay reads what is new each time it is asked. Carriage
// returns are dropped, empty lines skipped, and a line longer than 4096
// bytes is cut there (the rest of it is dropped), so a guest that never
// ends a line cannot make its reader hold more.
#pragma once

#include <functional>
#include <string>

namespace qemu {

class SERIAL_RELAY {
 public:
  using LINE_SINK = std::function<void(const std::string& line)>;
  explicit SERIAL_RELAY(std::string path) : path_(std::move(path)) {}
  ~SERIAL_RELAY();
  SERIAL_RELAY(const SERIAL_RELAY&) = delete;
  SERIAL_RELAY& operator=(const SERIAL_RELAY&) = delete;

  // Every whole line written since the last call, to `sink`. The file is
  // opened at the first call that finds it.
  void relay(const LINE_SINK& sink);
  // relay, then the unfinished last line too: QEMU has ended.
  void finish(const LINE_SINK& sink);

 private:
  std::string path_;
  int fd_ = -1;
  std::string line_;
};

}  // namespace qemu
