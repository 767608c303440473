// The guest's serial console as lines: QEMU writes the first serial port to
// a file, and the relay reads what is new each time it is asked. Carriage
// returns are dropped, empty lines skipped, and a line longer than 4096
// bytes is cut there (the rest of it is dropped), so a guest that never
// ends a line cannot make its reader hold more. Each call passes on lines
// of at most SERIAL_RELAY_BYTES_PER_CALL bytes in all and drops the rest
// (counted), and the file is cut to nothing once it is past
// SERIAL_FILE_LIMIT and read: a guest that floods its console fills neither
// the log nor the disk. With a mark file, where the relay stands (the start
// of the first line not yet passed on) is kept there after every call that
// moved it, and a relay made later (the next run's, after a kill) goes on
// from it: an earlier run's lines are neither passed on again nor lost. A
// kill between passing lines on and keeping the mark passes them on twice,
// never not at all.
#pragma once

#include <functional>
#include <string>

namespace qemu {

// As much as the VirtualBox path relays of its log's tail per pass.
const size_t SERIAL_RELAY_BYTES_PER_CALL = 8192;
const size_t SERIAL_FILE_LIMIT = 4 << 20;

class SERIAL_RELAY {
 public:
  using LINE_SINK = std::function<void(const std::string& line)>;
  explicit SERIAL_RELAY(std::string path, std::string mark_path = "")
      : path_(std::move(path)), mark_path_(std::move(mark_path)) {}
  ~SERIAL_RELAY();
  SERIAL_RELAY(const SERIAL_RELAY&) = delete;
  SERIAL_RELAY& operator=(const SERIAL_RELAY&) = delete;

  // Every whole line written since the last call, to `sink`, up to the
  // bound; the number of lines dropped past it. The file is opened at the
  // first call that finds it.
  size_t relay(const LINE_SINK& sink);
  // relay, then the unfinished last line too: QEMU has ended.
  size_t finish(const LINE_SINK& sink);

 private:
  void open_at_mark();
  void keep_mark();
  void read_new(const LINE_SINK& sink);
  // The line read so far to `sink`, or dropped past the call's bound.
  void take_line(const LINE_SINK& sink);

  std::string path_;
  std::string mark_path_;
  int fd_ = -1;
  off_t read_at_ = 0;  // the file's offset after what was read
  off_t line_start_ = 0;  // where the line being read starts
  off_t kept_mark_ = -1;  // the mark file's value, -1 before it is known
  std::string line_;
  size_t relayed_ = 0;  // bytes passed on in this call
  size_t dropped_ = 0;  // lines dropped in this call
};

}  // namespace qemu
