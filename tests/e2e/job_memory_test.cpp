// A job's memory does not grow with its files: a VBox.log several times
// larger than the address space guestkeeper is allowed is copied, searched
// for the VM's process id and relayed within that space.
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/job_harness.h"

namespace gk_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr unsigned long long kMiB = 1024 * 1024;

TEST(JobMemory, VmLogLargerThanTheAddressSpaceLimitIsNeverHeldWhole) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address space limit";
  const unsigned long long log_bytes = 96 * kMiB;
  JobHarness h;
  JobSetup setup;
  setup.job_xml = standard_job();
  // The guest's line comes after the whole filler, at the log's end.
  setup.scenario = "log after the filler\nrun 3 cpu=0\ncomplete zemlo_finished 0\n";
  setup.faults = "vmlog-fill bytes=" + std::to_string(log_bytes) + "\n";
  // Room for the programs themselves, far less than the log (let alone the
  // log twice over, as reading it into one string and copying it takes).
  setup.address_space_limit = 64 * kMiB;
  JobResult r = h.run(setup);
  expect_end(r,
             finished(0, {"Successfully started VM. (PID = '", "Guest Log: after the filler",
                          "VM Completion File Detected."}),
             vm_name_for("test_wu"));
  struct stat copy;
  ASSERT_EQ(0, stat(h.slot_file("VBox.log").c_str(), &copy));
  EXPECT_GE(static_cast<unsigned long long>(copy.st_size), log_bytes);
}

}  // namespace
}  // namespace gk_test
