#include "tests/vm/standin_vm_helpers.h"

#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace vm_test {

const char kStandinVm[] = "zemlo_job";

namespace {

// args must not be empty, since its first element names the failed step. On success error is left
// as it was.
bool run_vbm(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  const gk_test::RunResult r = gk_test::run_program(argv);
  if (r.exit_status == 0) return true;
  error = args[0] + ": " + r.out + r.err;
  return false;
}

}  // namespace

// The commands are joined so that the first failure skips the rest. Their order counts: the VM
// must exist before it is changed, and the controller before the disk is attached to it.
bool create_standin_vm(const StandinSession& session, const std::string& scenario, std::string& error) {
  const std::string vm = kStandinVm;
  const std::string disk = session.file("vm_image.vdi");
  gk_test::write_file(disk, "#guest-scenario\n" + scenario);
  gk_test::make_dirs(session.file("shared"));
  return run_vbm({"createvm", "--name", vm, "--basefolder", session.path(), "--ostype", "Linux26",
                  "--register"},
                 error) &&
         run_vbm({"modifyvm", vm, "--memory", "256", "--boot1", "disk", "--nic1", "nat"}, error) &&
         run_vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
                  "IntelAHCI"},
                 error) &&
         run_vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                  "--type", "hdd", "--medium", disk},
                 error) &&
         run_vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", session.file("shared")},
                 error) &&
         run_vbm({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"}, error);
}

void point_controller_at_standin(vboxmanage::VBOX_VM& vm) {
  vm.machine_name = kStandinVm;
  vm.target_vm = kStandinVm;
  vm.disk_image_file = "vm_image.vdi";
  std::string version_text;
  (void)vm.read_vbox_version(version_text);
  vm.set_vbox_version(version_text);
}

// The condition is tested after a refresh and before the deadline, so it is tried at least once,
// even with zero seconds.
bool wait_for(vboxmanage::VBOX_VM& vm, double seconds, const std::function<bool()>& done) {
  const double deadline = wall_clock() + seconds;
  for (;;) {
    (void)vm.refresh_state(false);
    if (done()) return true;
    if (wall_clock() > deadline) return false;
    sleep_seconds(0.1);
  }
}

}  // namespace vm_test
