/*
 * Gives the commands their shared steps: finding a VM or medium from what the user typed, checking
 * that its state allows the operation, and walking the command line. The int helpers return 0 on
 * success; otherwise they record the error in the CALL and return its nonzero result, which a
 * command passes straight up. OPTIONS moves one index over the arguments: next() yields a word,
 * then value() or number() takes what belongs to it.
 */
#include <cstdio>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

CONTEXT::CONTEXT(const std::string& home_folder, CALL& the_call)
    : home(home_folder), call(the_call), lock(home_folder) {}

void CONTEXT::unlock_for_wait() { lock.release(); }

// The registry is read again after the lock is taken, because other processes may have changed it
// during the wait. Machines loaded before the wait are not refreshed and need another find_vm().
void CONTEXT::relock() {
  lock.acquire();
  registry = load_registry(home);
}

bool CONTEXT::save_registry_now() { return vbsim::save_registry(home, registry); }

// VirtualBox also accepts a UUID in braces, while the files are compared without them: "{ab}"
// becomes "ab", and "{}" stays as it is.
static std::string bare_uuid(const std::string& key) {
  if (key.size() > 2 && key.front() == '{' && key.back() == '}') return key.substr(1, key.size() - 2);
  return key;
}

int save_vm(CONTEXT& ctx, const MACHINE& machine) {
  if (save_machine(machine)) return 0;
  return ctx.call.fail(VBOX_E_FILE_ERROR, "Could not save the settings file '" + machine.file + "'",
                       "SaveSettings()");
}

// Loads each registered file in order and takes the first whose name is the key or whose UUID
// matches it; files that do not load are passed over. A match whose process has died is marked
// aborted and saved first, so this lookup can write and belongs under the lock. `machine` is
// untouched on failure.
int find_vm(CONTEXT& ctx, const std::string& key, MACHINE& machine) {
  std::string uuid = bare_uuid(key);
  for (const auto& path : ctx.registry.machines) {
    MACHINE candidate;
    if (!load_machine(path, candidate)) continue;
    if (candidate.name != key && candidate.uuid != uuid) continue;
    if (settle_dead_process(ctx.home, candidate)) {
      if (int r = save_vm(ctx, candidate)) return r;
    }
    machine = candidate;
    return 0;
  }
  return ctx.call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + key + "'",
                       "FindMachine(" + key + ")");
}

int find_vm_argument(CONTEXT& ctx, MACHINE& machine) {
  if (ctx.call.args.size() < 2) return missing_argument(ctx.call, "VM name");
  return find_vm(ctx, ctx.call.args[1], machine);
}

std::vector<MACHINE> registered_machines(CONTEXT& ctx) {
  std::vector<MACHINE> machines;
  for (const auto& path : ctx.registry.machines) {
    MACHINE m;
    if (load_machine(path, m)) machines.push_back(m);
  }
  return machines;
}

// Matches the UUID, the path as typed or its absolute form. The pointer leads into the registry's
// own list, so do not keep it across relock(), which replaces the registry.
MEDIUM* find_medium(REGISTRY& registry, const std::string& path_or_uuid) {
  std::string uuid = bare_uuid(path_or_uuid);
  std::string absolute = absolute_path(path_or_uuid);
  for (auto& m : registry.media) {
    if (m.uuid == uuid || m.path == path_or_uuid || m.path == absolute) return &m;
  }
  return nullptr;
}

bool medium_user(CONTEXT& ctx, const std::string& medium_uuid, MACHINE& user) {
  for (const auto& m : registered_machines(ctx)) {
    for (const auto& a : m.attachments) {
      if (a.medium_uuid == medium_uuid) {
        user = m;
        return true;
      }
    }
  }
  return false;
}

int require_mutable(CALL& call, const MACHINE& machine) {
  if (state_is_mutable(machine.state)) return 0;
  if (state_has_process(machine.state)) {
    return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                     "The machine '" + machine.name + "' is already locked for a session (or being unlocked)",
                     "LockMachine(a->session, LockType_Write)");
  }
  return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                   "The machine is not mutable (state is " + state_title(machine.state) + ")",
                   "LockMachine(a->session, LockType_Write)");
}

// A VM that is still starting has a process but is refused too.
int require_running(CALL& call, const MACHINE& machine) {
  if (state_has_process(machine.state) && machine.state != "starting") return 0;
  return call.fail(VBOX_E_INVALID_OBJECT_STATE, "Machine '" + machine.name + "' is not currently running",
                   "LockMachine(a->session, LockType_Shared)");
}

int syntax_error(CALL& call, const std::string& message) {
  return call.fail(NS_ERROR_INVALID_ARG, message, "ParseArguments()");
}

int missing_argument(CALL& call, const std::string& what) { return syntax_error(call, "Missing " + what); }

int on_off(CALL& call, const std::string& option, const std::string& value) {
  if (value == "on" || value == "off") return 0;
  return syntax_error(call, "Invalid " + option + " argument '" + value + "'");
}

bool OPTIONS::next(std::string& word) {
  // Forgets an inline value the previous option did not take, so that it cannot pass for this
  // one's.
  has_inline_ = false;
  if (index_ >= call_.args.size()) return false;
  word = call_.args[index_++];
  size_t eq = word.find('=');
  // "--memory=512" gives the word "--memory" and keeps "512" for value(); a word without leading
  // dashes keeps its "=".
  if (starts_with(word, "--") && eq != std::string::npos) {
    inline_value_ = word.substr(eq + 1);
    has_inline_ = true;
    word = word.substr(0, eq);
  }
  return true;
}

// Takes the inline value when there is one, even an empty one as in "--name=", else consumes the
// next argument whatever it looks like, dashes included.
int OPTIONS::value(const std::string& option, std::string& out) {
  if (has_inline_) {
    out = inline_value_;
    has_inline_ = false;
    return 0;
  }
  if (index_ >= call_.args.size()) {
    return syntax_error(call_, "Missing value for option " + option);
  }
  out = call_.args[index_++];
  return 0;
}

// Both bounds are allowed. `out` may already hold the rejected number when the range check fails,
// so use it only after a 0.
int OPTIONS::number(const std::string& option, long low, long high, long& out) {
  std::string text;
  if (int r = value(option, text)) return r;
  if (!parse_long(text, out) || out < low || out > high) {
    return syntax_error(call_, "Invalid value '" + text + "' for option " + option + " (must be in range [" +
                                   std::to_string(low) + ", " + std::to_string(high) + "])");
  }
  return 0;
}

int OPTIONS::unknown(const std::string& word) { return syntax_error(call_, "Unknown option: " + word); }

}  // namespace vbsim
