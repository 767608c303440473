// The machine-protocol client against a scripted peer on a real unix socket:
// greeting and negotiation, replies in order with events in between, errors,
// a peer that goes away, a peer that never answers, and the JSON helpers.
#include "testbed/qmp/qmp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

// One scripted conversation: the peer sends `greeting`, then for each
// expected request line reads one line (kept in `received`) and writes the
// answer lines given for it. After the script it closes, or stays silent
// until the test ends when `hold_open`.
struct PEER_STEP {
  std::vector<std::string> answer;
};

class FAKE_PEER {
 public:
  FAKE_PEER(const std::string& path, std::string greeting, std::vector<PEER_STEP> steps,
            bool hold_open = false)
      : greeting_(std::move(greeting)), steps_(std::move(steps)), hold_open_(hold_open) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FAKE_PEER() {
    shutdown(listen_fd_, SHUT_RDWR);
    int conn = conn_.load();
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    if (conn_ >= 0) close(conn_);
  }
  // The request lines read, once the peer is done (the client has hung up).
  std::vector<std::string> requests() {
    thread_.join();
    return received_;
  }

 private:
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
    for (const PEER_STEP& step : steps_) {
      std::string line;
      if (!read_request(line)) return;
      received_.push_back(line);
      for (const std::string& answer : step.answer) send_line(answer);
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
const char kEmpty[] = R"({"return": {}})";

TEST(QmpClient, NegotiatesThenRunsACommandWithArguments) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(path, kGreeting,
                 {{{kEmpty}}, {{R"({"return": {"status": "paused", "running": false}})"}}});
  qmp::QMP_CLIENT client;
  ASSERT_EQ(client.open(path, 10), 0);
  EXPECT_NE(client.greeting().find("\"major\": 7"), std::string::npos);
  std::string reply;
  ASSERT_EQ(client.execute("set_link", R"({"name": "nic0", "up": false})", reply, 10), 0);
  std::string status, value;
  ASSERT_TRUE(qmp::json_member(reply, "status", status));
  ASSERT_TRUE(qmp::json_string(status, value));
  EXPECT_EQ(value, "paused");
}

TEST(QmpClient, SendsWhatQemuExpects) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  std::vector<std::string> received;
  {
    FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{kEmpty}}}, true);
    qmp::QMP_CLIENT client;
    ASSERT_EQ(client.open(path, 10), 0);
    std::string reply;
    ASSERT_EQ(
        client.execute("human-monitor-command", R"({"command-line": "info \"x\""})", reply, 10), 0);
    client.close_connection();
    received = peer.requests();
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], R"({"execute":"qmp_capabilities"})");
  EXPECT_EQ(received[1],
            R"({"execute":"human-monitor-command","arguments":{"command-line": "info \"x\""}})");
}

TEST(QmpClient, KeepsEventsThatArriveBeforeTheReply) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  const std::string stop = R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})";
  const std::string shutdown_event =
      R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})";
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{stop, kEmpty, shutdown_event}}}, true);
  qmp::QMP_CLIENT client;
  ASSERT_EQ(client.open(path, 10), 0);
  std::string reply, event, name;
  ASSERT_EQ(client.execute("stop", "", reply, 10), 0);
  ASSERT_EQ(client.next_event(event, 10), 0);
  EXPECT_EQ(event, stop);
  ASSERT_EQ(client.next_event(event, 10), 0);
  ASSERT_TRUE(qmp::json_member(event, "data", name));
  std::string guest;
  ASSERT_TRUE(qmp::json_member(name, "guest", guest));
  EXPECT_EQ(guest, "true");
}

TEST(QmpClient, ReportsTheServersErrorText) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(
      path, kGreeting,
      {{{kEmpty}},
       {{R"({"error": {"class": "GenericError", "desc": "Migration is disabled when VirtFS export path '/x' is mounted in the guest using mount_tag 'shared'"}})"}}},
      true);
  qmp::QMP_CLIENT client;
  ASSERT_EQ(client.open(path, 10), 0);
  std::string reply;
  EXPECT_EQ(client.execute("migrate", R"({"uri": "exec:cat > s"})", reply, 10), ERR_NOT_FOUND);
  EXPECT_NE(client.error_text().find("Migration is disabled when VirtFS export path '/x'"),
            std::string::npos);
}

