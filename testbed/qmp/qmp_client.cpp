/*
 * Talks to QEMU's machine protocol over a Unix socket, one JSON object per line. open() connects,
 * checks the greeting and enables commands; after that execute() sends a request and reads lines
 * until its reply comes. Both it and next_event() read through read_line(), which keeps surplus
 * bytes in buffer_. Events that arrive ahead of a reply are kept in events_ for next_event().
 * Replies are not parsed into a tree: the skip functions find where a value ends, and
 * json_member() cuts out its raw text.
 */
#include "testbed/qmp/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/base.h"

namespace qmp {

namespace {

// The monotonic clock keeps deadlines right when the wall clock is changed.
double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void skip_blanks(const std::string& t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
}

// Declared ahead because containers and values call each other.
bool skip_value(const std::string& t, size_t& i);

bool skip_string(const std::string& t, size_t& i) {
  if (i >= t.size() || t[i] != '"') return false;
  for (++i; i < t.size(); ++i) {
    // The character after a backslash is stepped over, so an escaped quote doesn't end the string.
    // On success `i` is just past the closing quote.
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// An object or array: members (or items) separated by commas.
bool skip_container(const std::string& t, size_t& i, char close, bool keyed) {
  // `i` stands on the opening bracket. The empty container is handled apart, since the loop below
  // expects a value after each comma.
  ++i;
  skip_blanks(t, i);
  if (i < t.size() && t[i] == close) {
    ++i;
    return true;
  }
  while (i < t.size()) {
    skip_blanks(t, i);
    if (keyed) {
      if (!skip_string(t, i)) return false;
      skip_blanks(t, i);
      if (i >= t.size() || t[i++] != ':') return false;
      skip_blanks(t, i);
    }
    if (!skip_value(t, i)) return false;
    skip_blanks(t, i);
    if (i < t.size() && t[i] == close) {
      ++i;
      return true;
    }
    if (i >= t.size() || t[i++] != ',') return false;
  }
  return false;
}

bool skip_value(const std::string& t, size_t& i) {
  if (i >= t.size()) return false;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{') return skip_container(t, i, '}', true);
  if (t[i] == '[') return skip_container(t, i, ']', false);
  // Numbers, true, false and null are taken as a run of plain characters without checking their
  // form; at least one is required.
  size_t start = i;
  while (i < t.size() &&
         (isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '+' || t[i] == '.'))
    ++i;
  return i > start;
}

}  // namespace

// Looks only at the outermost members: for "id" in {"a":{"id":1},"id":2} it gives 2. With
// duplicate names the first wins. `raw` is JSON text, so a string keeps its quotes until
// json_string() decodes it. False, with `raw` empty, when the name is absent or the text before it
// is malformed.
bool json_member(const std::string& object, const std::string& key, std::string& raw) {
  raw.clear();
  size_t i = 0;
  skip_blanks(object, i);
  if (i >= object.size() || object[i] != '{') return false;
  ++i;
  while (i < object.size()) {
    skip_blanks(object, i);
    size_t name_start = i;
    if (!skip_string(object, i)) return false;
    std::string name;
    json_string(object.substr(name_start, i - name_start), name);
    skip_blanks(object, i);
    if (i >= object.size() || object[i++] != ':') return false;
    skip_blanks(object, i);
    size_t value_start = i;
    if (!skip_value(object, i)) return false;
    if (name == key) {
      raw = object.substr(value_start, i - value_start);
      return true;
    }
    skip_blanks(object, i);
    // The closing brace is not a comma, so the end of the object also leaves here as "not found".
    if (i >= object.size() || object[i++] != ',') return false;
  }
  return false;
}

bool json_string(const std::string& raw, std::string& value) {
  value.clear();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      value += c;
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    char e = raw[++i];
    if (e == 'n')
      value += '\n';
    else if (e == 't')
      value += '\t';
    else if (e == 'r')
      value += '\r';
    else if (e == 'b')
      value += '\b';
    else if (e == 'f')
      value += '\f';
    else if (e == 'u' && i + 4 < raw.size()) {
      unsigned code = static_cast<unsigned>(strtoul(raw.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
      // Only the ASCII range matters for QEMU's messages; others become '?'.
      value += code < 0x80 ? static_cast<char>(code) : '?';
    } else
      value += e;
  }
  return true;
}

// The leading :: picks the global function; without it this one would call itself.
std::string json_quote(const std::string& text) { return ::json_quote(text); }

QMP_CLIENT::~QMP_CLIENT() { close_connection(); }

void QMP_CLIENT::close_connection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Half-read lines and queued events belong to the old connection and must not show up in the
  // next one.
  buffer_.clear();
  events_.clear();
}

int QMP_CLIENT::connect_to(const std::string& path, double timeout) {
  close_connection();
  // sun_path holds 108 bytes; a longer path goes through an open descriptor
  // of its folder, whose /proc name is short.
  std::string target = path;
  int dir_fd = -1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  // Equal length is already too long, because the terminating zero needs a byte. With descriptor 5
  // for the folder, "/long/folder/qmp.sock" becomes "/proc/self/fd/5/qmp.sock".
  if (path.size() >= sizeof address.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ERR_CONNECT;
    dir_fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return ERR_CONNECT;
    target = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
  }
  address.sun_family = AF_UNIX;
  int result = ERR_CONNECT;
  if (target.size() < sizeof address.sun_path) {
    memcpy(address.sun_path, target.c_str(), target.size() + 1);
    double deadline = now_seconds() + timeout;
    // Tries again every 20 ms with a new socket until the deadline, so QEMU may still be starting.
    // Even a timeout of 0 gets one attempt.
    while (true) {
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
      if (now_seconds() >= deadline) break;
      usleep(20000);
    }
  }
  // Kept open until now, because the /proc name is valid only while the descriptor is.
  if (dir_fd >= 0) ::close(dir_fd);
  return result;
}

int QMP_CLIENT::read_line(std::string& line, double deadline) {
  while (true) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are skipped, so callers don't see an empty line.
      if (line.empty()) continue;
      return 0;
    }
    if (fd_ < 0) return ERR_READ;
    // Past the deadline the socket is still looked at once without waiting:
    // a timeout of 0 reads what QEMU has already sent.
    double left = deadline - now_seconds();
    struct pollfd p = {fd_, POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left the cast gives 0, which would make
    // poll() spin instead of wait.
    int ready = poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ERR_READ;
    if (ready == 0) {
      if (left <= 0) return ERR_TIMEOUT;
      continue;
    }
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that QEMU closed the connection.
    if (n <= 0) return ERR_READ;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int QMP_CLIENT::write_all(const std::string& text) {
  if (fd_ < 0) return ERR_WRITE;
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the process.
    // send() may take only part of the text, hence the loop.
    ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERR_WRITE;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int QMP_CLIENT::negotiate(double timeout) {
  double deadline = now_seconds() + timeout;
  std::string raw;
  if (int r = read_line(greeting_, deadline)) return r;
  if (!json_member(greeting_, "QMP", raw)) {
    error_ = "not a QMP greeting: " + greeting_;
    return ERR_BAD_FORMAT;
  }
  std::string reply;
  // QEMU accepts other commands only after this one. It gets what the greeting left of the
  // timeout.
  return execute("qmp_capabilities", "", reply, deadline - now_seconds());
}

int QMP_CLIENT::open(const std::string& path, double timeout) {
  double deadline = now_seconds() + timeout;
  if (int r = connect_to(path, timeout)) return r;
  return negotiate(deadline - now_seconds());
}

int QMP_CLIENT::execute(const std::string& command, const std::string& arguments,
                        std::string& reply, double timeout) {
  double deadline = now_seconds() + timeout;
  reply.clear();
  error_.clear();
  std::string request = "{\"execute\":" + json_quote(command);
  // `arguments` is inserted as it stands, so it must already be a JSON object.
  if (!arguments.empty()) request += ",\"arguments\":" + arguments;
  if (int r = write_all(request + "}\n")) return r;
  while (true) {
    std::string line, raw;
    if (int r = read_line(line, deadline)) return r;
    if (json_member(line, "event", raw)) {
      // QEMU may send events at any moment, also between a request and its reply, so they are set
      // aside and the wait goes on.
      events_.push_back(line);
      continue;
    }
    if (json_member(line, "return", raw)) {
      reply = raw;
      return 0;
    }
    if (json_member(line, "error", raw)) {
      std::string description;
      json_member(raw, "desc", description);
      json_string(description, error_);
      reply = error_;
      // Stands for any error reply from QEMU; the description is in both error_ and `reply`.
      return ERR_NOT_FOUND;
    }
    error_ = "unexpected reply: " + line;
    return ERR_BAD_FORMAT;
  }
}

int QMP_CLIENT::next_event(std::string& event, double timeout) {
  // Events set aside by execute() are older than anything still on the socket, so they go first.
  if (!events_.empty()) {
    event = events_.front();
    events_.pop_front();
    return 0;
  }
  double deadline = now_seconds() + timeout;
  while (true) {
    std::string line, raw;
    if (int r = read_line(line, deadline)) return r;
    // Lines that are not events are dropped here.
    if (json_member(line, "event", raw)) {
      event = line;
      return 0;
    }
  }
}

}  // namespace qmp
