/*
 * Builds the controller as an offline VM that was never started, hands VBoxManage command lines to
 * the command runner and turns a reported state name into the is_* flags. The flags are
 * overwritten together from one vm_state_flags result, so they describe the same observation. The
 * base class also answers here for hypervisors without VirtualBox's registry, service or extension
 * pack, and vboxmanage::VBOX_VM overrides those answers.
 */
#include "vm/vbox_vm.h"

#include "driver/floppy_io.h"
#include "driver/wrapper_log.h"
#include "records/init_data.h"
#include "support/base.h"
#include "vm/vbm_output.h"

// Starting from "poweroff" means that a first logged report of "poweroff" is no change, while
// "running" is logged as one.
VBOX_BASE::VBOX_BASE()
    : floppy_channel(nullptr),
      vm_cpu_time_peak(0),
      is_suspended(false),
      is_network_cut(false),
      is_online(false),
      is_saving(false),
      is_restoring(false),
      is_crashed(false),
      was_started(false),
      registration_only(false),
      desktop_port(0),
      run_headless(true),
      vm_process_id(0),
      init_data(nullptr),
      last_reported_state("poweroff"),
      vbm_env(&vboxmanage::system_vbm_env()),
      vbm_time_limit(vboxmanage::VBM_DEFAULT_TIME_LIMIT) {}

// The header only forward-declares the channel's class, so the delete belongs here, where
// floppy_io.h is included.
VBOX_BASE::~VBOX_BASE() {
  delete floppy_channel;
  floppy_channel = nullptr;
}

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                         bool retry_failures, bool log_trace) {
  // The caller's string is changed in place: passing it in again unreset would put the prefix on
  // twice.
  command = "VBoxManage -q " + command;
  return vboxmanage::vbm_run_with_retries(*vbm_env, vbm_time_limit, command, output, item, log_error,
                                          retry_failures, log_trace && trace_commands);
}

void VBOX_BASE::take_reported_state(const std::string& state, bool log_state) {
  const vboxmanage::VM_STATE_FLAGS flags = vboxmanage::vm_state_flags(state);
  is_online = flags.online;
  is_suspended = flags.suspended;
  is_saving = flags.saving;
  is_restoring = flags.restoring;
  is_crashed = flags.crashed;
  // Only a VM that is simply down: a crashed one has its own diagnosis.
  if (log_state && !is_online && !is_crashed) {
    wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
  }
  // last_reported_state moves only on logged calls. After "running", a quiet "paused" updates the
  // flags alone; the next logged "paused" still reports old 'running', new 'paused'.
  if (log_state && state != last_reported_state) {
    wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_reported_state.c_str(),
                state.c_str());
    last_reported_state = state;
  }
}

int VBOX_BASE::client_slot() const { return init_data ? init_data->slot : 0; }

int VBOX_BASE::put_floppy_data(const std::string& data) {
  // 0 means only that a channel took the call, since the result of send is dropped.
  if (!enable_floppyio || !floppy_channel) return 1;
  (void)floppy_channel->send(data);
  return 0;
}

int VBOX_BASE::fetch_floppy_data(std::string& data) {
  // On 1, `data` keeps what the caller had in it.
  if (!enable_floppyio || !floppy_channel) return 1;
  (void)floppy_channel->receive(data);
  return 0;
}

// The questions below are VirtualBox's own; another hypervisor has nothing
// of the kind, and the answer is the one that makes the caller do nothing.
int VBOX_BASE::remove_stale_vm() { return 0; }

bool VBOX_BASE::check_hypervisor_ready(std::string& message) {
  message.clear();
  return true;
}

bool VBOX_BASE::check_disk_registered() { return false; }

void VBOX_BASE::remove_incomplete_settings() {}

RESULT_MEANING VBOX_BASE::result_meaning(int) const { return RESULT_MEANING::other; }

bool VBOX_BASE::has_extension_pack() { return false; }

int VBOX_BASE::find_guest_additions_iso(std::string& path) {
  path.clear();
  return ERR_NOT_FOUND;
}

int VBOX_BASE::find_bridge_adapter(std::string& name) {
  name.clear();
  return ERR_NOT_FOUND;
}

RESULT_MEANING vboxmanage::vbm_result_meaning(int result) {
  if (result == VBM_SESSION_LOCKED) return RESULT_MEANING::busy;
  if (result == VBM_RPC_SERVER_UNAVAILABLE) return RESULT_MEANING::gone;
  return RESULT_MEANING::other;
}

RESULT_MEANING vboxmanage::VBOX_VM::result_meaning(int result) const { return vbm_result_meaning(result); }

vboxmanage::VBOX_VM::VBOX_VM() = default;
vboxmanage::VBOX_VM::~VBOX_VM() = default;
