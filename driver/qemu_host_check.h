// Whether this host could run guests under QEMU: the programs and KVM, asked
// without any QEMU controller (a host check of its own; see host_check.h).
#pragma once

#include "driver/host_check.h"

namespace vboxmanage {
class VBM_ENV;
}

// "qemu-system" and "qemu-img": found on PATH (their "--version" run through
// `env`, a fixed line), with the version they print; "kvm": /dev/kvm opens
// for reading and writing, or guests run under software emulation. QEMU is
// not the hypervisor a job runs under yet, so these are warnings at worst.
void check_qemu(vboxmanage::VBM_ENV& env, CHECK_FINDINGS& out);

// The first line of a "--version" output, stripped; "" when the shell found
// no such program.
std::string program_version_line(const std::string& output);
