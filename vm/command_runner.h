// The one way to run a VBoxManage command.
//
// VBOX_BASE::vbm_popen (vm/vbox_vm.h) prefixes "VBoxManage -q ", runs the line
// through /bin/sh with standard error folded into the captured output, derives
// the result code from that text alone (never from the exit status), retries
// the session-lock and service failures, traces every attempt and writes one
// error entry to the wrapper log on final failure. This header holds the
// pieces it is built from, so that they can be tested and reused one by one.
//
// Result codes:
//   0            no result marker in the output (also for a non-zero exit)
//   VirtualBox / COM codes, the first "(0x...)" marker of the output read as
//                32-bit hexadecimal and kept bit for bit (so usually negative);
//   VBM_RPC_SERVER_UNAVAILABLE whenever the output mentions
//                "RPC_S_SERVER_UNAVAILABLE", whatever marker it holds;
//   -108         the shell could not be started ("fopen() failed");
//   -182         the command outlived its time limit; its whole process group
//                was killed ("timeout");
//   -118         the command printed more than VBM_OUTPUT_LIMIT bytes; its
//                whole process group was killed ("buffer overflow");
//   -125         the command was killed by a signal ("caught signal"): it did
//                not finish what it was asked, whatever it printed.
//
// Main thread only: one command at a time, the caller blocked throughout.
#pragma once

#include <string>

namespace vboxmanage {

// The session of the VM is locked by another program (VBOX_E_INVALID_OBJECT_STATE).
const int VBM_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// The object a command names does not exist (VBOX_E_OBJECT_NOT_FOUND): an
// unknown VM, a controller the VM lacks.
const int VBM_OBJECT_NOT_FOUND = static_cast<int>(0x80BB0001u);
// A value or option VirtualBox refuses (E_INVALIDARG, e.g. "--memory 0"): the
// same command would be refused again, so it is never retried.
const int VBM_INVALID_ARGUMENT = static_cast<int>(0x80070057u);
// The COM server (VirtualBox's service) cannot be started.
const int VBM_SERVER_UNREACHABLE = static_cast<int>(0x80080005u);
// Our own code for any output mentioning "RPC_S_SERVER_UNAVAILABLE".
const int VBM_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// A VBoxManage command that hangs (a wedged VBoxSVC, for instance) must not
// hold the job for ever. Ten minutes is far beyond any command this program
// issues (saving the state or taking a snapshot of a large VM on a slow disk
// takes a minute or two), so only a command that will never return hits it.
const double VBM_DEFAULT_TIME_LIMIT = 600.0;

// No VBoxManage command this program issues prints more than a few hundred
// kilobytes (a long media list); one that keeps printing is broken, and
// holding what it prints would take all of this process's memory.
const size_t VBM_OUTPUT_LIMIT = 4u << 20;
// What is kept of the output of a command stopped at that limit: enough to
// see what it was printing, small enough for the log and the trace.
const size_t VBM_OUTPUT_KEPT = 4096;

// Attempts of one vbm_popen call: one plus five retries.
const int VBM_MAX_ATTEMPTS = 6;

// Quotes one value for a command line run by /bin/sh: the value between double
// quotes, with a backslash before every backslash, double quote, dollar sign
// and backquote. Inside double quotes those four are the only characters the
// shell treats specially, so any value (blanks, quotes, "$(...)", backquotes,
// semicolons, newlines) reaches VBoxManage as exactly one unchanged argument
// and can start nothing else. EVERY name, path, UUID, type or description
// placed in a command goes through this function; nothing else escapes.
std::string vbm_quote(const std::string& value);

// The operating system behind the runner, so that the retry policy and the
// parsing can be tested with a fake (no real child, no real waiting).
class VBM_ENV {
 public:
  virtual ~VBM_ENV() = default;
  // Runs `command_line` with "/bin/sh -c" in a process group of its own,
  // standard input from /dev/null, standard output and error both into
  // `output` (replaced). Returns 0 once the shell has ended on its own (its
  // exit status is not reported), -108 when it cannot be started, -182 when
  // it is still running after `time_limit` seconds (the whole group is then
  // killed and `output` holds what was read so far), -118 when the output
  // passes VBM_OUTPUT_LIMIT (the whole group is killed and `output` holds
  // its first VBM_OUTPUT_KEPT bytes), -125 when the shell or the command it
  // ran was killed by a signal.
  [[nodiscard]] virtual int run_shell(const std::string& command_line, double time_limit,
                                      std::string& output) = 0;
  // Waits `seconds` (positive), signals notwithstanding.
  virtual void sleep(double seconds) = 0;
};

// The real one: /bin/sh started by spawn_process (support/spawn.h),
// sleep_seconds. Stateless; shared.
VBM_ENV& system_vbm_env();

// Result code of one captured output, by the rules listed at the top.
[[nodiscard]] int vbm_result_code(const std::string& output);

// One attempt: `command_line` is the full line ("VBoxManage -q ..."). Clears
// and fills `output`; returns the result code. A shell that cannot be started
// is logged ("vbm_popen popen failed! (%d).") and gives -108.
[[nodiscard]] int vbm_popen_once(VBM_ENV& env, double time_limit, const std::string& command_line,
                                 std::string& output);

// The whole retry policy over `env`: runs `command_line` up to six times.
// The session-lock and service codes are always retried, waiting 1, 2, 4, 8
// and 16 seconds; any other failure only when `retry_failures`, waiting 1
// second. A command that timed out (-182) is never run again: it has already
// held the job for the whole limit; nor is one stopped at the output limit
// (-118), which would only print as much again; nor is one VirtualBox
// refused as invalid (VBM_INVALID_ARGUMENT). The explanatory paragraph of each of the
// two codes is kept once however many attempts saw it; on a final failure
// with `log_error`, the paragraphs are
// appended to `output` after "\nNotes:\n\n" and one error entry ("Error in
// <item> for VM: ...") goes to the wrapper log. With `log_trace`, every attempt
// is appended to the trace and replay files in the working directory.
[[nodiscard]] int vbm_run_with_retries(VBM_ENV& env, double time_limit, const std::string& command_line,
                                       std::string& output, const char* item, bool log_error,
                                       bool retry_failures, bool log_trace);

// Appends the replay record (the command line and "\n") to "vbox_replay.txt"
// and the trace record (time, pid, command, result, output) to
// "vbox_trace.txt", both in the working directory. A file that cannot be
// opened is skipped silently.
void write_vbox_trace(const std::string& command_line, const std::string& output, int result);
void write_vbox_replay(const std::string& command_line);

}  // namespace vboxmanage
