/*
 * Turns typed calls into QMP commands and turns QEMU's replies and events back into enums, strings
 * and flags. open has to succeed on a client first, because QEMU takes no other command until
 * capabilities are negotiated. Most calls go through one of the command helpers, which drop the
 * reply, or through human_command, which keeps the monitor's text; the queries read the reply
 * themselves. Nothing is stored here: the connection belongs to the client that is passed in.
 */
#include "qemu/monitor.h"

#include "support/base.h"

namespace qemu {
namespace qmp {

namespace {

// Both run_state_name and run_state_of search this table, so a new state needs one row to work in
// both directions. UNKNOWN has no row: it is what a failed search gives.
const struct {
  RUN_STATE state;
  const char* name;
} kRunStates[] = {
    {RUN_STATE::DEBUG, "debug"},
    {RUN_STATE::INMIGRATE, "inmigrate"},
    {RUN_STATE::INTERNAL_ERROR, "internal-error"},
    {RUN_STATE::IO_ERROR, "io-error"},
    {RUN_STATE::PAUSED, "paused"},
    {RUN_STATE::POSTMIGRATE, "postmigrate"},
    {RUN_STATE::PRELAUNCH, "prelaunch"},
    {RUN_STATE::FINISH_MIGRATE, "finish-migrate"},
    {RUN_STATE::RESTORE_VM, "restore-vm"},
    {RUN_STATE::RUNNING, "running"},
    {RUN_STATE::SAVE_VM, "save-vm"},
    {RUN_STATE::SHUTDOWN, "shutdown"},
    {RUN_STATE::SUSPENDED, "suspended"},
    {RUN_STATE::WATCHDOG, "watchdog"},
    {RUN_STATE::GUEST_PANICKED, "guest-panicked"},
    {RUN_STATE::COLO, "colo"},
};

int command(QMP_CLIENT& client, const char* name, double timeout) {
  JSON reply;
  return client.execute(name, reply, timeout);
}

int command(QMP_CLIENT& client, const char* name, const JSON& arguments, double timeout) {
  JSON reply;
  return client.execute(name, arguments, reply, timeout);
}

// The return code tells only whether QMP carried the line. A monitor command that fails reports it
// as text, so a caller has to look at output as well; it is cleared first, so text from an earlier
// call cannot pass for this one's.
int human_command(QMP_CLIENT& client, const std::string& line, std::string& output, double timeout) {
  JSON reply;
  output.clear();
  if (int r = client.execute("human-monitor-command", {{"command-line", line}}, reply, timeout)) return r;
  if (reply.is_string()) output = reply.get<std::string>();
  strip_string(output);
  return 0;
}

}  // namespace

const char* run_state_name(RUN_STATE state) {
  for (const auto& s : kRunStates) {
    if (s.state == state) return s.name;
  }
  return "";
}

RUN_STATE run_state_of(const std::string& name) {
  for (const auto& s : kRunStates) {
    if (name == s.name) return s.state;
  }
  return RUN_STATE::UNKNOWN;
}

int open(QMP_CLIENT& client, const std::string& socket, double timeout) {
  // Connecting and negotiating share one time limit: with a timeout of 5 seconds and a connect
  // that took 2, the second step gets 3.
  const double deadline = monotonic_clock() + timeout;
  if (int r = client.connect_to(socket, timeout)) return r;
  JSON reply;
  return client.execute("qmp_capabilities", reply, deadline - monotonic_clock());
}

int query_status(QMP_CLIENT& client, RUN_STATE& state, double timeout) {
  JSON reply;
  // Set before the command is sent, so a failed query does not leave the caller with an old state.
  state = RUN_STATE::UNKNOWN;
  if (int r = client.execute("query-status", reply, timeout)) return r;
  state = run_state_of(string_member(reply, "status"));
  return 0;
}

int stop(QMP_CLIENT& client, double timeout) { return command(client, "stop", timeout); }

int cont(QMP_CLIENT& client, double timeout) { return command(client, "cont", timeout); }

int quit(QMP_CLIENT& client, double timeout) { return command(client, "quit", timeout); }

int system_powerdown(QMP_CLIENT& client, double timeout) {
  return command(client, "system_powerdown", timeout);
}

int set_link(QMP_CLIENT& client, const std::string& device, bool up, double timeout) {
  // The nested braces build a JSON object, because each inner pair starts with a string.
  return command(client, "set_link", {{"name", device}, {"up", up}}, timeout);
}

int savevm(QMP_CLIENT& client, const std::string& name, std::string& output, double timeout) {
  return human_command(client, "savevm " + name, output, timeout);
}

int delvm(QMP_CLIENT& client, const std::string& name, std::string& output, double timeout) {
  return human_command(client, "delvm " + name, output, timeout);
}

int take_drive_snapshot(QMP_CLIENT& client, const std::string& drive, const std::string& name,
                        double timeout) {
  return command(client, "blockdev-snapshot-internal-sync", {{"device", drive}, {"name", name}}, timeout);
}

int delete_drive_snapshot(QMP_CLIENT& client, const std::string& drive, const std::string& name,
                          double timeout) {
  return command(client, "blockdev-snapshot-delete-internal-sync", {{"device", drive}, {"name", name}},
                 timeout);
}

int query_name(QMP_CLIENT& client, std::string& name, double timeout) {
  JSON reply;
  name.clear();
  if (int r = client.execute("query-name", reply, timeout)) return r;
  name = string_member(reply, "name");
  return 0;
}

// The reply is handed over undecoded; image_snapshot_names can read the image description of a
// drive in it.
int query_block(QMP_CLIENT& client, JSON& drives, double timeout) {
  return client.execute("query-block", drives, timeout);
}

EVENT decode_event(const JSON& event) {
  EVENT decoded;
  decoded.name = string_member(event, "event");
  if (decoded.name == "SHUTDOWN") {
    decoded.kind = EVENT_KIND::SHUTDOWN;
    // Only SHUTDOWN reads the event's data. A missing "data" becomes an empty object and an event
    // that is no object becomes null, so bool_member is asked in either case.
    decoded.guest = bool_member(event.is_object() ? event.value("data", JSON::object()) : JSON(), "guest");
  } else if (decoded.name == "STOP") {
    decoded.kind = EVENT_KIND::STOP;
  } else if (decoded.name == "RESUME") {
    decoded.kind = EVENT_KIND::RESUME;
  }
  return decoded;
}

int next_event(QMP_CLIENT& client, EVENT& event, double timeout) {
  JSON raw;
  // On a timeout or an error the caller's event keeps its former contents, so it may be used only
  // after a 0.
  if (int r = client.next_event(raw, timeout)) return r;
  event = decode_event(raw);
  return 0;
}

}  // namespace qmp
}  // namespace qemu
