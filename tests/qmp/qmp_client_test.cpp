// The machine-protocol client against a scripted peer on a real unix socket:
// greeting and negotiation, replies in order with events in between, replies
// matched to their command by id, errors, lines that are no QMP, a peer that
// goes away, a peer that never answers, and the member readers.
#include "qemu/monitor.h"
#include "qemu/qmp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/qmp/fake_qmp_peer.h"

namespace {

using gk_test::end_peer;
using gk_test::FAKE_PEER;
using gk_test::kEmpty;
using gk_test::kGreeting;
using gk_test::listen_at;

// The first scripted answer goes to the capabilities request inside open(), the second to the
// command. That answer is no natural one for set_link: the client hands on what it gets without
// judging it by the command.
TEST(QmpClient, NegotiatesThenRunsACommandWithArguments) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  FAKE_PEER peer(path, kGreeting,
                 {{{kEmpty}}, {{R"({"return": {"status": "paused", "running": false}, "id": $ID})"}}});
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  // The greeting stays readable after open() has gone on to the negotiation; 7 is the major number
  // in kGreeting.
  EXPECT_EQ(client.greeting()["QMP"]["version"]["qemu"]["major"], 7);
  qemu::JSON reply;
  ASSERT_EQ(client.execute("set_link", {{"name", "nic0"}, {"up", false}}, reply, 10), 0);
  // `status` is found directly in `reply`, so execute() gives the contents of "return", not the
  // whole message around it.
  EXPECT_EQ(qemu::string_member(reply, "status"), "paused");
}

// In the text below the literal is split before "end" because \x01e would be read as one longer
// hex escape, swallowing the letter.
TEST(QmpClient, SendsWhatQemuExpectsEachCommandWithAnIdOfItsOwn) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // Texts that a hand-made request would break: quotes, backslashes, controls.
  const std::string line = std::string("info \"x\" \\ tab\tnul\x01") + "end";
  // Declared outside the block so that the lines outlive the peer, which is shut down at the
  // block's end.
  std::vector<std::string> received;
  {
    FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{kEmpty}}, {{kEmpty}}}, true);
    qemu::QMP_CLIENT client;
    ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
    qemu::JSON reply;
    ASSERT_EQ(client.execute("human-monitor-command", {{"command-line", line}}, reply, 10), 0);
    ASSERT_EQ(client.execute("query-status", reply, 10), 0);
    // This peer holds its connection open and reads until the client hangs up, so requests() would
    // wait forever in its join without this close.
    client.close_connection();
    received = peer.requests();
  }
  // The checks below index the first three entries, so a wrong count has to stop the test here.
  ASSERT_EQ(received.size(), 3u);
  std::vector<qemu::JSON> requests;
  for (const std::string& text : received) {
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one request, one line";
    requests.push_back(qemu::JSON::parse(text, nullptr, false));
    // The peer cuts its input at line ends, so a request broken by a raw newline would arrive in
    // pieces that do not parse.
    ASSERT_TRUE(requests.back().is_object()) << text;
  }
  EXPECT_EQ(requests[0]["execute"], "qmp_capabilities");
  // A command without arguments leaves the member out altogether; it does not send an empty
  // object.
  EXPECT_FALSE(requests[0].contains("arguments"));
  EXPECT_EQ(requests[1]["execute"], "human-monitor-command");
  EXPECT_EQ(requests[1]["arguments"], qemu::JSON({{"command-line", line}}));
  EXPECT_FALSE(requests[2].contains("arguments"));
  for (const auto& r : requests) EXPECT_TRUE(r.contains("id")) << r.dump();
  // All three pairs are compared, as matching a reply to its command by id works only while no two
  // requests share one.
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
  EXPECT_NE(requests[1]["id"], requests[2]["id"]);
  EXPECT_NE(requests[0]["id"], requests[2]["id"]);
}

