// QEMU's commands and events as typed calls over a QMP_CLIENT: one small
// function per command guestkeeper and its test bed send, and the events
// they wait for decoded. This is the one file that spells a command's or an
// event's name, so a name QEMU changes is changed here alone; the transport
// (greeting, ids, time limits, the bound on a reply) stays in qmp_client.h.
//
// Results are those of QMP_CLIENT::execute, passed up unchanged: 0,
// ERR_CONNECT, ERR_TIMEOUT, ERR_READ / ERR_WRITE, ERR_BAD_FORMAT, ERR_QMP
// (QEMU refused: its reason in the client's error_text()).
//
// Threads: as the client's.
#pragma once

#include <string>

#include "qemu/qmp_client.h"

namespace qemu {
namespace qmp {

// QMP_CLIENT::connect_to, then "qmp_capabilities" (none asked for), all within
// `timeout`: the client then takes commands.
[[nodiscard]] int open(QMP_CLIENT& client, const std::string& socket, double timeout);

// QEMU's run states (its RunState), as "query-status" names them.
enum class RUN_STATE {
  DEBUG,
  INMIGRATE,
  INTERNAL_ERROR,
  IO_ERROR,
  PAUSED,
  POSTMIGRATE,
  PRELAUNCH,  // started stopped (-S) and not yet continued
  FINISH_MIGRATE,
  RESTORE_VM,
  RUNNING,
  SAVE_VM,
  SHUTDOWN,
  SUSPENDED,
  WATCHDOG,
  GUEST_PANICKED,
  COLO,
  UNKNOWN,  // a name this build does not know (a newer QEMU's)
};

// QEMU's name of a run state ("io-error"); "" for UNKNOWN.
const char* run_state_name(RUN_STATE state);
// The run state QEMU names `name`; UNKNOWN for any other text.
RUN_STATE run_state_of(const std::string& name);

// "query-status": the run state, UNKNOWN when the reply names none known.
[[nodiscard]] int query_status(QMP_CLIENT& client, RUN_STATE& state, double timeout);
// "stop" and "cont": the guest's CPUs stopped or run.
[[nodiscard]] int stop(QMP_CLIENT& client, double timeout);
[[nodiscard]] int cont(QMP_CLIENT& client, double timeout);
// "quit": QEMU ends at once, without asking the guest.
[[nodiscard]] int quit(QMP_CLIENT& client, double timeout);
// "system_powerdown": the guest is asked to power itself off (ACPI).
[[nodiscard]] int system_powerdown(QMP_CLIENT& client, double timeout);
// "set_link": the network device `device` (its id) plugged in or out.
[[nodiscard]] int set_link(QMP_CLIENT& client, const std::string& device, bool up, double timeout);

// The human monitor's savevm and delvm of an internal snapshot with memory:
// `output` gets what the monitor printed, empty when it did what was asked
// and QEMU's reason otherwise (the command itself succeeds either way).
[[nodiscard]] int savevm(QMP_CLIENT& client, const std::string& name, std::string& output, double timeout);
[[nodiscard]] int delvm(QMP_CLIENT& client, const std::string& name, std::string& output, double timeout);
// One drive's internal snapshot of its disk alone, taken or deleted.
[[nodiscard]] int take_drive_snapshot(QMP_CLIENT& client, const std::string& drive, const std::string& name,
                                      double timeout);
[[nodiscard]] int delete_drive_snapshot(QMP_CLIENT& client, const std::string& drive, const std::string& name,
                                        double timeout);

// "query-name": the name QEMU was given (-name), "" when it has none.
[[nodiscard]] int query_name(QMP_CLIENT& client, std::string& name, double timeout);
// "query-block": QEMU's list of its drives, as it gives it.
[[nodiscard]] int query_block(QMP_CLIENT& client, JSON& drives, double timeout);

// An event, decoded. SHUTDOWN: QEMU is ending the guest; `guest` tells
// whether the guest itself asked (it powered off) rather than a command or
// a signal to QEMU. STOP and RESUME: the CPUs stopped or run again.
enum class EVENT_KIND { SHUTDOWN, STOP, RESUME, OTHER };
struct EVENT {
  EVENT_KIND kind = EVENT_KIND::OTHER;
  bool guest = false;
  std::string name;  // QEMU's name of the event, whatever its kind
};
EVENT decode_event(const JSON& event);
// The client's next event (QMP_CLIENT::next_event), decoded.
[[nodiscard]] int next_event(QMP_CLIENT& client, EVENT& event, double timeout);

}  // namespace qmp
}  // namespace qemu
