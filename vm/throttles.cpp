// The user's limits on the running VM (CPU cap, network bandwidth), its
// network cable, and its network byte counters for the status reports.

#include <cstdlib>
#include <string>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "vm/vbm_output.h"
#include "vm/vbox_vm.h"

namespace vboxmanage {

namespace {

// Sums the counters of every network device for one statistic.
int read_device_counters(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
  // vbm_popen puts the program name in front of this string in place, so it has to be a named,
  // writable string and cannot be a temporary.
  std::string command =
                  "debugvm " + vbm_quote(vm.target_vm) + " statistics --pattern " + vbm_quote(pattern) + " ",
              output;
  const int result = vm.vbm_popen(command, output, item);
  // On failure `bytes` keeps whatever the caller had in it, so the result code must be checked
  // before the sum is used.
  if (result != 0) return result;
  bytes = sum_counter_values(output);
  return 0;
}

}  // namespace

// The `*` in the pattern matches every device name, so a VM with several adapters yields several
// counters, which are added into one figure.
int VBOX_VM::read_bytes_received(double& bytes) {
  return read_device_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::read_bytes_sent(double& bytes) {
  return read_device_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::apply_cpu_cap(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  std::string command =
                  "controlvm " + vbm_quote(target_vm) + " cpuexecutioncap " + std::to_string(percent) + " ",
              output;
  return vbm_popen(command, output, "CPU throttle");
}

// Zero stands for "no limit of the user's" and cannot be sent as a plain number to a bandwidth
// group, so it becomes a very high limit there: 250 gives "--limit 250K", 0 gives "--limit 1024G".
int VBOX_VM::apply_bandwidth_cap(int kilobytes_per_second) {
  if (kilobytes_per_second == 0) {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  } else {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes_per_second);
  }
  const std::string value = std::to_string(kilobytes_per_second);
  std::string command, output;
  const char* item;
  if (!vbox_version.has_bandwidth_groups()) {
    // No bandwidth groups before 4.2.
    command = "modifyvm " + vbm_quote(target_vm) + " --nicspeed1 " + value + " ";
    item = "network throttle";
  } else {
    const std::string limit = kilobytes_per_second == 0 ? "1024G" : value + "K";
    // "set" changes a group that exists already and does not create one. Its name is derived from
    // the VM's, "job1_net" for a target_vm of "job1", and must stay the same as the name the group
    // was created under.
    command = "bandwidthctl " + vbm_quote(target_vm) + " set " + vbm_quote(target_vm + "_net") + " --limit " +
              limit + " ";
    item = kilobytes_per_second == 0 ? "network throttle (set default value)" : "network throttle (set)";
  }
  return vbm_popen(command, output, item);
}

int VBOX_VM::switch_network_cable(bool enabled) {
  // Set before the command runs, so the flag holds the requested cable state whatever code is
  // returned.
  is_network_cut = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  std::string command =
                  "modifyvm " + vbm_quote(target_vm) + " --cableconnected1 " + (enabled ? "on " : "off "),
              output;
  return vbm_popen(command, output, enabled ? "enable network" : "disable network");
}

}  // namespace vboxmanage
