// What only the QEMU controller does, on the sample job: guestkeeper runs
// qemu-system-x86_64 itself, with no VBoxManage anywhere on PATH. The
// scenarios both controllers share are in qemu_job_test.cpp. Slow (software
// emulation): label "qemu".
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// A raw disk whose boot sector only loops: QEMU runs it for as long as asked.
std::string looping_disk() {
  std::string disk(1 << 20, '\0');
  disk[0] = '\xeb';  // jmp $
  disk[1] = '\xfe';
  disk[510] = '\x55';
  disk[511] = '\xaa';
  return disk;
}

// QEMU stops answering its monitor mid-job (here: stopped by a signal): the
// job ends as a VM VirtualBox cannot tell the state of, and its log names
// the hypervisor it runs under.
TEST(QemuNativeJob, AMonitorThatNoLongerAnswersEndsTheJobForALaterRetry) {
  JobHarness h;
  JobSetup setup;
  setup.controller = VM_CONTROLLER::QEMU;
  setup.job_xml = standard_job();
  setup.slot_files = {{"vm_image.vdi", looping_disk()}};
  setup.timeout = 300;
  h.start(setup);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 120)) << read_file(h.slot_file("stderr.txt"));
  std::vector<long> qemu = qemu_processes_under(h.slot());
  ASSERT_EQ(1u, qemu.size());
  kill(static_cast<pid_t>(qemu[0]), SIGSTOP);
  JobResult r = h.finish();
  EXPECT_EQ("zemlo_temporary_exit", r.end_file) << r.log;
  EXPECT_NE(std::string::npos,
            r.log.find(
                "ERROR: Guestkeeper lost communication with QEMU, rescheduling task for a later time."))
      << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("with VirtualBox")) << r.log;
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "QEMU outlived the job";
}

struct MediaCase {
  std::string name;
  std::string job_extra;
  bool on_sata;  // the drives are on an AHCI controller
  std::vector<std::string> removed, kept;  // slot files after the end
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class QemuJobMedia : public ::testing::TestWithParam<MediaCase> {};

// The job's media under the QEMU controller, as under VirtualBox: an ISO
// job with the default controller has its ISO and cache disk on SATA (a
// guest built for the VirtualBox VM knows AHCI alone), and the end removes
// from the slot only the media the VM used, never a job file it left
// unattached.
TEST_P(QemuJobMedia, DrivesAndTheirRemovalFollowTheJob) {
  const MediaCase& c = GetParam();
  JobHarness h;
  JobSetup setup;
  setup.controller = VM_CONTROLLER::QEMU;
  setup.job_xml = standard_job(c.job_extra);
  setup.slot_files = {{"vm_image.vdi", looping_disk()},
                      {"vm_cache.vdi", looping_disk()},
                      {"vm_isocontext.iso", std::string(1 << 16, '\0')}};
  h.start(setup, true);
  ASSERT_TRUE(h.wait_for_log("Preference change detected", 120)) << read_file(h.slot_file("stderr.txt"));
  std::vector<long> qemu = qemu_processes_under(h.slot());
  ASSERT_EQ(1u, qemu.size());
  std::string command_line = read_file("/proc/" + std::to_string(qemu[0]) + "/cmdline");
  for (char& ch : command_line) ch = ch == '\0' ? ' ' : ch;
  h.type("abort");
  JobResult r = h.finish();
  EXPECT_EQ(194, r.exit_status) << r.log;
  // QEMU keeps no service or trace log: no empty heading stands for one.
  EXPECT_EQ(std::string::npos, r.log.find("Log:\n\n\n")) << r.log;
  EXPECT_EQ(std::string::npos, r.log.find("    VM Trace Log:")) << r.log;
  EXPECT_EQ(c.on_sata, command_line.find("ahci") != std::string::npos) << command_line;
  EXPECT_EQ(c.on_sata, r.log.find("Updating drive controller type and model for desired configuration.") !=
                           std::string::npos);
  for (const std::string& name : c.removed) EXPECT_FALSE(path_exists(h.slot_file(name))) << name;
  for (const std::string& name : c.kept)
    EXPECT_TRUE(path_exists(h.slot_file(name))) << name << " was removed";
}

INSTANTIATE_TEST_SUITE_P(Jobs, QemuJobMedia,
                         ::testing::Values(MediaCase{"Iso",
                                                     "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
                                                     true,
                                                     {"vm_isocontext.iso", "vm_cache.vdi"},
                                                     {"vm_image.vdi"}},
                                           MediaCase{"DiskWithCacheUnused",
                                                     "<enable_cache_disk/>\n",
                                                     false,
                                                     {"vm_image.vdi"},
                                                     {"vm_cache.vdi", "vm_isocontext.iso"}}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) { return info.param.name; });

}  // namespace
}  // namespace gk_test
