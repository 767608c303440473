// The qcow2 copy of a job's disk and its snapshots, with the real qemu-img:
// the job's image is never written, a copy is made once, a failed copy
// leaves nothing behind and says why, and snapshots come back.
#include <gtest/gtest.h>

#include <string>

#include "qemu/disk_images.h"
#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

std::string boot_disk(char fill) {
  std::string disk(64 * 1024, fill);
  disk[510] = '\x55';
  disk[511] = '\xAA';
  return disk;
}

TEST(QemuDiskCopy, MadeOnceFromTheImageWhichStaysUntouched) {
  gk_test::TempDir dir("disk-copy");
  std::string image = dir.file("job.img"), copy = dir.file("disk.qcow2");
  gk_test::write_file(image, boot_disk('a'));
  std::string note;
  ASSERT_EQ(qemu::make_disk_copy(image, copy, note), 0) << note;
  EXPECT_EQ(qemu::disk_image_format(copy), "qcow2");
  EXPECT_FALSE(gk_test::path_exists(copy + ".part"));
  EXPECT_EQ(gk_test::read_file(image), boot_disk('a'));
  // A second call keeps the copy (and the snapshots in it).
  gk_test::write_file(image, boot_disk('b'));
  ASSERT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::CREATE, "s1", copy, note), 0) << note;
  ASSERT_EQ(qemu::make_disk_copy(image, copy, note), 0);
  EXPECT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::APPLY, "s1", copy, note), 0)
      << "the snapshot went with a copy made again";
  EXPECT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::DELETE, "s1", copy, note), 0);
  EXPECT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::APPLY, "s1", copy, note), ERR_EXEC);
  EXPECT_FALSE(note.empty());
}

TEST(QemuDiskCopy, AnImageThatCannotBeReadLeavesNoCopy) {
  gk_test::TempDir dir("disk-copy");
  std::string copy = dir.file("disk.qcow2"), note;
  EXPECT_EQ(qemu::make_disk_copy(dir.file("absent.img"), copy, note), ERR_EXEC);
  EXPECT_NE(note.find("qemu-img cannot copy '" + dir.file("absent.img") + "'"), std::string::npos) << note;
  EXPECT_FALSE(gk_test::path_exists(copy));
  EXPECT_FALSE(gk_test::path_exists(copy + ".part"));
}

}  // namespace

// A tool that hangs (a disk on a dead network share, say) must not hold the
// job: past its limit it is killed with everything it started, and the
// caller learns of the time-out rather than of a failure of the tool.
TEST(QemuTool, RunPastItsLimitIsKilledWithItsChildren) {
  gk_test::TempDir dir("tool-limit");
  const std::string pid_file = dir.file("child.pid");
  std::string messages;
  // The shell starts a child that would outlive it, records its pid, then
  // waits for it: both must be gone once run_tool returns.
  int r = qemu::run_tool({"sh", "-c", "sleep 60 & echo $! > '" + pid_file + "'; echo started; wait"},
                         messages, 0.5);
  EXPECT_EQ(r, ERR_TIMEOUT);
  EXPECT_EQ(messages, "started\n");
  const std::string child = gk_test::read_file(pid_file);
  ASSERT_FALSE(child.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(child));
  // The killed child may linger a moment as a zombie of init; it must not run.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = gk_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) sleep_seconds(0.01);
  }
  EXPECT_TRUE(gone) << "the tool's child " << pid << " still runs";
}

TEST(QemuTool, ResultFollowsTheExitStatusAndKeepsMessagesBounded) {
  std::string messages;
  EXPECT_EQ(qemu::run_tool({"sh", "-c", "echo fine"}, messages, 30), 0);
  EXPECT_EQ(messages, "fine\n");
  messages.clear();
  EXPECT_EQ(qemu::run_tool({"sh", "-c", "echo bad >&2; exit 3"}, messages, 30), ERR_EXEC);
  EXPECT_EQ(messages, "bad\n");
  messages.clear();
  EXPECT_EQ(qemu::run_tool({"sh", "-c", "head -c 200000 /dev/zero"}, messages, 30), 0);
  EXPECT_EQ(messages.size(), qemu::TOOL_MESSAGES_LIMIT);
  messages.clear();
  EXPECT_NE(qemu::run_tool({"no-such-tool-here"}, messages, 30), 0);
}
