// The accelerator probe's own guest under QEMU's software emulation: the
// probe's command line and boot sector work wherever the slot is, so that
// a host with KVM is not taken for one without it because of its path.
#include <gtest/gtest.h>

#include <string>

#include "qemu/accelerator.h"
#include "qemu/command_line.h"
#include "support/file_helpers.h"
#include "tests/common/test_util.h"

namespace {

TEST(QemuAcceleratorProbe, ItsGuestRunsInAFolderWhosePathHoldsAComma) {
  const std::string qemu = qemu::qemu_program();
  ASSERT_FALSE(qemu.empty()) << "qemu-system-x86_64 is not installed";
  gk_test::TempDir dir("gk-probe,a,,b");
  const std::string scratch = dir.path() + "/probe,1";
  EXPECT_TRUE(qemu::probe_guest_runs(qemu, "tcg", scratch));
  EXPECT_FALSE(is_directory(scratch.c_str())) << "the probe's folder is left";
}

}  // namespace
