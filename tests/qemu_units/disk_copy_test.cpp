// The qcow2 images a VM runs a job's disk on and their snapshots, with the
// real qemu-img: the job's image is never written, an overlay or a copy is
// made once, a failed one leaves nothing behind and says why, an overlay
// finds its image again after its folder moved and whatever the image's
// name, and snapshots come back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qemu/disk_images.h"
#include "qemu/qmp_client.h"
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

// What qemu-img says of an image: its "backing-filename" and
// "backing-filename-format" ("" for none).
struct OverlayInfo {
  std::string backing, backing_format;
};
OverlayInfo overlay_info(const std::string& image) {
  std::string messages;
  EXPECT_EQ(qemu::run_tool({"qemu-img", "info", "--output=json", image}, messages, 30), 0) << messages;
  qemu::JSON info = qemu::JSON::parse(messages, nullptr, false);
  return {qemu::string_member(info, "backing-filename"),
          qemu::string_member(info, "backing-filename-format")};
}

// qemu-img compare: the overlay reads as `image`, byte for byte.
bool reads_as(const std::string& overlay, const std::string& image, const std::string& format) {
  std::string messages;
  return qemu::run_tool({"qemu-img", "compare", "-f", "qcow2", "-F", format, overlay, image}, messages, 30) ==
         0;
}

// The guest's write: 64 KiB of `pattern` at the start of the disk.
int write_through(const std::string& overlay, char pattern) {
  std::string messages;
  return qemu::run_tool({"qemu-io", "-f", "qcow2", "-c",
                         "write -P " + std::to_string(static_cast<unsigned char>(pattern)) + " 0 64k",
                         overlay},
                        messages, 30);
}

// The overlay's backing file name, for the image's place beside it, and
// whether QEMU finds the image through it once the folder holding both has
// moved. Names with a colon would be read as a protocol without the "./".
TEST(QemuDiskOverlay, FindsItsImageByARelativeNameThatSurvivesAMove) {
  struct Case {
    std::string image, overlay, backing;
  };
  const std::vector<Case> cases = {
      {"slot/vm_image.vdi", "slot/vm/disk.qcow2", "../vm_image.vdi"},
      {"slot/nbd:localhost:10809", "slot/vm/disk.qcow2", "../nbd:localhost:10809"},
      {"slot/json:{\"driver\":\"null-co\"}", "slot/disk.qcow2", "./json:{\"driver\":\"null-co\"}"},
      {"slot/images/a,b.img", "slot/vm/QEMU/disk.qcow2", "../../images/a,b.img"},
  };
  for (const Case& c : cases) {
    gk_test::TempDir dir("disk-overlay");
    const std::string image = dir.file(c.image), overlay = dir.file(c.overlay);
    ASSERT_EQ(system(("mkdir -p '" + image.substr(0, image.rfind('/')) + "' '" +
                      overlay.substr(0, overlay.rfind('/')) + "'")
                         .c_str()),
              0);
    gk_test::write_file(image, boot_disk('a'));
    std::string note;
    ASSERT_EQ(qemu::make_disk_overlay(image, "raw", overlay, note), 0) << c.image << ": " << note;
    EXPECT_FALSE(gk_test::path_exists(overlay + ".part"));
    const OverlayInfo info = overlay_info(overlay);
    EXPECT_EQ(info.backing, c.backing) << c.image;
    EXPECT_EQ(info.backing_format, "raw") << c.image;
    // The slot moves (a client's data folder renamed): the pair still holds.
    ASSERT_EQ(rename(dir.file("slot").c_str(), dir.file("moved").c_str()), 0);
    const std::string moved_image = dir.file("moved" + c.image.substr(4));
    EXPECT_TRUE(reads_as(dir.file("moved" + c.overlay.substr(4)), moved_image, "raw")) << c.image;
    EXPECT_EQ(gk_test::read_file(moved_image), boot_disk('a')) << c.image;
  }
}

