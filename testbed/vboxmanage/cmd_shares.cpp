// Shared folders and bandwidth groups: sharedfolder, bandwidthctl.
#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// Edits the shared folders and bandwidth groups recorded for a VM. Each command loads the VM into
// a local MACHINE with find_vm, changes that copy and writes it back with save_vm, so an error
// returned before the save leaves the stored VM as it was. Helpers return 0 to go on and a
// non-zero code to stop, and callers pass that code straight up. Both commands check their words
// first and change the lists last.
int add_folder(CONTEXT& ctx, MACHINE& m, OPTIONS& options) {
  CALL& call = ctx.call;
  SHARED_FOLDER f;
  std::string word, ignored;
  while (options.next(word)) {
    int r = 0;
    if (word == "--name") {
      r = options.value(word, f.name);
    } else if (word == "--hostpath") {
      r = options.value(word, f.host_path);
    } else if (word == "--transient") {
      f.transient = true;
    } else if (word == "--readonly") {
      f.readonly = true;
    } else if (word == "--automount") {
      f.automount = true;
    } else if (word == "--auto-mount-point") {
      // The value is read and dropped, so that it is not taken for the next option.
      r = options.value(word, ignored);
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  // Checked after the loop because the options may come in any order. It also guarantees that
  // host_path[0] below exists.
  if (f.name.empty() || f.host_path.empty()) return missing_argument(call, "--name or --hostpath");
  if (f.host_path[0] != '/') {
    return call.fail(NS_ERROR_INVALID_ARG, "Shared folder path '" + f.host_path + "' is not absolute",
                     "CreateSharedFolder(" + f.name + ")");
  }
  // Only a permanent folder needs the VM to be mutable; a transient one skips this check.
  if (!f.transient) {
    if (int r = require_mutable(call, m)) return r;
  }
  // Transient and permanent folders share one set of names, compared exactly.
  for (const auto& existing : m.folders) {
    if (existing.name == f.name) {
      return call.fail(VBOX_E_OBJECT_IN_USE, "Shared folder named '" + f.name + "' already exists",
                       "CreateSharedFolder(" + f.name + ")");
    }
  }
  m.folders.push_back(f);
  return save_vm(ctx, m);
}

// Accepts --transient without using it: the flag stored with the folder decides whether the VM
// must be mutable. Without --name the search runs for an empty name, which add_folder never
// stores.
int remove_folder(CONTEXT& ctx, MACHINE& m, OPTIONS& options) {
  std::string name, word;
  while (options.next(word)) {
    if (word == "--name") {
      if (int r = options.value(word, name)) return r;
    } else if (word != "--transient") {
      return options.unknown(word);
    }
  }
  for (auto it = m.folders.begin(); it != m.folders.end(); ++it) {
    if (it->name == name) {
      if (!it->transient) {
        if (int r = require_mutable(ctx.call, m)) return r;
      }
      // The erase invalidates the iterator, so the function must return here and not go on
      // looping.
      m.folders.erase(it);
      return save_vm(ctx, m);
    }
  }
  return ctx.call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a shared folder named '" + name + "'",
                       "RemoveSharedFolder(" + name + ")");
}

// A limit: a whole number with an optional unit letter (k m g K M G).
bool valid_limit(const std::string& limit) {
  // Needed before limit.back(), which is undefined on an empty string.
  if (limit.empty()) return false;
  std::string digits = limit;
  // At most one unit letter is cut off: "512k" is parsed as "512", while "10MB" goes to parse_long
  // whole because B is no unit.
  if (std::string("kmgKMG").find(limit.back()) != std::string::npos) digits.pop_back();
  long value = 0;
  return parse_long(digits, value) && value >= 0;
}

// The pointer aims into m.groups and is good only until that vector grows or shrinks.
BANDWIDTH_GROUP* find_group(MACHINE& m, const std::string& name) {
  for (auto& g : m.groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

int group_not_found(CALL& call, const std::string& name) {
  return call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a bandwidth group named '" + name + "'",
                   "GetBandwidthGroup(" + name + ")");
}

int read_group_options(OPTIONS& options, BANDWIDTH_GROUP& g, CALL& call) {
  std::string word;
  while (options.next(word)) {
    int r = 0;
    if (word == "--type") {
      r = options.value(word, g.type);
    } else if (word == "--limit") {
      r = options.value(word, g.limit);
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  // An empty limit passes here because remove needs none; add and set ask for it themselves.
  if (!g.limit.empty() && !valid_limit(g.limit)) {
    return syntax_error(call, "Invalid --limit argument '" + g.limit + "'");
  }
  return 0;
}

}  // namespace

int cmd_sharedfolder(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() < 3) return missing_argument(call, "subcommand or VM name");
  const std::string& action = call.args[1];
  // Tested before the VM lookup, so a wrong subcommand is reported even when the VM does not
  // exist.
  if (action != "add" && action != "remove") {
    return syntax_error(call, "Invalid sharedfolder subcommand '" + action + "'");
  }
  MACHINE m;
  if (int r = find_vm(ctx, call.args[2], m)) return r;
  OPTIONS options(call, 3);
  return action == "add" ? add_folder(ctx, m, options) : remove_folder(ctx, m, options);
}

int cmd_bandwidthctl(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() < 3) return missing_argument(call, "VM name or subcommand");
  MACHINE m;
  // The VM name comes before the subcommand here, the reverse of sharedfolder.
  if (int r = find_vm(ctx, call.args[1], m)) return r;
  const std::string& action = call.args[2];
  // Listing needs no group name and returns without saving.
  if (action == "list") {
    for (const auto& g : m.groups) {
      call.out += "Name: '" + g.name + "', Type: " + (g.type == "disk" ? "Disk" : "Network") +
                  ", Limit: " + g.limit + "\n";
    }
    return 0;
  }
  if (call.args.size() < 4) return missing_argument(call, "bandwidth group name");
  const std::string& name = call.args[3];
  BANDWIDTH_GROUP requested;
  requested.name = name;
  OPTIONS options(call, 4);
  if (int r = read_group_options(options, requested, call)) return r;
  if (action == "add") {
    if (requested.type != "network" && requested.type != "disk") {
      return syntax_error(call, "Invalid --type argument '" + requested.type + "'");
    }
    if (requested.limit.empty()) return missing_argument(call, "--limit");
    if (int r = require_mutable(call, m)) return r;
    if (find_group(m, name)) {
      return call.fail(VBOX_E_OBJECT_IN_USE, "Bandwidth group named '" + name + "' already exists",
                       "CreateBandwidthGroup(" + name + ")");
    }
    m.groups.push_back(requested);
  } else if (action == "set") {
    // Changing a limit does not ask for a mutable VM, unlike add and remove. A --type given with
    // set is parsed but not applied.
    BANDWIDTH_GROUP* g = find_group(m, name);
    if (!g) return group_not_found(call, name);
    if (requested.limit.empty()) return missing_argument(call, "--limit");
    g->limit = requested.limit;
  } else if (action == "remove") {
    if (int r = require_mutable(call, m)) return r;
    BANDWIDTH_GROUP* g = find_group(m, name);
    if (!g) return group_not_found(call, name);
    // Pointer minus data() gives the index: the third group yields 2, so begin() + 2 is erased.
    m.groups.erase(m.groups.begin() + (g - m.groups.data()));
  } else {
    return syntax_error(call, "Invalid bandwidthctl subcommand '" + action + "'");
  }
  return save_vm(ctx, m);
}

}  // namespace vbsim
