/*
 * Speaks QEMU's line-based JSON protocol over a unix socket, one blocking call at a time.
 * connect_to opens the socket and takes the greeting; after that execute and next_event both pull
 * messages through read_object, which parses what read_line cuts out of buffer_. Bytes past a line
 * end stay in buffer_ for the next call, and events met while execute waits for its reply queue in
 * events_, which next_event empties first. Deadlines are absolute monotonic times, so the nested
 * reads of one call share a single time budget.
 */
#include "qemu/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/base.h"

namespace qemu {

namespace {

// JSON as one line. A text that is no UTF-8 (a path in Latin-1, say) goes
// out with its bad bytes replaced: the library's default is to throw, which
// would end guestkeeper.
std::string one_line(const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); }

}  // namespace

std::string string_member(const JSON& object, const char* key) {
  if (!object.is_object()) return "";
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

bool bool_member(const JSON& object, const char* key) {
  if (!object.is_object()) return false;
  auto member = object.find(key);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

QMP_CLIENT::~QMP_CLIENT() { close_connection(); }

// Dropping the buffer and the queued events keeps one connection's leftovers from being read as
// the next one's. error_ and next_id_ survive, so ids go on rising across reconnects.
void QMP_CLIENT::close_connection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  events_.clear();
}

int QMP_CLIENT::connect_socket(const std::string& path, double timeout) {
  close_connection();
  // sun_path holds 108 bytes; a longer path goes through an open descriptor
  // of its folder, whose /proc name is short.
  std::string target = path;
  // Must stay open until the connect attempts are over, because the /proc name resolves through
  // it.
  int dir_fd = -1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  // The address needs room for the closing NUL: 107 bytes still fit, 108 take the detour.
  if (path.size() >= sizeof address.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ERR_CONNECT;
    dir_fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return ERR_CONNECT;
    // The slash stays with the last part: descriptor 7 and "/qmp.sock" give
    // "/proc/self/fd/7/qmp.sock".
    target = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
  }
  address.sun_family = AF_UNIX;
  int result = ERR_CONNECT;
  if (target.size() < sizeof address.sun_path) {
    memcpy(address.sun_path, target.c_str(), target.size() + 1);
    double deadline = monotonic_clock() + timeout;
    while (true) {
      // Each try gets a fresh socket, since a socket's state after a failed connect is
      // unspecified.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        result = ERR_SOCKET;
        break;
      }
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        result = 0;
        break;
      }
      ::close(fd);
      // Checked after the try, so a timeout of 0 still makes one attempt.
      if (monotonic_clock() >= deadline) break;
      usleep(20000);
    }
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return result;
}

int QMP_CLIENT::read_line(std::string& line, double deadline) {
  // Past the deadline the socket is still read once without waiting: a
  // timeout of 0 takes what QEMU has already sent, and a peer that never
  // stops sending holds the caller no longer than that.
  bool read_past_deadline = false;
  size_t searched = 0;  // bytes of buffer_ known to hold no line end
  while (true) {
    size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      searched = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      return 0;
    }
    searched = buffer_.size();
    if (buffer_.size() > QMP_MESSAGE_LIMIT) {
      // What would follow cannot be told apart from the rest of this line.
      close_connection();
      error_ = "a QMP message longer than " + std::to_string(QMP_MESSAGE_LIMIT) + " bytes";
      return ERR_BAD_FORMAT;
    }
    // Comes after the search, so lines already buffered are handed out before any socket error.
    if (fd_ < 0) return ERR_READ;
    double left = deadline - monotonic_clock();
    if (left <= 0 && read_past_deadline) return ERR_TIMEOUT;
    struct pollfd p = {fd_, POLLIN, 0};
    // poll counts whole milliseconds: 0.25 s left waits 251, and the added one keeps a last
    // fraction from becoming a busy loop of zero waits.
    int ready = poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ERR_READ;
    if (ready == 0) {
      if (left <= 0) return ERR_TIMEOUT;
      continue;
    }
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERR_READ;
    buffer_.append(chunk, static_cast<size_t>(n));
    read_past_deadline = left <= 0;
  }
}

int QMP_CLIENT::read_object(JSON& object, double deadline) {
  std::string line;
  if (int r = read_line(line, deadline)) return r;
  // With exceptions off, bad JSON yields a discarded value, which is no object, so one check
  // covers both cases. The caller's object is overwritten even on failure.
  object = JSON::parse(line, nullptr, false);
  if (object.is_object()) return 0;
  error_ = "not a QMP message: " + line;
  return ERR_BAD_FORMAT;
}

int QMP_CLIENT::write_all(const std::string& text) {
  if (fd_ < 0) return ERR_WRITE;
  size_t done = 0;
  while (done < text.size()) {
    // Without MSG_NOSIGNAL, writing to a QEMU that has gone would raise SIGPIPE and by default end
    // the process. send may take only part of the text, hence the loop.
    ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERR_WRITE;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int QMP_CLIENT::connect_to(const std::string& path, double timeout) {
  double deadline = monotonic_clock() + timeout;
  if (int r = connect_socket(path, timeout)) return r;
  if (int r = read_object(greeting_, deadline)) return r;
  if (!greeting_.contains("QMP")) {
    error_ = "not a QMP greeting: " + one_line(greeting_);
    return ERR_BAD_FORMAT;
  }
  return 0;
}

int QMP_CLIENT::execute(const std::string& command, const JSON& arguments, JSON& reply, double timeout) {
  double deadline = monotonic_clock() + timeout;
  reply = JSON();
  // failure_text in snapshots.cpp takes any text here as QEMU's words, so an earlier command's
  // must not outlast a timeout.
  error_.clear();
  const std::string id = "gk-" + std::to_string(next_id_++);
  JSON request = {{"execute", command}, {"id", id}};
  if (!arguments.is_null()) request["arguments"] = arguments;
  if (int r = write_all(one_line(request) + "\n")) return r;
  while (true) {
    JSON message;
    if (int r = read_object(message, deadline)) return r;
    if (message.contains("event")) {
      events_.push_back(std::move(message));
      continue;
    }
    // If gk-4 timed out and gk-5 is waiting, gk-4's reply is dropped here.
    if (message.contains("id") && message["id"] != id) continue;  // a late reply
    if (message.contains("return")) {
      reply = std::move(message["return"]);
      return 0;
    }
    if (message.contains("error")) {
      error_ = string_member(message["error"], "desc");
      if (error_.empty()) error_ = one_line(message["error"]);
      return ERR_QMP;
    }
    error_ = "unexpected reply: " + one_line(message);
    return ERR_BAD_FORMAT;
  }
}

int QMP_CLIENT::next_event(JSON& event, double timeout) {
  if (!events_.empty()) {
    event = std::move(events_.front());
    events_.pop_front();
    return 0;
  }
  double deadline = monotonic_clock() + timeout;
  while (true) {
    // Messages that are not events, such as late replies, are read and discarded.
    if (int r = read_object(event, deadline)) return r;
    if (event.contains("event")) return 0;
  }
}

}  // namespace qemu
