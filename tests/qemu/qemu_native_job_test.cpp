// What only the QEMU controller does, on the sample job: guestkeeper runs
// qemu-system-x86_64 itself, with no VBoxManage anywhere on PATH. The
// scenarios both controllers share are in qemu_job_test.cpp. Slow (software
// emulation): label "qemu".
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/e2e/reliability_helpers.h"
#include "tests/qemu/qemu_guest_helpers.h"

namespace gk_test {
namespace {

// The client gives up a job whose guestkeeper was killed and deletes its
// slot: no guestkeeper comes back, and the QEMU it left must end by itself,
// within a minute.
TEST(QemuNativeJob, AQemuWhoseSlotIsGoneEndsItselfWithinAMinute) {
  JobHarness h;
  JobSetup setup = guest_job(400, 256);
  setup.controller = VM_CONTROLLER::QEMU;
  // Under the most open umask the VM folder, and so QEMU's monitor sockets
  // in it, stay the volunteer's alone.
  const mode_t umask_before = umask(0);
  h.start(setup);
  umask(umask_before);
  ASSERT_TRUE(wait_for_count(h.slot_file("shared/progress"), "\n", 0, 300))
      << read_file(h.slot_file("stderr.txt"));
  struct stat folder;
  ASSERT_EQ(0, stat(h.slot_file(test_vm()).c_str(), &folder));
  EXPECT_EQ(0700, folder.st_mode & 07777) << "the VM folder is open to others";
  ASSERT_EQ(1u, qemu_processes_under(h.slot()).size());
  const int handle = wait_for_job_handle(h.slot(), 10);
  ASSERT_GE(handle, 0) << "no guestkeeper in the slot";
  EXPECT_TRUE(kill_job(handle));
  close(handle);
  (void)h.finish();
  ASSERT_EQ(1u, qemu_processes_under(h.slot()).size()) << "QEMU did not outlive the killed guestkeeper";
  remove_tree(h.slot());
  const double deadline = monotonic_clock() + 60;
  while (!qemu_processes_under(h.slot()).empty() && monotonic_clock() < deadline) sleep_seconds(0.5);
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "QEMU outlived its slot by a minute";
}

}  // namespace
}  // namespace gk_test
