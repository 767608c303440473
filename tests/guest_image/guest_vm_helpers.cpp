/*
 * Runs one QEMU process per object and watches it from outside, through its exit state and the
 * files it leaves in the scratch folder. boot() prepares the disk, clears the console file and
 * forks; the waits then poll the console text or a path until it appears, the process ends or the
 * time is up. All of them share qemu_, which is above zero just while there is a child still to be
 * reaped. End a running guest with kill_now() before another boot(), since one process id is all
 * that is kept.
 */
#include "tests/guest_image/guest_vm_helpers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace gk_test {

GUEST_VM::GUEST_VM(const std::string& folder, const std::string& image_dir)
    : folder_(folder), image_dir_(image_dir) {
  make_dirs(folder_ + "/shared");
}

GUEST_VM::~GUEST_VM() { kill_now(); }

std::string GUEST_VM::console() const { return read_file(folder_ + "/console.txt"); }

bool GUEST_VM::boot() {
  std::string disk = folder_ + "/disk.qcow2";
  // Converted on the first boot only; later boots reuse the copy, which is how the guest's own
  // state outlives a kill.
  if (!path_exists(disk)) {
    RunResult copy =
        run_program({"qemu-img", "convert", "-f", "vdi", "-O", "qcow2", image_dir_ + "/vm_image.vdi", disk});
    if (copy.exit_status != 0) return false;
  }
  // Text left from the last boot would otherwise satisfy a console wait at once.
  unlink((folder_ + "/console.txt").c_str());
  std::string net = "user,id=net0";
  if (web_port_) net += ",hostfwd=tcp:127.0.0.1:" + std::to_string(web_port_) + "-:80";
  std::vector<std::string> args = {"qemu-system-x86_64",
                                   "-accel",
                                   "tcg",
                                   "-machine",
                                   "pc",
                                   "-m",
                                   "256",
                                   "-smp",
                                   "1",
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-display",
                                   "none",
                                   "-no-reboot",
                                   "-drive",
                                   "file=" + disk + ",format=qcow2,if=ide",
                                   "-fsdev",
                                   "local,id=fs0,path=" + folder_ + "/shared,security_model=none",
                                   "-device",
                                   "virtio-9p-pci,fsdev=fs0,mount_tag=shared",
                                   "-netdev",
                                   net,
                                   "-device",
                                   "e1000,netdev=net0",
                                   "-chardev",
                                   "file,id=serial0,path=" + folder_ + "/console.txt",
                                   "-serial",
                                   "chardev:serial0"};
  qemu_ = fork();
  if (qemu_ < 0) return false;
  if (qemu_ == 0) {
    std::string log = folder_ + "/qemu.log";
    // Appending keeps the messages of earlier boots. The child leaves through _exit, so it never
    // runs the test program's exit handlers.
    if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // A failed exec shows only in the child: boot() has already returned true, and the waits end
    // early once running() sees the exit.
    _exit(127);
  }
  return true;
}

void GUEST_VM::kill_now() {
  // Needed before kill(): a pid of -1 would signal every process the user may signal, and 0 the
  // test's own process group.
  if (qemu_ <= 0) return;
  kill(qemu_, SIGKILL);
  waitpid(qemu_, nullptr, 0);
  qemu_ = -1;
}

bool GUEST_VM::running() {
  if (qemu_ <= 0) return false;
  // With WNOHANG, waitpid gives 0 while QEMU runs and its pid once it has ended. That call also
  // reaps it, so the pid is dropped, as the system may hand it out again.
  if (waitpid(qemu_, nullptr, WNOHANG) == qemu_) qemu_ = -1;
  return qemu_ > 0;
}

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
