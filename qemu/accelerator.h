// Which accelerator runs a guest on this host: "kvm" (the processor's
// hardware virtualisation through /dev/kvm) or "tcg" (QEMU's software
// emulation, many times slower).
#pragma once

#include <string>

namespace qemu {

// The processor offers hardware virtualisation (vmx or svm among the flags
// of `cpuinfo`, the text of /proc/cpuinfo).
bool cpu_has_virtualisation(const std::string& cpuinfo);
// The text of /proc/cpuinfo ("" when it cannot be read).
std::string host_cpuinfo();

// "kvm" only when a guest really runs under it, else "tcg". On some hosts
// /dev/kvm opens and QEMU starts, but without the processor's extensions (a
// KVM that emulates them) a guest fails in its boot loader, or the virtual
// CPU never executes. So: the processor's flags first, then `qemu` boots a
// sector that reads the disk through the BIOS, takes timer interrupts and
// writes "K" to the serial port, for up to 10 seconds, in `scratch_dir`
// (made and removed here). The answer is kept in `cache_file` and read from
// there the next time.
std::string probe_accelerator(const std::string& qemu, const std::string& cache_file,
                              const std::string& scratch_dir);
// The probe's guest booted by `qemu` under `accelerator` in `scratch_dir`
// (made and removed); true when it wrote its "K" within 10 seconds.
bool probe_guest_runs(const std::string& qemu, const std::string& accelerator,
                      const std::string& scratch_dir);

}  // namespace qemu
