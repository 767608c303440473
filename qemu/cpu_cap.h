// The CPU cap of a QEMU process: a cgroup v2 group of its own whose cpu.max
// lets it use `cap` percent of one CPU. Hosts without the cgroup v2 cpu
// controller (or where the group cannot be made) do not enforce it.
#pragma once

#include <string>

namespace qemu {

// Puts the process in `group` (a folder under /sys/fs/cgroup) with cpu.max
// set to the cap; "" when done, else why not, for the log.
std::string apply_cpu_cap(long qemu_pid, long cap, const std::string& group);
// Removes the group once its process has ended.
void release_cpu_group(const std::string& group);

}  // namespace qemu
