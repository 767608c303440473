// Which hypervisor runs the job. The job description's `hypervisor` element
// names it ("virtualbox" when absent) and the command line's
// "--hypervisor NAME" overrides it; "auto" looks at the host. The program's
// entry (driver/main.cpp) asks once, before any controller exists, and makes
// the one controller of the run from the answer; nothing else in the driver
// knows which hypervisor it drives.
// Main thread only.
#pragma once

#include <string>

enum class HYPERVISOR_KIND { VIRTUALBOX, QEMU };

// What "auto" asks of the host. Tests answer from fields.
class HYPERVISOR_PROBE {
 public:
  virtual ~HYPERVISOR_PROBE() = default;
  // VBoxManage is on PATH and answers "--version" within a bounded wait.
  virtual bool vboxmanage_answers() = 0;
  // qemu-system-x86_64 is on PATH and executable.
  virtual bool qemu_installed() = 0;
};

// The real host: VBoxManage run through the command runner's shell (30 s at
// most), qemu-system-x86_64 looked up on PATH. Stateless; shared.
HYPERVISOR_PROBE& system_hypervisor_probe();

// The name asked for: `option` (from "--hypervisor") when not empty, else
// `job_element` (VBOX_JOB::read_hypervisor_name).
std::string requested_hypervisor(const std::string& option, const std::string& job_element);

// Sets `kind` for `name`: "virtualbox", "qemu", or "auto" (VirtualBox when
// VBoxManage answers, otherwise QEMU when it is installed, otherwise
// VirtualBox, whose detection then reports the host as unusable). The probe
// is asked only for "auto". 0 on success; for any other name (case matters,
// empty included) ERR_XML_PARSE after the log line "ERROR: Unknown hypervisor
// '<name>' (expected virtualbox, qemu or auto)" (the name cut to 64
// characters, unprintable ones shown as '?'): the job description is
// malformed and the job ends at once.
int choose_hypervisor(const std::string& name, HYPERVISOR_PROBE& probe, HYPERVISOR_KIND& kind);
