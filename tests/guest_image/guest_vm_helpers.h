// Helpers of the sample guest image's suite: booting the image under
// qemu-system-x86_64 straight (no VBoxManage stand-in, no guestkeeper) with
// its shared folder, its own disk copy and its console in a file. The
// command line is the product's (qemu_arguments) and QEMU is started as
// the stand-in starts it (qemu/process.h), dying with the test.
// Test-only code, used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qemu/process.h"
#include "tests/common/sample_guest.h"

namespace gk_test {

// One guest in a scratch folder: shared/ (the 9p folder, tag "shared"),
// disk.qcow2 (a writable copy of the image), console.txt (its first serial
// port) and qemu.log. QEMU is killed and waited for when the object goes.
class GUEST_VM {
 public:
  GUEST_VM(const std::string& folder, const std::string& image_dir);
  ~GUEST_VM();
  GUEST_VM(const GUEST_VM&) = delete;
  GUEST_VM& operator=(const GUEST_VM&) = delete;

  std::string shared(const std::string& name) const { return folder_ + "/shared/" + name; }
  // What the guest wrote to its console since the last boot().
  std::string console() const;
  // Forwards 127.0.0.1:host_port to the guest's port 80 from the next boot.
  void forward_web(int host_port) { web_port_ = host_port; }
  // Boots the disk copy (made on the first boot, kept across boots); the
  // console file starts empty.
  bool boot();
  // Ends QEMU at once (SIGKILL) and reaps it.
  void kill_now();
  bool running();

  bool wait_for_console(const std::string& text, double seconds);
  // Until one of `texts` is on the console; false at the ceiling.
  bool wait_for_any_console(const std::vector<std::string>& texts, double seconds);
  bool wait_for_file(const std::string& path, double seconds);
  bool wait_for_exit(double seconds);

 private:
  std::string folder_, image_dir_;
  int web_port_ = 0;
  qemu::QEMU_PROCESS qemu_;
};

// The first ceiling for a guest event: software emulation on a loaded
// machine is slow, never wrong.
constexpr double kGuestCeiling = 300;

}  // namespace gk_test
