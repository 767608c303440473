// Snapshots: take, list, delete, restore, restorecurrent. A snapshot keeps
// the guest's progress; one taken of a running or paused VM restores to
// "saved", so the next start continues from that moment. A QEMU VM's
// snapshot holds its disk (and its memory when QEMU can save it); see
// qemu_vm.h and testbed/README.md.
#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/qemu_vm.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

// Keeps a VM's snapshots as a flat list in which each entry names its parent by UUID, with
// current_snapshot marking where the next one will hang. cmd_snapshot loads the VM and hands it to
// one action; take, remove and restore change that copy and store it with save_vm, while list only
// prints. For a QEMU VM these three also work on the snapshot in QEMU's disk before the save. When
// QEMU fails, take and restore stop without saving, but remove goes on.
SNAPSHOT* find_snapshot(MACHINE& m, const std::string& key) {
  for (auto& s : m.snapshots) {
    if (s.uuid == key || s.name == key) return &s;
  }
  return nullptr;
}

int snapshot_not_found(CALL& call, const std::string& key) {
  return call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + key + "'",
                   "FindSnapshot(" + key + ")");
}

// take and remove refuse these states. restore has a stricter test, state_has_process.
bool in_transition(const MACHINE& m) {
  return m.state == "starting" || m.state == "saving" || m.state == "stopping" || m.state == "restoring" ||
         m.state == "gurumeditation";
}

// A VM that runs, or will run, under QEMU.
bool is_qemu(const MACHINE& m) { return m.backend == "qemu" || boots_disk_image(m); }

int qemu_failed(CALL& call, const MACHINE& m, const std::string& note) {
  return call.fail(NS_ERROR_FAILURE, note, "Snapshot(" + m.name + ")");
}

int busy(CALL& call, const MACHINE& m) {
  return call.fail(VBOX_E_INVALID_OBJECT_STATE, "Invalid machine state: " + state_title(m.state),
                   "Snapshot(" + m.name + ")");
}

// Builds the new record completely before adding it to m.snapshots, so a bad option, a busy VM or
// a QEMU failure leaves the list unchanged.
int take(CONTEXT& ctx, MACHINE& m, OPTIONS& options) {
  CALL& call = ctx.call;
  SNAPSHOT s;
  std::string word;
  while (options.next(word)) {
    int r = 0;
    if (word == "--description") {
      r = options.value(word, s.description);
    } else if (word == "--live" || word == "--pause") {
      // Both words are accepted and have no effect on what is recorded.
      continue;
    } else if (s.name.empty() && !starts_with(word, "--")) {
      // Only the first word without "--" becomes the name; a second one falls through to the
      // unknown option error.
      s.name = word;
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  if (s.name.empty()) return missing_argument(call, "snapshot name");
  if (in_transition(m)) return busy(call, m);
  bool has_process = m.state == "running" || m.state == "paused";
  LIVE_STATUS live;
  // A process reports its progress live, while a saved VM has it in its record. If the live status
  // cannot be read, the snapshot keeps the default progress.
  if (has_process && read_live_status(m, live)) {
    s.progress = live.progress;
  } else if (m.state == "saved") {
    s.progress = m.progress;
  }
  s.online = has_process || m.state == "saved";
  s.uuid = new_uuid();
  if (is_qemu(m)) {
    std::string note;
    if (qemu_snapshot_take(m, s, note) != 0) return qemu_failed(call, m, note);
    vm_log_line(m, note);
    // For QEMU the memory decides, replacing the value worked out from the state above. A
    // disk-only snapshot of a running guest is therefore not online and restores to "poweroff".
    s.online = s.memory;
    // A disk-only snapshot of the running guest: a saved state made right
    // after it stands for the memory it lacks.
    m.fresh_snapshot = has_process && !s.memory ? s.uuid : "";
  }
  // Must be read before current_snapshot moves on below. With A current, taking B gives B the
  // parent A and then makes B current; with no current snapshot, B gets an empty parent and is a
  // root.
  s.parent = m.current_snapshot;
  s.taken = wall_now();
  m.snapshots.push_back(s);
  m.current_snapshot = s.uuid;
  if (int r = save_vm(ctx, m)) return r;
  call.out += progress_bar() + "Snapshot taken. UUID: " + s.uuid + "\n";
  return 0;
}

// Prints the children of `parent` in list order, each followed by its own subtree. The indent is
// three spaces per level, starting with three: depth 0 gives 3, depth 2 gives 9.
void print_tree(const MACHINE& m, const std::string& parent, int depth, bool details, std::string& out) {
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
    out += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
           (s.uuid == m.current_snapshot ? " *" : "") + "\n";
    if (details) out += indent + "Description:\n" + s.description + "\n";
    print_tree(m, s.uuid, depth + 1, details, out);
  }
}

// Keys as VirtualBox nests them: SnapshotName for the first snapshot, then
// SnapshotName-1, SnapshotName-1-1, ... for the ones below it. `current_key`
// gets the key of the current snapshot.
void print_machine_readable(const MACHINE& m, const std::string& parent, const std::string& prefix,
                            std::string& out, std::string& current_key) {
  // Counts only siblings, so numbering starts again at 1 under each parent.
  int index = 0;
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    ++index;
    // The first root gets an empty key, so its line is plain SnapshotName. Its first child gets ""
    // + "-1", and the second child of that one gets "-1" + "-2" = "-1-2".
    std::string key = parent.empty() && index == 1 ? "" : prefix + "-" + std::to_string(index);
    out += "SnapshotName" + key + "=\"" + s.name + "\"\n";
    out += "SnapshotUUID" + key + "=\"" + s.uuid + "\"\n";
    // The same reference goes down through the recursion, so the caller gets the key from whatever
    // depth the match is at.
    if (s.uuid == m.current_snapshot) current_key = "SnapshotName" + key;
    print_machine_readable(m, s.uuid, key, out, current_key);
  }
}