TEST(QmpClient, ATextThatIsNoUtf8IsSentNotThrown) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  std::vector<std::string> received;
  {
    FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{kEmpty}}}, true);
    qemu::QMP_CLIENT client;
    ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
    qemu::JSON reply;
    // \xe9 opens a three-byte UTF-8 sequence, but nothing follows it. A JSON writer in strict mode
    // throws on such a text; here the command must go out and be answered.
    EXPECT_EQ(client.execute("migrate", {{"uri", "exec:cat > /slot/caf\xe9"}}, reply, 10), 0);
    client.close_connection();
    received = peer.requests();
  }
  ASSERT_EQ(received.size(), 2u);
  qemu::JSON request = qemu::JSON::parse(received[1], nullptr, false);
  ASSERT_TRUE(request.is_object()) << received[1];
  // rfind() from position 0 tests for a prefix. What is sent in place of the bad byte is left
  // open; only the text before it has to survive.
  EXPECT_EQ(qemu::string_member(request["arguments"], "uri").rfind("exec:cat > /slot/caf", 0), 0u);
}

TEST(QmpClient, KeepsEventsThatArriveBeforeTheReply) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  const std::string stop = R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})";
  const std::string shutdown_event =
      R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})";
  // One event comes before the reply and one after it, so the first must be kept by execute()
  // while it looks for its answer, and the second may still be on its way when execute() returns.
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{stop, kEmpty, shutdown_event}}}, true);
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  qemu::JSON reply, event;
  ASSERT_EQ(client.execute("stop", reply, 10), 0);
  ASSERT_EQ(client.next_event(event, 10), 0);
  // The kept event is compared whole, its timestamp included, so nothing is stripped from it.
  EXPECT_EQ(event, qemu::JSON::parse(stop));
  ASSERT_EQ(client.next_event(event, 10), 0);
  EXPECT_EQ(qemu::string_member(event, "event"), "SHUTDOWN");
  EXPECT_TRUE(qemu::bool_member(event["data"], "guest"));
}

TEST(QmpClient, ALateReplyToATimedOutCommandIsDiscarded) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // The first command gets no answer in time; its reply comes only after
  // the second command was sent, just before the second one's own reply.
  FAKE_PEER peer(path, kGreeting,
                 {{{kEmpty}},
                  {{}},
                  {{R"({"return": {"status": "late"}, "id": $PREV})",
                    R"({"return": {"status": "running"}, "id": $ID})"}}},
                 true);
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  qemu::JSON reply;
  // The second step has no answer lines, so the 0.2 seconds run out. The connection has to stay
  // usable after that for the next command.
  EXPECT_EQ(client.execute("query-status", reply, 0.2), ERR_TIMEOUT);
  ASSERT_EQ(client.execute("query-status", reply, 10), 0);
  // $PREV carries the id of the command that timed out. Taking replies merely in their order would
  // give "late" here.
  EXPECT_EQ(qemu::string_member(reply, "status"), "running");
}

TEST(QmpClient, AnErrorIsItsOwnCodeWithTheServersText) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  struct {
    const char* answer;
    const char* text;  // in error_text()
  } cases[] = {
      {R"({"error": {"class": "GenericError", "desc": "Migration is disabled when VirtFS export path '/x' is mounted in the guest using mount_tag 'shared'"}, "id": $ID})",
       "Migration is disabled when VirtFS export path '/x'"},
      // The server's answer to a line it could not read carries no id.
      {R"({"error": {"class": "GenericError", "desc": "JSON parse error, invalid keyword"}})",
       "JSON parse error"},
      // No description: the error object itself.
      {R"({"error": {"class": "CommandNotFound"}, "id": $ID})", "CommandNotFound"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh peer at the same path, so no answer or state of one case can reach
    // the next.
    FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{c.answer}}}, true);
    qemu::QMP_CLIENT client;
    ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
    qemu::JSON reply;
    // The row without an id must also end the command as ERR_QMP: an error that names no request
    // counts as the answer to the one that is waiting.
    EXPECT_EQ(client.execute("migrate", {{"uri", "exec:cat > s"}}, reply, 10), ERR_QMP) << c.answer;
    EXPECT_NE(client.error_text().find(c.text), std::string::npos) << client.error_text();
    EXPECT_TRUE(reply.is_null());
    client.close_connection();
    // bind() fails on a path that already exists, and closing a unix socket does not remove its
    // file, so it goes before the next round binds there.
    unlink(path.c_str());
  }
}

