// The typed monitor calls against a scripted peer: what each one sends (its
// command and arguments, as QEMU reads them), what it makes of the reply,
// a refusal passed up, and the events decoded.
#include "qemu/monitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/qmp/fake_qmp_peer.h"

namespace {

namespace qmp = qemu::qmp;
using qemu::JSON;
using qemu::QMP_CLIENT;

// Runs `call` against a peer that answers it with `answer`; `request` gets
// the command the peer read. The call's result is returned.
int against_peer(const std::string& answer, const std::function<int(QMP_CLIENT&)>& call, JSON& request) {
  // The peer's first step answers the capabilities request that open() sends, so the call under
  // test always meets the second step, whose $ID the peer fills in.
  gk_test::TempDir dir("qmp-monitor");
  const std::string path = dir.file("q.sock");
  gk_test::FAKE_PEER peer(path, gk_test::kGreeting, {{{gk_test::kEmpty}}, {{answer}}});
  QMP_CLIENT client;
  EXPECT_EQ(qmp::open(client, path, 10), 0);
  const int r = call(client);
  // Hanging up must come before requests(), which joins the peer's thread: if the call sent
  // nothing, the peer is still waiting for a second line and only the closed connection ends that
  // wait.
  client.close_connection();
  const std::vector<std::string> lines = peer.requests();
  // Two lines mean the negotiation and one command. With any other count, `request` becomes null
  // and the caller's comparison fails. Parsing without exceptions gives a non-object for a broken
  // line, which then skips the erase below.
  request = lines.size() == 2 ? JSON::parse(lines[1], nullptr, false) : JSON();
  // The id is the client's own choice, so it is taken out and the expected requests can be written
  // without one.
  if (request.is_object()) request.erase("id");
  return r;
}

// Each row pairs one typed call with the request it must put on the socket. `text` and `drives`
// only give the calls somewhere to write; their contents are not looked at here.
TEST(QmpMonitor, EachCallSendsItsCommandAndArguments) {
  std::string text;
  JSON drives;
  const struct {
    const char* what;
    std::function<int(QMP_CLIENT&)> call;
    const char* request;
  } cases[] = {
      {"stop", [](QMP_CLIENT& c) { return qmp::stop(c, 10); }, R"({"execute": "stop"})"},
      {"cont", [](QMP_CLIENT& c) { return qmp::cont(c, 10); }, R"({"execute": "cont"})"},
      {"quit", [](QMP_CLIENT& c) { return qmp::quit(c, 10); }, R"({"execute": "quit"})"},
      {"powerdown", [](QMP_CLIENT& c) { return qmp::system_powerdown(c, 10); },
       R"({"execute": "system_powerdown"})"},
      {"link down", [](QMP_CLIENT& c) { return qmp::set_link(c, "nic0", false, 10); },
       R"({"execute": "set_link", "arguments": {"name": "nic0", "up": false}})"},
      {"link up", [](QMP_CLIENT& c) { return qmp::set_link(c, "nic0", true, 10); },
       R"({"execute": "set_link", "arguments": {"name": "nic0", "up": true}})"},
      {"savevm", [&](QMP_CLIENT& c) { return qmp::savevm(c, "gk-3", text, 10); },
       R"({"execute": "human-monitor-command", "arguments": {"command-line": "savevm gk-3"}})"},
      {"delvm", [&](QMP_CLIENT& c) { return qmp::delvm(c, "gk-3", text, 10); },
       R"({"execute": "human-monitor-command", "arguments": {"command-line": "delvm gk-3"}})"},
      {"take drive", [](QMP_CLIENT& c) { return qmp::take_drive_snapshot(c, "disk0", "gk-3", 10); },
       R"({"execute": "blockdev-snapshot-internal-sync", "arguments": {"device": "disk0", "name": "gk-3"}})"},
      {"delete drive", [](QMP_CLIENT& c) { return qmp::delete_drive_snapshot(c, "disk0", "gk-3", 10); },
       R"({"execute": "blockdev-snapshot-delete-internal-sync", "arguments": {"device": "disk0", "name": "gk-3"}})"},
      {"query-name", [&](QMP_CLIENT& c) { return qmp::query_name(c, text, 10); },
       R"({"execute": "query-name"})"},
      {"query-block", [&](QMP_CLIENT& c) { return qmp::query_block(c, drives, 10); },
       R"({"execute": "query-block"})"},
  };
  for (const auto& c : cases) {
    JSON request;
    // An empty object is answered to every call, also to those that read a text or a list out of
    // the reply, and they must still return 0.
    EXPECT_EQ(against_peer(gk_test::kEmpty, c.call, request), 0) << c.what;
    // Both sides are compared as parsed values, so spacing in the request does not matter, but an
    // extra or a lacking member does.
    EXPECT_EQ(request, JSON::parse(c.request)) << c.what;
  }
}

// A status that is new, of the wrong type or absent still counts as a successful query: the call
// returns 0 and the state is UNKNOWN.
TEST(QmpMonitor, QueryStatusGivesTheRunStateItNames) {
  const struct {
    const char* reply;
    qmp::RUN_STATE state;
  } cases[] = {
      {R"({"status": "running", "running": true})", qmp::RUN_STATE::RUNNING},
      {R"({"status": "prelaunch", "running": false})", qmp::RUN_STATE::PRELAUNCH},
      {R"({"status": "io-error", "running": false})", qmp::RUN_STATE::IO_ERROR},
      {R"({"status": "guest-panicked", "running": false})", qmp::RUN_STATE::GUEST_PANICKED},
      {R"({"status": "some-new-state"})", qmp::RUN_STATE::UNKNOWN},
      {R"({"status": 3})", qmp::RUN_STATE::UNKNOWN},
      {R"({})", qmp::RUN_STATE::UNKNOWN},
  };
  for (const auto& c : cases) {
    JSON request;
    // COLO is expected by no row, so a call that left `state` untouched would fail in each of
    // them, those that expect UNKNOWN included.
    qmp::RUN_STATE state = qmp::RUN_STATE::COLO;
    // For the last row this gives {"return": {}, "id": $ID}; the peer puts the request's id in
    // place of $ID before it sends the line.
    const std::string answer = std::string(R"({"return": )") + c.reply + R"(, "id": $ID})";
    EXPECT_EQ(against_peer(
                  answer, [&](QMP_CLIENT& m) { return qmp::query_status(m, state, 10); }, request),
              0);
    EXPECT_EQ(request, JSON::parse(R"({"execute": "query-status"})"));
    EXPECT_EQ(state, c.state) << c.reply;
  }
}

// The loop counts from 0 up to UNKNOWN, so it relies on UNKNOWN being the last enumerator and on
// the values before it having no gaps. A state added after UNKNOWN would not be tried.
TEST(QmpMonitor, EveryRunStateNameReadsBackAsItsState) {
  for (int s = 0; s < static_cast<int>(qmp::RUN_STATE::UNKNOWN); s++) {
    const auto state = static_cast<qmp::RUN_STATE>(s);
    const std::string name = qmp::run_state_name(state);
    EXPECT_FALSE(name.empty()) << s;
    // Reading the name back also shows that names are distinct: if two states shared one, it could
    // give back only one of them.
    EXPECT_EQ(qmp::run_state_of(name), state) << name;
  }
  // UNKNOWN stands outside the loop because its name is the empty string, which the loop forbids
  // for the others.
  EXPECT_EQ(std::string(qmp::run_state_name(qmp::RUN_STATE::UNKNOWN)), "");
  EXPECT_EQ(qmp::run_state_of(""), qmp::RUN_STATE::UNKNOWN);
}

// Each reply is given to two calls, one that wants the `name` member of an object and one that
// wants a plain text. A reply of the other shape gives an empty result, not an error.
TEST(QmpMonitor, RepliesAreReadForWhatTheCallerAsked) {
  const struct {
    const char* reply;
    const char* name;
    const char* human_output;
  } cases[] = {
      {R"({"name": "zemlo_1", "total-time": 12})", "zemlo_1", ""},
      {R"("Error: Device 'fsdev0' does not support snapshots\r\n")", "",
       "Error: Device 'fsdev0' does not support snapshots"},
      {R"("")", "", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = std::string(R"({"return": )") + c.reply + R"(, "id": $ID})";
    JSON request;
    // Both start as "stale" to show that an empty result was really written and is not just what
    // the variable held before.
    std::string name = "stale", output = "stale";
    EXPECT_EQ(against_peer(
                  answer, [&](QMP_CLIENT& m) { return qmp::query_name(m, name, 10); }, request),
              0);
    EXPECT_EQ(name, c.name) << c.reply;
    // The monitor's complaint arrives as an ordinary return value, so savevm gives 0 even for the
    // "Error: ..." row and the caller has to look at `output`. The line end that closes the text
    // is taken off.
    EXPECT_EQ(against_peer(
                  answer, [&](QMP_CLIENT& m) { return qmp::savevm(m, "s", output, 10); }, request),
              0);
    EXPECT_EQ(output, c.human_output) << c.reply;
  }
}

TEST(QmpMonitor, ARefusalIsPassedUpWithQemusReason) {
  const std::string refusal = R"({"error": {"class": "GenericError", "desc": "no such device"}, "id": $ID})";
  gk_test::TempDir dir("qmp-monitor");
  const std::string path = dir.file("q.sock");
  // Two refusals follow the negotiation, one for each call below, on the same connection: a
  // refused command leaves the client usable.
  gk_test::FAKE_PEER peer(path, gk_test::kGreeting, {{{gk_test::kEmpty}}, {{refusal}}, {{refusal}}});
  QMP_CLIENT client;
  ASSERT_EQ(qmp::open(client, path, 10), 0);
  EXPECT_EQ(qmp::set_link(client, "nic9", false, 10), ERR_QMP);
  EXPECT_EQ(client.error_text(), "no such device");
  // Starting from RUNNING shows that a refused query resets the state to UNKNOWN, so a caller does
  // not go on with an old one.
  qmp::RUN_STATE state = qmp::RUN_STATE::RUNNING;
  EXPECT_EQ(qmp::query_status(client, state, 10), ERR_QMP);
  EXPECT_EQ(state, qmp::RUN_STATE::UNKNOWN);
}

// The guest flag is read only for SHUTDOWN and only from a `data` object: the
// NIC_RX_FILTER_CHANGED row carries "guest": true and still gives false. A value that is no object
// decodes to OTHER with an empty name.
TEST(QmpMonitor, EventsAreDecodedWithTheShutdownsGuestFlag) {
  const struct {
    const char* event;
    qmp::EVENT_KIND kind;
    bool guest;
    const char* name;
  } cases[] = {
      {R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})",
       qmp::EVENT_KIND::SHUTDOWN, true, "SHUTDOWN"},
      {R"({"event": "SHUTDOWN", "data": {"guest": false, "reason": "host-qmp-quit"}})",
       qmp::EVENT_KIND::SHUTDOWN, false, "SHUTDOWN"},
      {R"({"event": "SHUTDOWN"})", qmp::EVENT_KIND::SHUTDOWN, false, "SHUTDOWN"},
      {R"({"event": "SHUTDOWN", "data": "guest"})", qmp::EVENT_KIND::SHUTDOWN, false, "SHUTDOWN"},
      {R"({"event": "STOP", "timestamp": {"seconds": 1, "microseconds": 2}})", qmp::EVENT_KIND::STOP, false,
       "STOP"},
      {R"({"event": "RESUME"})", qmp::EVENT_KIND::RESUME, false, "RESUME"},
      {R"({"event": "NIC_RX_FILTER_CHANGED", "data": {"guest": true}})", qmp::EVENT_KIND::OTHER, false,
       "NIC_RX_FILTER_CHANGED"},
      {R"([1, 2])", qmp::EVENT_KIND::OTHER, false, ""},
  };
  for (const auto& c : cases) {
    const qmp::EVENT event = qmp::decode_event(JSON::parse(c.event));
    EXPECT_EQ(event.kind, c.kind) << c.event;
    EXPECT_EQ(event.guest, c.guest) << c.event;
    EXPECT_EQ(event.name, c.name) << c.event;
  }
}

