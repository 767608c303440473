// Which kind of VM process a disk gets, without running QEMU: a scenario
// stays scripted, a real disk image needs qemu-system-x86_64 and says so
// when it is missing.
#include <string>

#include "gtest/gtest.h"
#include "tests/testbed/standin_helpers.h"

namespace {

using standin_test::STANDIN;

// A VM "vm" whose disk begins with `head`, started with a PATH that holds
// no QEMU.
gk_test::RunResult start_without_qemu(const STANDIN& s, const std::string& head) {
  s.make_vm("vm", "");
  gk_test::write_file(s.slot_file("vm.vdi"), head);
  gk_test::RunResult r = gk_test::run_program({gk_test::testbed_bin_dir() + "/VBoxManage", "-q", "startvm",
                                               "vm", "--type", "headless"},
                                              s.slot(), {"PATH=/nonexistent", "VBOX_USER_HOME=" + s.home()});
  r.out += r.err;
  return r;
}

struct IMAGE_CASE {
  const char* name;
  std::string head;  // the disk's first bytes
};

TEST(QemuBackend, ARealDiskImageWithoutQemuFailsThePowerUpSayingWhy) {
  std::string vdi(0x200, '\0');
  vdi.replace(0, 40, "<<< QEMU VM Virtual Disk Image >>>\n");
  vdi.replace(0x40, 4, "\x7f\x10\xda\xbe");
  std::string boot_sector(512, '\0');
  boot_sector[510] = '\x55';
  boot_sector[511] = '\xAA';
  const IMAGE_CASE cases[] = {{"vdi", vdi},
                              {"qcow2", std::string("QFI\xfb\0\0\0\3", 8)},
                              {"raw", boot_sector}};
  for (const IMAGE_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    STANDIN s;
    gk_test::RunResult r = start_without_qemu(s, c.head);
    EXPECT_EQ(0x80004005ul, standin_test::first_code(r.out)) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("failed to power up (VERR_NOT_SUPPORTED): qemu-system-x86_64 is not installed"))
        << r.out;
    std::string log = s.vm_log("vm");
    EXPECT_NE(std::string::npos, log.find("Power up failed (vrc=VERR_NOT_SUPPORTED")) << log;
    EXPECT_NE(std::string::npos, log.find("qemu-system-x86_64 is not installed")) << log;
    EXPECT_EQ("poweroff", s.state("vm"));
  }
}

TEST(QemuBackend, AScenarioOrAnUnknownDiskKeepsTheScriptedGuest) {
  // A disk that is neither an image nor a scenario boots the idle guest, as before.
  const IMAGE_CASE cases[] = {{"scenario", "#guest-scenario\nrun 100\n"}, {"unknown", std::string(600, 'x')}};
  for (const IMAGE_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    STANDIN s;
    gk_test::RunResult r = start_without_qemu(s, c.head);
    EXPECT_EQ(0, r.exit_status) << r.out;
    EXPECT_EQ("running", s.state("vm"));
    EXPECT_EQ(std::string::npos, s.vm_log("vm").find("QEMU")) << s.vm_log("vm");
  }
}

}  // namespace