TEST(QmpClient, ALineThatIsNoQmpMessageIsABadFormat) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // In order: no JSON, JSON of the wrong type, an object cut short, a bare string, and an object
  // with the right id but neither "return" nor "error". The id alone does not make a line a reply.
  const char* lines[] = {"not json at all", "[1, 2]", R"({"return": )", R"("text")",
                         R"({"neither": "return nor error", "id": $ID})"};
  for (const char* line : lines) {
    FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{line}}}, true);
    qemu::QMP_CLIENT client;
    ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
    qemu::JSON reply;
    EXPECT_EQ(client.execute("query-status", reply, 10), ERR_BAD_FORMAT) << line;
    EXPECT_FALSE(client.error_text().empty()) << line;
    client.close_connection();
    unlink(path.c_str());
  }
}

TEST(QmpClient, TimesOutOnASilentPeer) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // The peer must hold the connection open: a hang-up after the script would end the waits with a
  // read error instead of the timeout.
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}, {{}}}, true);
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  qemu::JSON reply, event;
  EXPECT_EQ(client.execute("query-status", reply, 0.2), ERR_TIMEOUT);
  EXPECT_EQ(client.next_event(event, 0.2), ERR_TIMEOUT);
}

// A peer that greets, accepts the capabilities and then sends bytes without
// a line end: `total` of them and then nothing, or (total 0) until the
// client hangs up. `started` is set once the first of them are on the socket.
class STREAMING_PEER {
 public:
  // The socket is listening before the constructor returns, so a client can connect even if the
  // thread has not reached accept() yet.
  STREAMING_PEER(const std::string& path, size_t total) : total_(total) {
    listen_fd_ = listen_at(path);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the sockets down wakes the thread from accept(), send() or read(), so the join ends
  // even for an endless stream.
  ~STREAMING_PEER() { end_peer(listen_fd_, conn_, thread_); }
  std::atomic<bool> started{false};

 private:
  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL turns a client that has hung up into a failed send; otherwise SIGPIPE would end
    // the whole test process.
    return send(conn_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool skip_line() {
    char c;
    while (read(conn_, &c, 1) == 1) {
      if (c == '\n') return true;
    }
    return false;
  }
  void serve() {
    conn_ = accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    if (!send_text(std::string(kGreeting) + "\n") || !skip_line()) return;
    // This answer carries no id, unlike kEmpty, and the tests still expect open() to succeed with
    // it.
    if (!send_text("{\"return\": {}}\n")) return;
    const std::string bytes(65536, 'x');
    size_t sent = 0;
    while (total_ == 0 || sent < total_) {
      // The last block is cut to fit `total_`: for 100000 bytes, 65536 are asked for first and
      // 34464 next. `sent` grows by what send() really took, so a short send is made up for in the
      // next round.
      ssize_t n = send(conn_, bytes.data(),
                       total_ == 0 ? bytes.size() : std::min(bytes.size(), total_ - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
      started = true;
    }
    // Reading on keeps the connection open and quiet until the client hangs up, so that the client
    // meets a lack of bytes and not an end of stream.
    char c;
    while (read(conn_, &c, 1) == 1) {
    }
  }

  size_t total_;
  int listen_fd_ = -1;
  // Set by the serving thread and read by end_peer() on the test's thread, hence atomic; -1 means
  // that no client has been accepted.
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

// A peer that never stops sending keeps the socket readable: the wait must
// still end at its time limit, here at once.
TEST(QmpClient, ThePeerStreamingWithoutALineEndHoldsNoWaitPastItsLimit) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  STREAMING_PEER peer(path, 0);
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  while (!peer.started) sleep_seconds(0.01);
  qemu::JSON event;
  EXPECT_EQ(client.next_event(event, 0), ERR_TIMEOUT);
  // The second wait may begin with part of the endless line already taken in, and must end at its
  // limit all the same.
  EXPECT_EQ(client.next_event(event, 0), ERR_TIMEOUT);
}

// A message past the limit is refused, however long the caller would wait,
// and nothing after it is read as a message.
TEST(QmpClient, AMessageLongerThanTheLimitIsABadFormat) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // The extra 65536 bytes make sure the limit is passed without a line end; after them the peer
  // falls silent.
  STREAMING_PEER peer(path, qemu::QMP_MESSAGE_LIMIT + 65536);
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  qemu::JSON reply;
  // The refusal comes from the length alone: if the client went on waiting for the line end, the
  // 30 seconds would run out and give ERR_TIMEOUT.
  EXPECT_EQ(client.execute("query-status", reply, 30), ERR_BAD_FORMAT);
  EXPECT_NE(client.error_text().find("longer than"), std::string::npos) << client.error_text();
  // Without a line end there is no telling where the next message starts, so the connection is
  // given up, and a later command fails at sending.
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(client.execute("query-status", reply, 1), ERR_WRITE);
}

TEST(QmpClient, APeerThatHangsUpIsAReadError) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  // `hold_open` is left at false, so the peer shuts the connection down right after answering the
  // negotiation.
  FAKE_PEER peer(path, kGreeting, {{{kEmpty}}});
  qemu::QMP_CLIENT client;
  ASSERT_EQ(qemu::qmp::open(client, path, 10), 0);
  qemu::JSON event;
  // An end of stream is told apart from silence: ERR_READ comes back, not ERR_TIMEOUT.
  EXPECT_EQ(client.next_event(event, 10), ERR_READ);
}

TEST(QmpClient, RefusesAPeerThatIsNotQmp) {
  gk_test::TempDir dir("qmp");
  std::string path = dir.file("q.sock");
  for (const char* greeting : {R"({"hello": 1})", "QMP ready"}) {
    // The script is empty and the peer stays connected, so open() has to refuse on the greeting
    // itself, be it JSON without "QMP" or no JSON.
    FAKE_PEER peer(path, greeting, {}, true);
    qemu::QMP_CLIENT client;
    EXPECT_EQ(qemu::qmp::open(client, path, 10), ERR_BAD_FORMAT) << greeting;
    client.close_connection();
    unlink(path.c_str());
  }
}

TEST(QmpClient, NoServerIsAConnectErrorAfterTheWait) {
  gk_test::TempDir dir("qmp");
  qemu::QMP_CLIENT client;
  // A socket that never appears gives ERR_CONNECT, not ERR_TIMEOUT, although time was allowed for
  // it.
  EXPECT_EQ(qemu::qmp::open(client, dir.file("absent.sock"), 0.2), ERR_CONNECT);
  EXPECT_FALSE(client.is_open());
}

TEST(QmpClient, ReachesASocketWhosePathIsTooLongForAnAddress) {
  gk_test::TempDir dir("qmp");
  // On Linux a unix socket address holds 108 bytes of path, so a folder of at least 120 characters
  // cannot be named in one.
  std::string deep = dir.path();
  while (deep.size() < 120) deep += "/a-rather-long-folder-name";
  gk_test::make_dirs(deep);
  // The peer binds through a relative name, as QEMU does from the VM's folder.
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // The constructor binds on this thread before it returns, so the relative name resolves inside
  // `deep` and the working folder, which the whole process shares, can be put back straight after.
  FAKE_PEER peer("q.sock", kGreeting, {{{kEmpty}}}, true);
  ASSERT_EQ(chdir(old_cwd), 0);
  qemu::QMP_CLIENT client;
  EXPECT_EQ(qemu::qmp::open(client, deep + "/q.sock", 10), 0);
}

// Each row goes through both readers. Nothing is converted: true gives an empty text and "true"
// gives false. Nested objects are not searched, and a value that is no object gives the empty
// results.
TEST(QmpMembers, ReadTopLevelMembersOfTheirTypeOnly) {
  struct {
    const char* object;
    const char* key;
    const char* text;
    bool flag;
  } cases[] = {
      {R"({"a": 1, "b": "x"})", "b", "x", false},
      {R"({"data": {"event": "inner"}, "event": "OUTER"})", "event", "OUTER", false},
      {R"({"data": {"event": "inner"}})", "event", "", false},
      {R"({"s": "a \"quoted\", b", "t": true})", "s", "a \"quoted\", b", false},
      {R"({"t": true})", "t", "", true},
      {R"({"t": "true"})", "t", "true", false},
      {R"({"n": 1})", "n", "", false},
      {R"([1, 2])", "a", "", false},
      {R"("a")", "a", "", false},
      {R"(null)", "a", "", false},
  };
  for (const auto& c : cases) {
    qemu::JSON object = qemu::JSON::parse(c.object);
    EXPECT_EQ(qemu::string_member(object, c.key), c.text) << c.object;
    EXPECT_EQ(qemu::bool_member(object, c.key), c.flag) << c.object;
  }
}

}  // namespace
