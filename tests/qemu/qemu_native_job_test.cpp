// What only the QEMU controller does, on the sample job (and on a boot
// sector's guest where the sample's boot is not needed): guestkeeper runs
// qemu-system-x86_64 itself, with no VBoxManage anywhere on PATH. The
// scenarios both controllers share are in qemu_job_test.cpp. Slow (software
// emulation): label "qemu".
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qemu/qmp_client.h"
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

// A slot whose path holds a comma: QEMU is given the path in the VM disk's,
// the floppy image's and the shared folder's option values, where a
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

// The snapshots in a VM disk: name and the size of the guest's memory saved
// with it (0 for a disk-only one).
std::vector<std::pair<std::string, long long>> disk_snapshots(const std::string& disk) {
  RunResult info = run_program({"qemu-img", "info", "--output=json", "-U", disk});
  EXPECT_EQ(0, info.exit_status) << info.err;
  std::vector<std::pair<std::string, long long>> list;
  qemu::JSON parsed = qemu::JSON::parse(info.out, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("snapshots")) return list;
  for (const qemu::JSON& s : parsed["snapshots"]) {
    list.emplace_back(qemu::string_member(s, "name"), s.value("vm-state-size", 0LL));
  }
  return list;
}

// A quit of a job whose guest's memory can be saved (no shared folder) saves
// it once: the quit's checkpoint is the saved state, not a second save after
// it. The restart starts QEMU from that state. The image raw (the VM's disk
// an overlay over it) or a VDI (whose driver would block the save from an
// overlay: the VM's disk is its copy).
class QemuQuitSave : public ::testing::TestWithParam<std::string> {};

TEST_P(QemuQuitSave, SavesTheGuestsMemoryOnceAndTheRestartLoadsIt) {
  const std::string kGreeting = "greeting from the boot sector";
  TempDir disk("gk-boot");
  write_boot_sector_disk(disk.file("boot.raw"), kGreeting);
  const std::string image = disk.file("boot." + GetParam());
  if (GetParam() != "raw") {
    RunResult made =
        run_program({"qemu-img", "convert", "-f", "raw", "-O", GetParam(), disk.file("boot.raw"), image});
    ASSERT_EQ(0, made.exit_status) << made.err;
  }
  JobSetup setup;
  setup.controller = VM_CONTROLLER::QEMU;
  setup.job_xml = job_xml(
      "<os_name>Linux26</os_name>\n<memory_size_mb>32</memory_size_mb>\n<enable_vm_savestate_usage/>\n");
  setup.slot_files = {{"vm_image.vdi", read_file(image)}};
  setup.timeout = 300;
  JobHarness h;
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Guest Log: " + kGreeting, 120)) << read_file(h.slot_file("stderr.txt"));
  h.type("quit");
  JobResult quit = h.finish();
  expect_end(quit, temporary(temporary_text(86400)), test_vm());
  const std::string folder = h.qemu_vm_folder(test_vm());
  const auto snapshots = disk_snapshots(folder + "/disk.qcow2");
  ASSERT_EQ(1u, snapshots.size()) << quit.log;
  EXPECT_GT(snapshots[0].second, 0) << "the snapshot holds no memory";
  std::string saved = read_file(folder + "/saved.txt");
  EXPECT_EQ(snapshots[0].first + "\n", saved);
  EXPECT_NE(std::string::npos, quit.log.find("Saved state: the guest's memory and disks are in snapshot '" +
                                             snapshots[0].first + "'."))
      << quit.log;

  h.start(restart_of(setup), true);
  ASSERT_TRUE(h.wait_for_log("Successfully started VM.", 120, 2)) << read_file(h.slot_file("stderr.txt"));
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  const std::string restarted = r.log.substr(quit.log.size());
  EXPECT_NE(std::string::npos,
            restarted.find("Starting from snapshot '" + snapshots[0].first + "', with the guest's memory."))
      << restarted;
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty());
}

INSTANTIATE_TEST_SUITE_P(ImageFormats, QemuQuitSave, ::testing::Values("raw", "vdi"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace gk_test
