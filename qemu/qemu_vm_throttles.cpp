// The guest's network link, and the throttles the client's preferences set:
// the CPU cap (a cgroup v2 group where the host lets one be made) and the
// bandwidth cap and byte counters, which QEMU's user network does not have.
#include <string>

#include "driver/wrapper_log.h"
#include "qemu/monitor.h"
#include "qemu/qemu_vm.h"
#include "support/base.h"

namespace qemu {

namespace {

// The CPU cap's group is this prefix and QEMU's process id.
const char kCpuGroupPrefix[] = "/sys/fs/cgroup/guestkeeper-qemu-";

}  // namespace

int QEMU_VM::set_link(bool up) {
  return monitor_call(monitor_timeout,
                      [&](QMP_CLIENT& m) { return qmp::set_link(m, "nic0", up, monitor_timeout); });
}

int QEMU_VM::switch_network_cable(bool enabled) {
  wrapper_log(enabled ? "Enabling VM Network Access." : "Disabling VM Network Access.");
  const int r = set_link(enabled);
  if (r == 0) {
    is_network_cut = !enabled;
  } else {
    wrapper_log("ERROR: QEMU cannot set the guest's link: %s", error_text(r));
  }
  return r;
}

// Said once per reason, not on every preference change.
int QEMU_VM::apply_cpu_cap(int percent) {
  // 100% is no cap: nothing to enforce, nothing to say, unless a cap set
  // before is to be lifted.
  if (!vm_process_known() || (percent >= 100 && process_.cpu_group().empty())) return 0;
  const std::string why = process_.cap_cpu(percent, kCpuGroupPrefix);
  const std::string note = why.empty() ? ""
                                       : "NOTE: the CPU cap of " + std::to_string(percent) +
                                             "% is not enforced under QEMU: " + why;
  if (note != last_cap_note_ && !note.empty()) wrapper_log("%s", note.c_str());
  if (why.empty()) wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  last_cap_note_ = note;
  return 0;
}

// QEMU's user network has no rate limit and no byte counters: the cap is
// not enforced (said once) and the counters stay unknown, so the client is
// told no traffic figures rather than wrong ones.
int QEMU_VM::apply_bandwidth_cap(int kilobytes_per_second) {
  if (!bandwidth_note_logged_) {
    wrapper_log(
        "NOTE: the bandwidth cap of %dKB/s is not enforced under QEMU: its user network has no limit.",
        kilobytes_per_second);
    bandwidth_note_logged_ = true;
  }
  return 0;
}

int QEMU_VM::read_bytes_sent(double& bytes) {
  bytes = 0;
  return ERR_NOT_FOUND;
}

int QEMU_VM::read_bytes_received(double& bytes) {
  bytes = 0;
  return ERR_NOT_FOUND;
}

}  // namespace qemu
