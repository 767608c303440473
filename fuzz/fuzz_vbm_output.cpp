// Feeds arbitrary bytes to every parser of VBoxManage output: the result
// code, the retry loop, and the controller's readers of registration,
// versions, interfaces, extension packs, host info and disk users. VBoxManage
// prints names and paths chosen by others (VM names, media of other VMs), so
// none of its output may crash the wrapper or run anything.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/init_data.h"
#include "vm/command_runner.h"
#include "vm/vbox_vm.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every command prints the fuzz input; nothing is spawned, nothing waits.
class CANNED_ENV : public vboxmanage::VBM_ENV {
 public:
  std::string text;
  int commands = 0;
  int run_shell(const std::string&, double, std::string& output) override {
    commands++;
    output = text;
    return 0;
  }
  void sleep(double) override {}
};

// The controller writes its trace files into the working directory: give
// them a scratch folder of their own. (So name the corpus by an absolute path
// and set -artifact_prefix when running the fuzzer.)
bool enter_scratch_folder() {
  char dir[] = "/tmp/gk-fuzz-vbm-XXXXXX";
  return mkdtemp(dir) && chdir(dir) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool prepared = enter_scratch_folder();
  check(prepared);
  CANNED_ENV env;
  env.text.assign(reinterpret_cast<const char*>(data), size);

  int code = vboxmanage::vbm_result_code(env.text);
  std::string output;
  int rc =
      vboxmanage::vbm_run_with_retries(env, 1, "VBoxManage -q list vms", output, "fuzz", true, true, false);
  check(rc == code);
  check(env.commands >= 1 && env.commands <= vboxmanage::VBM_MAX_ATTEMPTS);

  APP_INIT_DATA aid;
  vboxmanage::VBOX_VM vm;
  vm.vbm_env = &env;
  vm.init_data = &aid;
  vm.machine_name = "job_1";
  vm.disk_image_file = "vm_image.vdi";
  (void)vm.check_registered();
  std::string name;
  (void)vm.find_bridge_adapter(name);
  check(name.find('\n') == std::string::npos);
  vm.has_extension_pack();
  std::string message;
  vm.check_hypervisor_ready(message);
  if (vm.read_vbox_version(vm.vbox_version_text) == 0) {
    check(vm.vbox_version_text.find_first_of("\r\n") == std::string::npos);
  }
  vm.set_vbox_version(vm.vbox_version_text);
  vm.vbox_version.has_port_count_option();
  (void)vm.remove_stale_vm();
  return 0;
}
