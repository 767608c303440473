// A scripted QMP peer on a real unix socket, for the suites that test the
// client and the typed monitor calls above it without a QEMU.
// Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qemu/qmp_client.h"

namespace gk_test {

// A unix stream socket listening at `path`.
inline int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  return fd;
}

// Ends a peer's thread (its sockets shut down, so that it stops waiting)
// and closes them.
inline void end_peer(int listen_fd, std::atomic<int>& conn, std::thread& thread) {
  shutdown(listen_fd, SHUT_RDWR);
  const int fd = conn.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  close(listen_fd);
  if (conn >= 0) close(conn);
}

// One scripted conversation: the peer sends `greeting`, then for each
// expected request line reads one line (kept in `received`) and writes the
// answer lines given for it, with $ID replaced by the id of that request
// and $PREV by the id of the one before. After the script it closes, or
// stays silent until the test ends when `hold_open`.
struct PEER_STEP {
  std::vector<std::string> answer;
};

class FAKE_PEER {
 public:
  FAKE_PEER(const std::string& path, std::string greeting, std::vector<PEER_STEP> steps,
            bool hold_open = false)
      : greeting_(std::move(greeting)), steps_(std::move(steps)), hold_open_(hold_open) {
    listen_fd_ = listen_at(path);
    thread_ = std::thread([this] { serve(); });
  }
  ~FAKE_PEER() { end_peer(listen_fd_, conn_, thread_); }
  // The request lines read, once the peer is done (the client has hung up).
  std::vector<std::string> requests() {
    thread_.join();
    return received_;
  }

 private:
  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  void send_line(const std::string& line) {
    std::string text = line + "\r\n";
    ssize_t ignored = write(conn_, text.data(), text.size());
    (void)ignored;
  }
  bool read_request(std::string& line) {
    line.clear();
    char c;
    while (read(conn_, &c, 1) == 1) {
      if (c == '\n') return true;
      line += c;
    }
    return false;
  }
  void serve() {
    conn_ = accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    send_line(greeting_);
    std::string previous_id = "null";
    for (const PEER_STEP& step : steps_) {
      std::string line;
      if (!read_request(line)) return;
      received_.push_back(line);
      qemu::JSON request = qemu::JSON::parse(line, nullptr, false);
      std::string id = request.is_object() ? request.value("id", qemu::JSON()).dump() : "null";
      for (std::string answer : step.answer) {
        replace_all(answer, "$ID", id);
        replace_all(answer, "$PREV", previous_id);
        send_line(answer);
      }
      previous_id = id;
    }
    if (!hold_open_) {
      shutdown(conn_, SHUT_RDWR);
      return;
    }
    char c;
    while (read(conn_, &c, 1) == 1) {
    }
  }

  std::string greeting_;
  std::vector<PEER_STEP> steps_;
  bool hold_open_;
  int listen_fd_ = -1;
  std::atomic<int> conn_{-1};
  std::vector<std::string> received_;
  std::thread thread_;
};

const char kGreeting[] =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})";
const char kEmpty[] = R"({"return": {}, "id": $ID})";

}  // namespace gk_test