int list(CONTEXT& ctx, MACHINE& m, OPTIONS& options) {
  bool details = false, machine_readable = false;
  std::string word;
  while (options.next(word)) {
    if (word == "--details") {
      details = true;
    } else if (word == "--machinereadable") {
      machine_readable = true;
    } else {
      return options.unknown(word);
    }
  }
  std::string& out = ctx.call.out;
  if (m.snapshots.empty()) {
    out += "This machine does not have any snapshots\n";
    return 0;
  }
  // A snapshot whose parent is gone hangs at the top.
  for (auto& s : m.snapshots) {
    // Both printers walk down from the empty parent, so a dangling parent would hide the snapshot
    // and all below it. Only the loaded copy changes, since list does not save.
    if (!s.parent.empty() && !find_snapshot(m, s.parent)) s.parent.clear();
  }
  if (!machine_readable) {
    print_tree(m, "", 0, details, out);
    return 0;
  }
  // --details has no effect on this form.
  snapshot_tree_lines(m, out);
  return 0;
}

// Deletes one snapshot and joins its only child, if there is one, to its parent.
int remove(CONTEXT& ctx, MACHINE& m, const std::string& key) {
  CALL& call = ctx.call;
  if (in_transition(m)) return busy(call, m);
  SNAPSHOT* s = find_snapshot(m, key);
  if (!s) return snapshot_not_found(call, key);
  int children = 0;
  // Counts direct children only; deeper descendants do not stop a deletion.
  for (const auto& other : m.snapshots) children += other.parent == s->uuid ? 1 : 0;
  if (children > 1) {
    return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                     "Snapshot '" + s->name + "' of the machine '" + m.name +
                         "' has more than one child snapshot (" + std::to_string(children) + ")",
                     "DeleteSnapshot(" + key + ")");
  }
  std::string note;
  // A failure here is only logged, and the record is still removed.
  if (is_qemu(m) && qemu_snapshot_remove(m, *s, note) != 0) {
    vm_log_line(m, "Snapshot '" + s->name + "' could not be freed in QEMU's disk: " + note);
  }
  std::string uuid = s->uuid, parent = s->parent;
  // With A, B, C in a chain, deleting B sets C's parent to A, and A becomes current if B was.
  // Deleting a root leaves its child with an empty parent, which makes the child a root.
  for (auto& other : m.snapshots) {
    if (other.parent == uuid) other.parent = parent;
  }
  if (m.current_snapshot == uuid) m.current_snapshot = parent;
  // After the erase `s` no longer points at the deleted snapshot, so it must not be used below.
  m.snapshots.erase(m.snapshots.begin() + (s - m.snapshots.data()));
  if (int r = save_vm(ctx, m)) return r;
  call.out += progress_bar();
  return 0;
}

