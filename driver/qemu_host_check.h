// Whether this host could run guests under QEMU: the programs and KVM, asked
// without any QEMU controller (a host check of its own; see host_check.h).
#pragma once

#include "driver/host_check.h"

// "qemu-system" and "qemu-img": found on PATH (their "--version" run as the
// QEMU controller runs its tools, qemu::run_tool: no shell), with the version
// they print; a missing one fails when QEMU is the job's hypervisor
// (`chosen`), and is a warning otherwise.
// "kvm": the processor offers vmx or svm and a VM can be made through
// /dev/kvm, or guests run under software emulation: a warning at worst,
// since they still run.
void check_qemu(bool chosen, CHECK_FINDINGS& out);

// Why KVM cannot run guests here, "" when it can: `cpuinfo` is the text of
// /proc/cpuinfo. A KVM without the processor's extensions may open and make
// VMs, yet the job's controller runs its guests under emulation there, so
// the processor is asked first, as the controller does.
std::string kvm_problem(const std::string& cpuinfo);

// The first line of a "--version" output, stripped.
std::string program_version_line(const std::string& output);