// The guest's writes and the snapshots stay in the overlay; the image keeps
// every byte, and a second call keeps the overlay with what it holds.
TEST(QemuDiskOverlay, TakesTheWritesAndSnapshotsAndLeavesTheImageAlone) {
  gk_test::TempDir dir("disk-overlay");
  ASSERT_EQ(mkdir(dir.file("vm").c_str(), 0755), 0);
  const std::string image = dir.file("job.img"), overlay = dir.file("vm/disk.qcow2");
  gk_test::write_file(image, boot_disk('a'));
  std::string note;
  ASSERT_EQ(qemu::make_disk_overlay(image, "raw", overlay, note), 0) << note;
  ASSERT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::CREATE, "s1", overlay, note), 0) << note;
  ASSERT_EQ(write_through(overlay, 'z'), 0);
  EXPECT_FALSE(reads_as(overlay, image, "raw")) << "the write did not reach the overlay";
  EXPECT_EQ(gk_test::read_file(image), boot_disk('a'));
  ASSERT_EQ(qemu::make_disk_overlay(image, "raw", overlay, note), 0);
  ASSERT_EQ(qemu::offline_disk_snapshot(qemu::SNAPSHOT_ACTION::APPLY, "s1", overlay, note), 0)
      << "the snapshot went with an overlay made again";
  EXPECT_TRUE(reads_as(overlay, image, "raw"));
  EXPECT_EQ(gk_test::read_file(image), boot_disk('a'));
}

// Per format, with and without a memory save to be had: an overlay over the
// image with its format recorded, except for a VDI whose guest's memory can
// be saved (QEMU's VDI driver blocks that), which gets a whole copy.
TEST(QemuDiskOverlay, AVdiIsCopiedOnlyWhereThatBuysAMemorySave) {
  gk_test::TempDir dir("disk-overlay");
  const std::string raw = dir.file("job.img");
  gk_test::write_file(raw, boot_disk('a'));
  std::string messages;
  for (const char* format : {"vdi", "qcow2"}) {
    ASSERT_EQ(qemu::run_tool({"qemu-img", "convert", "-f", "raw", "-O", format, raw,
                              dir.file("job." + std::string(format))},
                             messages, 30),
              0)
        << messages;
  }
  struct Case {
    std::string format;
    bool memory_save_possible;
    std::string backing_format;  // "" for a copy
  };
  const std::vector<Case> cases = {
      {"raw", true, "raw"},      {"raw", false, "raw"}, {"qcow2", true, "qcow2"},
      {"qcow2", false, "qcow2"}, {"vdi", true, ""},     {"vdi", false, "vdi"},
  };
  for (const Case& c : cases) {
    const std::string image = c.format == "raw" ? raw : dir.file("job." + c.format);
    const std::string disk = dir.file(c.format + (c.memory_save_possible ? "-memory" : "-disk") + ".qcow2");
    std::string note;
    ASSERT_EQ(qemu::make_vm_disk(image, disk, c.memory_save_possible, note), 0) << note;
    const OverlayInfo info = overlay_info(disk);
    EXPECT_EQ(info.backing_format, c.backing_format) << c.format << " " << c.memory_save_possible;
    EXPECT_EQ(info.backing.empty(), c.backing_format.empty()) << c.format << " " << c.memory_save_possible;
    EXPECT_TRUE(reads_as(disk, image, c.format)) << c.format;
  }
}

TEST(QemuDiskOverlay, AnImageThatCannotBeReadLeavesNoOverlay) {
  gk_test::TempDir dir("disk-overlay");
  std::string overlay = dir.file("disk.qcow2"), note;
  EXPECT_EQ(qemu::make_disk_overlay(dir.file("absent.img"), "raw", overlay, note), ERR_EXEC);
  EXPECT_NE(note.find("'" + dir.file("absent.img") + "'"), std::string::npos) << note;
  EXPECT_FALSE(gk_test::path_exists(overlay));
  EXPECT_FALSE(gk_test::path_exists(overlay + ".part"));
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