int restore(CONTEXT& ctx, MACHINE& m, const std::string& key) {
  CALL& call = ctx.call;
  if (state_has_process(m.state)) {
    return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                     "Cannot delete the current state of the running machine (machine state: " +
                         state_title(m.state) + ")",
                     "RestoreSnapshot(" + key + ")");
  }
  SNAPSHOT* s = find_snapshot(m, key);
  // An empty key is what restorecurrent passes when the VM has no current snapshot, hence the
  // message of its own.
  if (!s && key.empty()) {
    return call.fail(VBOX_E_OBJECT_NOT_FOUND,
                     "Could not find a current snapshot of the machine '" + m.name + "'",
                     "RestoreSnapshot()");
  }
  if (!s) return snapshot_not_found(call, key);
  m.current_snapshot = s->uuid;
  // A snapshot that is not online has no moment to continue from, so the guest starts again with
  // default progress.
  m.progress = s->online ? s->progress : GUEST_PROGRESS();
  // The saved state already continues from this snapshot, so QEMU's restore is skipped and the VM
  // stays "saved".
  if (is_qemu(m) && m.state == "saved" && m.saved_after_snapshot == s->uuid) {
    vm_log_line(m, "Snapshot '" + s->name +
                       "' restored as the saved state made right after it: the guest continues");
  } else {
    std::string note;
    // Runs before set_state, and its failure returns before save_vm, so the new current_snapshot
    // and progress set above are not stored.
    if (is_qemu(m) && qemu_snapshot_restore(m, *s, note) != 0) return qemu_failed(call, m, note);
    if (!note.empty()) vm_log_line(m, note);
    set_state(ctx.home, m, s->online ? "saved" : "poweroff");
  }
  std::string name = s->name, uuid = s->uuid;
  if (int r = save_vm(ctx, m)) return r;
  call.out += "Restoring snapshot '" + name + "' (" + uuid + ")\n" + progress_bar();
  return 0;
}

}  // namespace

// Prints the tree first because that walk is what finds the current snapshot's key. The three
// Current lines are left out when no snapshot matches current_snapshot.
void snapshot_tree_lines(const MACHINE& m, std::string& out) {
  std::string current_key;
  print_machine_readable(m, "", "", out, current_key);
  for (const SNAPSHOT& s : m.snapshots) {
    if (s.uuid != m.current_snapshot) continue;
    out += "CurrentSnapshotName=\"" + s.name + "\"\nCurrentSnapshotUUID=\"" + s.uuid +
           "\"\nCurrentSnapshotNode=\"" + current_key + "\"\n";
  }
}

int cmd_snapshot(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() < 3) return missing_argument(call, "VM name or subcommand");
  MACHINE m;
  if (int r = find_vm(ctx, call.args[1], m)) return r;
  const std::string& action = call.args[2];
  OPTIONS options(call, 3);
  if (action == "take") return take(ctx, m, options);
  if (action == "list") return list(ctx, m, options);
  // The key is a reference to the field that restore assigns, so restore may read it only before
  // that assignment.
  if (action == "restorecurrent") return restore(ctx, m, m.current_snapshot);
  if (action == "delete" || action == "restore") {
    // Exactly one word must follow the action; extra words are refused too.
    if (call.args.size() != 4) return missing_argument(call, "snapshot name or UUID");
    return action == "delete" ? remove(ctx, m, call.args[3]) : restore(ctx, m, call.args[3]);
  }
  return syntax_error(call, "Invalid snapshot subcommand '" + action + "'");
}

}  // namespace vbsim
