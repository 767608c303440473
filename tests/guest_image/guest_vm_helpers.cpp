#include "tests/guest_image/guest_vm_helpers.h"

#include <unistd.h>

#include <cstdlib>

#include "qemu/command_line.h"
#include "qemu/monitor.h"
#include "qemu/process.h"
#include "qemu/qmp_client.h"
#include "support/base.h"
#include "tests/common/test_util.h"

namespace gk_test {

namespace {

const double kMonitorTimeout = 30;  // seconds for QEMU to open and answer its monitor

}  // namespace

GUEST_VM::GUEST_VM(const std::string& folder, const std::string& image_dir)
    : folder_(folder), image_dir_(image_dir) {
  make_dirs(folder_ + "/shared");
}

GUEST_VM::~GUEST_VM() { kill_now(); }

std::string GUEST_VM::console() const { return read_file(folder_ + "/console.txt"); }

bool GUEST_VM::boot() {
  std::string disk = folder_ + "/disk.qcow2";
  if (!path_exists(disk)) {
    RunResult copy =
        run_program({"qemu-img", "convert", "-f", "vdi", "-O", "qcow2", image_dir_ + "/vm_image.vdi", disk});
    if (copy.exit_status != 0) return false;
  }
  unlink((folder_ + "/console.txt").c_str());
  qemu::QEMU_MACHINE machine;
  machine.program = qemu::qemu_program();
  machine.name = "guest";
  machine.accelerator = "tcg";
  machine.memory_mb = 256;
  machine.drives.push_back({qemu::DRIVE_KIND::DISK, disk, "disk0"});
  machine.shares.push_back({"shared", folder_ + "/shared", false});
  machine.network = true;
  if (web_port_) machine.forwards.push_back({"tcp", std::to_string(web_port_), "", "80", false});
  machine.serial_file = "console.txt";
  std::vector<std::string> args = qemu::qemu_arguments(machine);
  // A guest that reboots has ended its test: its QEMU ends too.
  args.push_back("-no-reboot");
  qemu::QEMU_START how;
  how.folder = folder_;
  how.keep_log = true;
  // A test killed midway leaves no guest behind.
  how.dies_with_parent = true;
  if (machine.program.empty() || qemu_.start(args, how) != 0) return false;
  // The VM starts stopped, as the product's does, until told to run.
  qemu::QMP_CLIENT monitor;
  return qemu::qmp::open(monitor, folder_ + "/" + machine.events_socket, kMonitorTimeout) == 0 &&
         qemu::qmp::cont(monitor, kMonitorTimeout) == 0;
}

void GUEST_VM::kill_now() { (void)qemu_.kill_and_wait(qemu::kKillWait); }

bool GUEST_VM::running() { return !qemu_.wait_for_exit(0); }

// Polls every tenth of a second up to the ceiling; a guest that died stops
// the wait early.
template <class Done>
static bool wait_until(GUEST_VM& vm, double seconds, Done done) {
  double end = wall_clock() + seconds;
  while (wall_clock() < end) {
    if (done()) return true;
    // Asks once more, because the guest may have written what is awaited between the check above
    // and its exit.
    if (!vm.running()) return done();
    usleep(100 * 1000);
  }
  return done();
}

bool GUEST_VM::wait_for_console(const std::string& text, double seconds) {
  return wait_for_any_console({text}, seconds);
}

bool GUEST_VM::wait_for_any_console(const std::vector<std::string>& texts, double seconds) {
  return wait_until(*this, seconds, [&] {
    std::string now = console();
    for (const std::string& text : texts) {
      if (now.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool GUEST_VM::wait_for_file(const std::string& path, double seconds) {
  return wait_until(*this, seconds, [&] { return path_exists(path); });
}

// Here the guest's end is the success, so this has a loop of its own instead of wait_until, which
// treats it as a reason to give up.
bool GUEST_VM::wait_for_exit(double seconds) {
  double end = wall_clock() + seconds;
  while (wall_clock() < end) {
    if (!running()) return true;
    usleep(100 * 1000);
  }
  return !running();
}

}  // namespace gk_test
