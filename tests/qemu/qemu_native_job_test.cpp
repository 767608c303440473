// What only the QEMU controller does, on the sample job (and on a boot
// sector's guest where the sample's boot is not needed): guestkeeper runs
// qemu-system-x86_64 itself, with no VBoxManage anywhere on PATH. The
// scenarios both controllers share are in qemu_job_test.cpp. Slow (software
// emulation): label "qemu".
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
  h.start(setup);
  ASSERT_TRUE(wait_for_count(h.slot_file("shared/progress"), "\n", 0, 300))
      << read_file(h.slot_file("stderr.txt"));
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

// A slot whose path holds a comma: QEMU is given the path in the disk
// copy's, the floppy image's and the shared folder's option values, where a
// single comma would end the value and QEMU would refuse the rest as options
// of its own. A boot sector greets and powers the machine off: the job runs
// its guest and ends as any guest that powers off does.
TEST(QemuNativeJob, ASlotWhosePathHoldsACommaRunsItsGuest) {
  JobHarness h("slot,a,,b");
  JobSetup setup;
  setup.controller = VM_CONTROLLER::QEMU;
  setup.job_xml = standard_job("  <enable_floppyio/>\n");
  const char greeting[] = "hello from a slot with commas";
  write_boot_sector_disk(h.slot_file("vm_image.vdi"), greeting, true);
  JobResult r = h.run(setup);
  EXPECT_EQ("exited", r.outcome) << r.client_out;
  EXPECT_EQ(0, r.exit_status) << r.log;
  EXPECT_NE(std::string::npos, r.log.find(std::string("Guest Log: ") + greeting)) << r.log;
  EXPECT_NE(std::string::npos, r.log.find("Virtual machine exited.")) << r.log;
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "a QEMU process outlived the job";
  EXPECT_FALSE(path_exists(h.slot_file(test_vm()))) << "the VM folder outlived the job\n" << r.log;
}

}  // namespace
}  // namespace gk_test
