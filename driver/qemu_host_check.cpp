#include "driver/qemu_host_check.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qemu/accelerator.h"
#include "qemu/disk_images.h"
#include "qemu/qemu_vm.h"
#include "support/base.h"

namespace {

// Far beyond what printing a version takes; a program that hangs must not
// hold the check.
const double kVersionTimeLimit = 30.0;

// `missing_line` is what a job under QEMU logs before it ends for want of
// the program: a failing finding says the same.
void check_program(const char* check, const char* program, const char* missing_line, bool chosen,
                   CHECK_FINDINGS& out) {
  std::string output;
  int result = qemu::run_tool({program, "--version"}, output, kVersionTimeLimit);
  std::string version = result == 0 ? program_version_line(output) : "";
  CHECK_FINDING f;
  f.check = check;
  if (!version.empty()) {
    f.found = std::string(program) + ": " + version;
    out.push_back(f);
    return;
  }
  f.advice = "Install QEMU (package qemu-system-x86 and qemu-utils) to run guests under QEMU.";
  if (chosen) {
    f.verdict = CHECK_VERDICT::fail;
    f.found = missing_line;
    f.job_exit_reason = "Detection of VM Hypervisor failed.";
  } else {
    f.verdict = CHECK_VERDICT::warning;
    f.found = std::string(program) + " not found.";
  }
  out.push_back(f);
}

}  // namespace

std::string kvm_problem(const std::string& cpuinfo) {
  if (!qemu::cpu_has_virtualisation(cpuinfo)) return "the processor offers neither vmx nor svm";
  // The device may be there and open while the processor's virtualisation
  // is off in the firmware, so a VM is asked for.
  int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/kvm: ") + strerror(errno);
  std::string problem;
  int vm = ioctl(fd, KVM_CREATE_VM, 0);
  if (vm < 0) {
    problem = std::string("KVM_CREATE_VM: ") + strerror(errno);
  } else {
    close(vm);
  }
  close(fd);
  return problem;
}

std::string program_version_line(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  strip_string(line);
  return line;
}

void check_qemu(bool chosen, CHECK_FINDINGS& out) {
  check_program("qemu-system", "qemu-system-x86_64", qemu::QEMU_NOT_INSTALLED, chosen, out);
  check_program("qemu-img", "qemu-img", qemu::QEMU_IMG_NOT_INSTALLED, chosen, out);
  CHECK_FINDING kvm;
  kvm.check = "kvm";
  std::string problem = kvm_problem(qemu::host_cpuinfo());
  if (problem.empty()) {
    kvm.found = "KVM is usable (/dev/kvm).";
  } else {
    kvm.verdict = CHECK_VERDICT::warning;
    kvm.found = "KVM is not usable (" + problem +
                "): QEMU would run guests under software emulation, many times slower.";
    kvm.advice =
        "Turn on hardware virtualisation, load the kvm module and give this user /dev/kvm (group kvm).";
  }
  out.push_back(kvm);
}
