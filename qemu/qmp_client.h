// A client of QEMU's machine protocol (QMP): one JSON object per line over a
// unix stream socket. The server greets, the client negotiates capabilities
// (a command like any other: qemu/monitor.h's open), then sends commands;
// replies ("return" or "error") come in order, and asynchronous "event"
// objects may arrive at any point in between.
//
// Every command carries an "id" of its own, and a reply is taken only when it
// carries the same one: the reply to a command that timed out arrives later,
// and must not be taken for the next command's. A reply without an id is the
// server's answer to a line it could not read as a command, so it answers the
// command in flight.
//
// The client keeps the events it reads while waiting for a reply, so a caller
// that runs a command never loses an event it waits for later. Every wait has
// a time limit in seconds, which holds however the peer sends (past it the
// socket is read once more, without waiting), and no message is taken past
// QMP_MESSAGE_LIMIT bytes: a longer one is ERR_BAD_FORMAT, and the connection
// is closed, since what follows could not be told apart from it.
//
// Results are the error table's codes: 0, ERR_CONNECT (no server),
// ERR_TIMEOUT, ERR_READ / ERR_WRITE (peer gone or broken line),
// ERR_BAD_FORMAT (a line that is no JSON object, a greeting that is not
// QMP's), ERR_QMP (the server refused the command: its description in
// error_text()).
//
// Threads: one object is used by one thread. It owns its descriptor.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace qemu {

using JSON = nlohmann::json;

// The longest message taken from QEMU (10 MiB, far beyond any reply or event
// guestkeeper asks for): a peer that sends more without a line end is broken.
const size_t QMP_MESSAGE_LIMIT = 10u << 20;

// The string member `key` of a JSON object; "" when `object` is no object or
// its member is missing or of another type. QEMU's replies are read only
// through these, which never throw.
std::string string_member(const JSON& object, const char* key);
// The boolean member `key`; false when missing or of another type.
bool bool_member(const JSON& object, const char* key);

class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects to the socket at path, retrying while it does not accept yet,
  // and reads the server's greeting, all within `timeout` seconds. A path
  // too long for a socket address is reached through its folder. The server
  // takes commands once capabilities are negotiated (qmp::open).
  [[nodiscard]] int connect_to(const std::string& path, double timeout);
  // Runs a command; `arguments` is an object, or null for none. `reply` gets
  // the "return" value (null on failure).
  [[nodiscard]] int execute(const std::string& command, const JSON& arguments, JSON& reply, double timeout);
  [[nodiscard]] int execute(const std::string& command, JSON& reply, double timeout) {
    return execute(command, JSON(), reply, timeout);
  }
  // The next event object, from those kept or read within timeout seconds
  // (0: only what has already arrived).
  [[nodiscard]] int next_event(JSON& event, double timeout);
  // The server's greeting as received.
  const JSON& greeting() const { return greeting_; }
  // Why the last command failed: the server's description of its error, or
  // the line that could not be read.
  const std::string& error_text() const { return error_; }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close_connection();

 private:
  [[nodiscard]] int connect_socket(const std::string& path, double timeout);
  [[nodiscard]] int read_line(std::string& line, double deadline);
  [[nodiscard]] int read_object(JSON& object, double deadline);
  [[nodiscard]] int write_all(const std::string& text);

  int fd_ = -1;
  unsigned long next_id_ = 1;
  std::string buffer_;
  JSON greeting_;
  std::string error_;
  std::deque<JSON> events_;
};

}  // namespace qemu
