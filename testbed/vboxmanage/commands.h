// The commands of the stand-in and what they share: the per-call context
// (home folder, faults, lock, registry), VM and medium lookups, state checks
// and the option reader. Each cmd_* takes the context, prints into
// ctx.call.out and returns 0, or 1 after ctx.call.fail().
//
// The state lock is held while a command runs (main takes it); a command
// that waits for a VM process releases it for the wait and takes it again.
#pragma once

#include <string>
#include <vector>

#include "testbed/vboxmanage/faults.h"
#include "testbed/vboxmanage/model.h"
#include "testbed/vboxmanage/store.h"

namespace vbsim {

struct CONTEXT {
  CONTEXT(const std::string& home_folder, CALL& the_call);
  std::string home;
  CALL& call;
  FAULTS faults;
  STATE_LOCK lock;
  REGISTRY registry;

  // Releases the lock for a wait, then takes it again and re-reads the registry.
  void unlock_for_wait();
  void relock();
  bool save_registry_now();
};

// Finds a registered VM by name or UUID and settles a dead VM process into
// "aborted". Fails with VBOX_E_OBJECT_NOT_FOUND.
int find_vm(CONTEXT& ctx, const std::string& key, MACHINE& machine);
// The same for the VM named by the command's first argument.
int find_vm_argument(CONTEXT& ctx, MACHINE& machine);
std::vector<MACHINE> registered_machines(CONTEXT& ctx);
MEDIUM* find_medium(REGISTRY& registry, const std::string& path_or_uuid);
// The registered VM that has the medium attached, if any.
bool medium_user(CONTEXT& ctx, const std::string& medium_uuid, MACHINE& user);
int save_vm(CONTEXT& ctx, const MACHINE& machine);
// The snapshot tree in VirtualBox's machine-readable keys (SnapshotName,
// SnapshotUUID, SnapshotName-1, ...) and the current snapshot's name, UUID
// and node, as "snapshot list" and "showvminfo" print them.
void snapshot_tree_lines(const MACHINE& m, std::string& out);

// VBOX_E_INVALID_OBJECT_STATE unless settings may change / a VM process runs.
int require_mutable(CALL& call, const MACHINE& machine);
int require_running(CALL& call, const MACHINE& machine);

// Walks a command's arguments. next() gives the next word (an option or a
// positional word); value() takes its value, from "--opt=value" or the
// following argument.
class OPTIONS {
 public:
  OPTIONS(CALL& call, size_t first) : call_(call), index_(first) {}
  bool next(std::string& word);
  int value(const std::string& option, std::string& out);
  int number(const std::string& option, long low, long high, long& out);
  int unknown(const std::string& word);
  bool done() const { return index_ >= call_.args.size(); }

 private:
  CALL& call_;
  size_t index_;
  bool has_inline_ = false;
  std::string inline_value_;
};

// A syntax error: NS_ERROR_INVALID_ARG with the message.
int syntax_error(CALL& call, const std::string& message);
int missing_argument(CALL& call, const std::string& what);
int on_off(CALL& call, const std::string& option, const std::string& value);

int cmd_version(CONTEXT& ctx);
int cmd_createvm(CONTEXT& ctx);
int cmd_registervm(CONTEXT& ctx);
int cmd_unregistervm(CONTEXT& ctx);
int cmd_modifyvm(CONTEXT& ctx);
int cmd_storagectl(CONTEXT& ctx);
int cmd_storageattach(CONTEXT& ctx);
int cmd_closemedium(CONTEXT& ctx);
int cmd_showhdinfo(CONTEXT& ctx);
int cmd_sharedfolder(CONTEXT& ctx);
int cmd_bandwidthctl(CONTEXT& ctx);
int cmd_startvm(CONTEXT& ctx);
int cmd_discardstate(CONTEXT& ctx);
int cmd_controlvm(CONTEXT& ctx);
int cmd_debugvm(CONTEXT& ctx);
int cmd_snapshot(CONTEXT& ctx);
int cmd_showvminfo(CONTEXT& ctx);
int cmd_list(CONTEXT& ctx);
// Not VirtualBox's: "standin-killvms" ends with SIGKILL the VM process of
// every registered VM of this home (they become "aborted"), paused or stuck
// ones included; for the teardown of tests.
int cmd_standin_killvms(CONTEXT& ctx);

}  // namespace vbsim
