// What QEMU's units read from the host: the processor's virtualisation
// flags, a disk image's format by its header, and the guest's serial
// console as lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qemu/accelerator.h"
#include "qemu/disk_images.h"
#include "qemu/serial_relay.h"
#include "tests/common/test_util.h"

namespace {

TEST(QemuAccelerator, VirtualisationFlagsAreWholeWords) {
  // Only words on the line whose key is flags count. The last three filled cases each put vmx
  // somewhere misleading: under bugs, inside the longer word vmx_ept, and in another key.
  struct {
    const char* cpuinfo;
    bool virtualisation;
  } cases[] = {
      {"processor\t: 0\nflags\t\t: fpu vme vmx sse2\nbugs\t: none\n", true},
      {"processor\t: 0\nflags\t\t: fpu svm\n", true},
      {"processor\t: 0\nflags\t\t: fpu sse2\nbugs\t: vmx\n", false},
      {"processor\t: 0\nflags\t\t: fpu vmx_ept sse2\n", false},
      {"processor\t: 0\nvmx flags\t: ept\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qemu::cpu_has_virtualisation(c.cpuinfo), c.virtualisation) << c.cpuinfo;
  }
}

TEST(QemuDiskImages, TheFormatComesFromTheHeaderNotTheName) {
  gk_test::TempDir dir("qemu-img");
  // The signature sits at offset 0x40, so the buffer has to reach beyond it; the replacement swaps
  // four bytes for four and leaves the length at 0x200.
  std::string vdi(0x200, '\0');
  vdi.replace(0x40, 4, "\x7f\x10\xda\xbe");
  std::string boot(512, '\0');
  // These two closing bytes of the first sector are what makes an image raw. The same 512 bytes
  // without them (f.img) give no format, and data after the sector (d.img) changes nothing.
  boot[510] = '\x55';
  boot[511] = '\xAA';
  struct {
    const char* name;
    std::string bytes;
    const char* format;
  } cases[] = {
      {"a.vdi", std::string("QFI\xfb", 4) + std::string(100, '\0'), "qcow2"},
      {"b.qcow2", vdi, "vdi"},
      {"c.img", boot, "raw"},
      {"d.img", boot + std::string(4096, '\0'), "raw"},
      {"e.vdi", "#guest-scenario\nrun 1\n", ""},
      {"f.img", std::string(512, '\0'), ""},
  };
  for (const auto& c : cases) {
    gk_test::write_file(dir.file(c.name), c.bytes);
    EXPECT_EQ(qemu::disk_image_format(dir.file(c.name)), c.format) << c.name;
  }
  // A missing file gives the same empty answer as unknown contents, so callers cannot tell the two
  // apart.
  EXPECT_EQ(qemu::disk_image_format(dir.file("absent.vdi")), "");
}

struct LINES {
  std::vector<std::string> got;
  // The sink holds a pointer to this object, which must outlive every call of it. Lines add up in
  // got over several passes.
  qemu::SERIAL_RELAY::LINE_SINK sink() {
    return [this](const std::string& line) { got.push_back(line); };
  }
};

TEST(QemuSerialRelay, WholeLinesAsTheyComeTheLastOneAtTheEnd) {
  gk_test::TempDir dir("serial");
  std::string path = dir.file("serial.txt");
  qemu::SERIAL_RELAY relay(path);
  LINES lines;
  relay.relay(lines.sink());  // no file yet: nothing, and no failure
  gk_test::write_file(path, "boot\r\nstep 1/3\n\nst");
  // The carriage return is stripped, the empty line is dropped, and "st" is held back because no
  // newline has ended it yet.
  relay.relay(lines.sink());
  EXPECT_EQ(lines.got, (std::vector<std::string>{"boot", "step 1/3"}));
  gk_test::write_file(path, "boot\r\nstep 1/3\n\nstep 2/3\nlast words");
  // The rest of the held line has arrived, so it comes out whole as "step 2/3" and the earlier
  // lines are not repeated. "last words" has no newline and needs finish().
  relay.relay(lines.sink());
  relay.finish(lines.sink());
  EXPECT_EQ(lines.got, (std::vector<std::string>{"boot", "step 1/3", "step 2/3", "last words"}));
}

// A guest that floods its console: each call passes on its bound's worth of
// lines, first come first, and counts the rest; the file, appended to as
// QEMU does, is cut once past its limit, and what comes after is relayed.
TEST(QemuSerialRelay, AFloodIsRelayedUpToItsBoundAndTheFileIsCut) {
  gk_test::TempDir dir("serial");
  const std::string path = dir.file("serial.txt");
  const std::string line(99, 'f');  // 100 bytes with its line feed
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += line + "\n";
  gk_test::write_file(path, flood);
  qemu::SERIAL_RELAY relay(path);
  LINES lines;
  const size_t dropped = relay.relay(lines.sink());
  EXPECT_EQ(lines.got.size(), qemu::SERIAL_RELAY_BYTES_PER_CALL / line.size());
  EXPECT_EQ(dropped, 1000 - lines.got.size());

  FILE* qemu_writes = fopen(path.c_str(), "a");
  ASSERT_NE(qemu_writes, nullptr);
  fputs("late\n", qemu_writes);
  for (size_t written = 0; written <= qemu::SERIAL_FILE_LIMIT; written += flood.size())
    fputs(flood.c_str(), qemu_writes);
  fflush(qemu_writes);
  lines.got.clear();
  EXPECT_GT(relay.relay(lines.sink()), 0u);
  ASSERT_FALSE(lines.got.empty());
  EXPECT_EQ(lines.got.front(), "late");
  EXPECT_EQ(gk_test::read_file(path), "") << "the console file was not cut";
  fputs("after the cut\n", qemu_writes);
  fclose(qemu_writes);
  lines.got.clear();
  EXPECT_EQ(relay.relay(lines.sink()), 0u);
  EXPECT_EQ(lines.got, std::vector<std::string>{"after the cut"});
}

// A run killed after relaying some lines: the next run's relay, made over
// the same mark file, passes on what the first had not (the unfinished line
// included, once it ends) and nothing it had. A mark past the file's end is
// from before a cut: the relay starts over.
TEST(QemuSerialRelay, ANewRelayGoesOnFromTheMarkTheLastOneKept) {
  gk_test::TempDir dir("serial");
  const std::string path = dir.file("serial.txt"), mark = dir.file("serial.relayed");
  gk_test::write_file(path, "boot\nstep 1\nste");
  LINES first;
  {
    qemu::SERIAL_RELAY killed(path, mark);
    killed.relay(first.sink());
  }
  EXPECT_EQ(first.got, (std::vector<std::string>{"boot", "step 1"}));
  gk_test::write_file(path, "boot\nstep 1\nstep 2\nstep 3\n");
  qemu::SERIAL_RELAY next(path, mark);
  LINES second;
  next.relay(second.sink());
  EXPECT_EQ(second.got, (std::vector<std::string>{"step 2", "step 3"}));

  gk_test::write_file(path, "new\n");
  qemu::SERIAL_RELAY after_cut(path, mark);
  LINES third;
  after_cut.relay(third.sink());
  EXPECT_EQ(third.got, std::vector<std::string>{"new"});
}

TEST(QemuSerialRelay, AnEndlessLineIsCutAndALinkIsNotFollowed) {
  gk_test::TempDir dir("serial");
  gk_test::write_file(dir.file("long.txt"), std::string(10000, 'x') + "\nnext\n");
  qemu::SERIAL_RELAY relay(dir.file("long.txt"));
  LINES lines;
  relay.relay(lines.sink());
  // The 5904 characters beyond the first 4096 are discarded, not passed on as further lines, so
  // just two lines arrive.
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], std::string(4096, 'x'));
  EXPECT_EQ(lines.got[1], "next");

  gk_test::write_file(dir.file("secret.txt"), "not the guest's\n");
  // The link has to exist for the check to mean anything, as a missing file would yield no lines
  // either.
  ASSERT_EQ(symlink(dir.file("secret.txt").c_str(), dir.file("link.txt").c_str()), 0);
  qemu::SERIAL_RELAY linked(dir.file("link.txt"));
  LINES none;
  linked.finish(none.sink());
  EXPECT_TRUE(none.got.empty());
}

}  // namespace