TEST(QmpMonitor, NextEventDecodesTheEventsKeptWhileACommandRan) {
  gk_test::TempDir dir("qmp-monitor");
  const std::string path = dir.file("q.sock");
  const std::string shutdown =
      R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})";
  // The two events are written ahead of the reply to `stop`, so the client has to read past them
  // to reach it. The peer holds the connection open so that the last next_event() meets silence,
  // not a hang-up.
  gk_test::FAKE_PEER peer(path, gk_test::kGreeting,
                          {{{gk_test::kEmpty}}, {{R"({"event": "STOP"})", shutdown, gk_test::kEmpty}}}, true);
  QMP_CLIENT client;
  ASSERT_EQ(qmp::open(client, path, 10), 0);
  ASSERT_EQ(qmp::stop(client, 10), 0);
  qmp::EVENT event;
  // A limit of 0 is enough, since both events were already taken in when stop() returned. They
  // come out in the order they arrived, each of them once.
  ASSERT_EQ(qmp::next_event(client, event, 0), 0);
  EXPECT_EQ(event.kind, qmp::EVENT_KIND::STOP);
  ASSERT_EQ(qmp::next_event(client, event, 0), 0);
  EXPECT_EQ(event.kind, qmp::EVENT_KIND::SHUTDOWN);
  EXPECT_TRUE(event.guest);
  // With both events handed out nothing is kept any more, and the call reports a timeout instead
  // of repeating the last one.
  EXPECT_EQ(qmp::next_event(client, event, 0), ERR_TIMEOUT);
}

}  // namespace
