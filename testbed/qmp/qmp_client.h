// A client of QEMU's machine protocol (QMP): one JSON object per line over a
// unix stream socket. The server greets, the client negotiates capabilities,
// then sends commands; replies ("return" or "error") come in order, and
// asynchronous "event" objects may arrive at any point in between.
//
// The client keeps the events it reads while waiting for a reply, so a caller
// that runs a command never loses an event it waits for later. Every wait has
// a time limit in seconds. Results are the error table's codes: 0,
// ERR_CONNECT (no server), ERR_TIMEOUT, ERR_READ / ERR_WRITE (peer gone or
// broken line), ERR_BAD_FORMAT (not QMP), ERR_NOT_FOUND (the server answered
// with an error: see error_text()).
//
// Threads: one object is used by one thread. It owns its descriptor.
#pragma once

#include <deque>
#include <string>

namespace qmp {

// The raw JSON text of a top-level member of an object ("" and false when
// the text is no object or has no such member). Strings keep their quotes.
bool json_member(const std::string& object, const std::string& key, std::string& raw);
// The value of a JSON string literal, escapes resolved; false when raw is
// not a string.
bool json_string(const std::string& raw, std::string& value);
// A JSON string literal holding text.
std::string json_quote(const std::string& text);

class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects to the socket at path, retrying while it does not accept yet,
  // up to timeout seconds. A path too long for a socket address is reached
  // through its folder.
  int connect_to(const std::string& path, double timeout);
  // Reads the greeting and negotiates capabilities (none asked for).
  int negotiate(double timeout);
  // connect_to + negotiate.
  int open(const std::string& path, double timeout);
  // Runs a command with optional arguments (a JSON object text, or "").
  // reply gets the raw "return" value, or the error's description.
  int execute(const std::string& command, const std::string& arguments, std::string& reply,
              double timeout);
  // The next event object (whole line), from those kept or read within
  // timeout seconds (0: only what has already arrived).
  int next_event(std::string& event, double timeout);
  // The server's greeting as received.
  const std::string& greeting() const { return greeting_; }
  const std::string& error_text() const { return error_; }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close_connection();

 private:
  int read_line(std::string& line, double deadline);
  int write_all(const std::string& text);

  int fd_ = -1;
  std::string buffer_;
  std::string greeting_;
  std::string error_;
  std::deque<std::string> events_;
};

}  // namespace qmp
