#include "vm/vbox_vm.h"

#include "driver/floppy_io.h"
#include "records/init_data.h"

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

VBOX_BASE::~VBOX_BASE() {
  delete floppy_channel;
  floppy_channel = nullptr;
}

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                         bool retry_failures, bool log_trace) {
  command = "VBoxManage -q " + command;
  return vboxmanage::vbm_run_with_retries(*vbm_env, vbm_time_limit, command, output, item, log_error,
                                          retry_failures, log_trace && trace_commands);
}

int VBOX_BASE::client_slot() const { return init_data ? init_data->slot : 0; }

int VBOX_BASE::put_floppy_data(const std::string& data) {
  if (!enable_floppyio || !floppy_channel) return 1;
  (void)floppy_channel->send(data);
  return 0;
}

int VBOX_BASE::fetch_floppy_data(std::string& data) {
  if (!enable_floppyio || !floppy_channel) return 1;
  (void)floppy_channel->receive(data);
  return 0;
}

vboxmanage::VBOX_VM::VBOX_VM() = default;
vboxmanage::VBOX_VM::~VBOX_VM() = default;
