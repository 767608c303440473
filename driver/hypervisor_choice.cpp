#include "driver/hypervisor_choice.h"

#include <cctype>

#include "driver/wrapper_log.h"
#include "qemu/command_line.h"
#include "support/base.h"
#include "vm/command_runner.h"

namespace {

// A VBoxManage that neither answers nor ends must not hold the job's start
// for the ten minutes an ordinary command may take.
const double kVersionTimeLimit = 30.0;

class SYSTEM_HYPERVISOR_PROBE : public HYPERVISOR_PROBE {
 public:
  // A version starts with a digit; a shell's "not found" does not.
  bool vboxmanage_answers() override {
    std::string output;
    int r = vboxmanage::system_vbm_env().run_shell("VBoxManage -q --version", kVersionTimeLimit, output);
    return r == 0 && !output.empty() && isdigit(static_cast<unsigned char>(output[0]));
  }
  bool qemu_installed() override { return !qemu::qemu_program().empty(); }
};

// The name as the log shows it: the file's text is the project's (or
// anyone's), so at most 64 characters, and a control character cannot start
// a line of its own in the log.
std::string loggable_name(const std::string& name) {
  std::string shown = name.substr(0, 64);
  for (char& c : shown) {
    if (!isprint(static_cast<unsigned char>(c))) c = '?';
  }
  return shown;
}

}  // namespace

HYPERVISOR_PROBE& system_hypervisor_probe() {
  static SYSTEM_HYPERVISOR_PROBE probe;
  return probe;
}

std::string requested_hypervisor(const std::string& option, const std::string& job_element) {
  return option.empty() ? job_element : option;
}

int choose_hypervisor(const std::string& name, HYPERVISOR_PROBE& probe, HYPERVISOR_KIND& kind) {
  if (name == "virtualbox") {
    kind = HYPERVISOR_KIND::VIRTUALBOX;
  } else if (name == "qemu") {
    kind = HYPERVISOR_KIND::QEMU;
  } else if (name == "auto") {
    bool use_qemu = !probe.vboxmanage_answers() && probe.qemu_installed();
    kind = use_qemu ? HYPERVISOR_KIND::QEMU : HYPERVISOR_KIND::VIRTUALBOX;
  } else {
    wrapper_log("ERROR: Unknown hypervisor '%s' (expected virtualbox, qemu or auto)",
                loggable_name(name).c_str());
    return ERR_XML_PARSE;
  }
  return 0;
}