TEST(QmpClient, TimesOutOnASilentPeer) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{}}}, true);
  qmp::QMP_CLIENT client;
  ASSERT_EQ(client.open(path, 10), 0);
  std::string reply, event;
  EXPECT_EQ(client.execute("query-status", "", reply, 0.2), ERR_TIMEOUT);
  EXPECT_EQ(client.next_event(event, 0.2), ERR_TIMEOUT);
}

TEST(QmpClient, APeerThatHangsUpIsAReadError) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}});
  qmp::QMP_CLIENT client;
  ASSERT_EQ(client.open(path, 10), 0);
  std::string event;
  EXPECT_EQ(client.next_event(event, 10), ERR_READ);
}

TEST(QmpClient, RefusesAPeerThatIsNotQmp) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(path, R"({"hello": 1})", {}, true);
  qmp::QMP_CLIENT client;
  EXPECT_EQ(client.open(path, 10), ERR_BAD_FORMAT);
}

TEST(QmpClient, NoServerIsAConnectErrorAfterTheWait) {
  gk_test::TempDir dir("qmp");
  qmp::QMP_CLIENT client;
  EXPECT_EQ(client.open(dir.file("absent.sock"), 0.2), ERR_CONNECT);
  EXPECT_FALSE(client.is_open());
}

TEST(QmpClient, ReachesASocketWhosePathIsTooLongForAnAddress) {
  gk_test::TempDir dir("qmp");
  std::string deep = dir.path();
  while (deep.size() < 120) deep += "/a-rather-long-folder-name";
  gk_test::make_dirs(deep);
  // The peer binds through a relative name, as QEMU does from the VM's folder.
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  FAKE_PEER peer("q.sock", kGreeting, {{{kEmpty}}}, true);
  ASSERT_EQ(chdir(old_cwd), 0);
  qmp::QMP_CLIENT client;
  EXPECT_EQ(client.open(deep + "/q.sock", 10), 0);
}

struct MEMBER_CASE {
  const char* object;
  const char* key;
  bool found;
  const char* raw;
};

TEST(QmpJson, FindsTopLevelMembersOnly) {
  const MEMBER_CASE cases[] = {
      {R"({"a": 1, "b": "x"})", "b", true, R"("x")"},
      {R"({"data": {"event": "inner"}, "event": "OUTER"})", "event", true, R"("OUTER")"},
      {R"({"data": {"event": "inner"}})", "event", false, ""},
      {R"({"s": "a \"quoted\", b", "n": [1, {"k": 2}], "t": true})", "t", true, "true"},
      {R"({"n": [1, {"k": 2}]})", "n", true, R"([1, {"k": 2}])"},
      {R"({"return": {}})", "return", true, "{}"},
      {R"([1, 2])", "a", false, ""},
      {R"({"a": )", "a", false, ""},
      {R"({"a": "unterminated)", "a", false, ""},
  };
  for (const auto& c : cases) {
    std::string raw;
    EXPECT_EQ(qmp::json_member(c.object, c.key, raw), c.found) << c.object;
    EXPECT_EQ(raw, c.raw) << c.object;
  }
}

TEST(QmpJson, QuotesAndUnquotesRoundTrip) {
  const std::string texts[] = {"plain", "with \"quotes\" and \\ backslash", "line\nfeed\ttab",
                               std::string("nul\x01"
                                           "ctl")};
  for (const auto& text : texts) {
    std::string back;
    ASSERT_TRUE(qmp::json_string(qmp::json_quote(text), back)) << text;
    EXPECT_EQ(back, text);
  }
  std::string value;
  EXPECT_FALSE(qmp::json_string("123", value));
  ASSERT_TRUE(qmp::json_string(R"("\u0041\/")", value));
  EXPECT_EQ(value, "A/");
}

}  // namespace
