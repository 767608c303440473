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
