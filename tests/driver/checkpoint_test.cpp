/*
 * Writes the driver's checkpoint, port and decided-end files through the code under test and reads
 * them back, comparing exact text, parsed values and error codes. The tests use bare file names,
 * so they depend on the fixture making a scratch folder the working directory first. Damaged input
 * is planted straight into those files, and the readers are then checked both for their result and
 * for what they left in the caller's object.
 */
#include "driver/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace gk_test {
namespace {

class CheckpointTest : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it. GoogleTest makes a new fixture object per
  // test, so no file carries over from one test to the next.
  ScopedSlot slot{"gk-ckpt"};
};

TEST_F(CheckpointTest, UpdateWritesTheExactFiles) {
  VBOX_CHECKPOINT c;
  EXPECT_EQ(0, c.update(1234.5, 987.25));
  EXPECT_EQ(
      "<vbox_checkpoint>\n"
      "    <elapsed_time>1234.500000</elapsed_time>\n"
      "    <cpu_time>987.250000</cpu_time>\n"
      "    <webapi_port>0</webapi_port>\n"
      "    <remote_desktop_port>0</remote_desktop_port>\n"
      "</vbox_checkpoint>\n",
      read_file("vbox_checkpoint.xml"));
  // Ports left at 0 still produce both port files.
  EXPECT_EQ("<webapi>\n  <host_port>0</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));
  EXPECT_EQ("<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n",
            read_file("vbox_remote_desktop.xml"));
  EXPECT_FALSE(path_exists("vbox_checkpoint.xml.new"));
}

TEST_F(CheckpointTest, RoundTrip) {
  VBOX_CHECKPOINT c;
  c.webapi_port = 8080;
  c.remote_desktop_port = 5901;
  (void)c.update(10.5, 3.25);
  // A second object, so the values compared below can only have come from the file.
  VBOX_CHECKPOINT back;
  EXPECT_EQ(0, back.parse());
  EXPECT_DOUBLE_EQ(10.5, back.elapsed_time);
  EXPECT_DOUBLE_EQ(3.25, back.cpu_time);
  EXPECT_EQ(8080, back.webapi_port);
  EXPECT_EQ(5901, back.remote_desktop_port);
}

struct ParseCase {
  const char* name;
  // An empty string differs from null: the file then exists without a root element, and parse()
  // gives -112 instead of -108.
  const char* text;  // null: no file
  int result;
  double elapsed;
  double cpu;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, because CheckpointTest already brings in the
// ::testing::Test base and a second one would be ambiguous.
class CheckpointParseTest : public CheckpointTest, public ::testing::WithParamInterface<ParseCase> {};

// Fields are filled as their elements are read. In cut_short the elapsed time 7 stays although
// parse() returns -112, while the unclosed cpu_time leaves 0. In garbage_value "abc" reads as 0,
// and parse() still succeeds and goes on to the CPU time 2.
TEST_P(CheckpointParseTest, KeepsWhatWasReadBeforeAFailure) {
  const ParseCase& c = GetParam();
  if (c.text) write_file("vbox_checkpoint.xml", c.text);
  VBOX_CHECKPOINT cp;
  EXPECT_EQ(c.result, cp.parse());
  EXPECT_DOUBLE_EQ(c.elapsed, cp.elapsed_time);
  EXPECT_DOUBLE_EQ(c.cpu, cp.cpu_time);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckpointParseTest,
    ::testing::Values(
        ParseCase{"missing", nullptr, -108, 0, 0},
        ParseCase{"only_elapsed",
                  "<vbox_checkpoint>\n<elapsed_time>42.5</elapsed_time>\n</vbox_checkpoint>\n", 0, 42.5, 0},
        ParseCase{"cut_short", "<vbox_checkpoint>\n<elapsed_time>7</elapsed_time>\n<cpu_time>3</cpu", -112, 7,
                  0},
        ParseCase{"other_root", "<vbox_job><elapsed_time>7</elapsed_time></vbox_job>", -112, 0, 0},
        ParseCase{"empty", "", -112, 0, 0},
        ParseCase{"garbage_value",
                  "<vbox_checkpoint><elapsed_time>abc</elapsed_time><cpu_time>2</cpu_time></vbox_checkpoint>",
                  0, 0, 2}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// An update leaves an existing port file alone: 1111 survives the update made with 2222, which is
// written only once the file has been unlinked.
TEST_F(CheckpointTest, PortFilesKeepTheFirstPortsUntilDeleted) {
  VBOX_CHECKPOINT c;
  c.webapi_port = 1111;
  (void)c.update(1, 1);
  c.webapi_port = 2222;
  (void)c.update(2, 2);
  EXPECT_NE(std::string::npos, read_file("vbox_webapi.xml").find("1111"));
  unlink("vbox_webapi.xml");
  (void)c.update(3, 3);
  EXPECT_NE(std::string::npos, read_file("vbox_webapi.xml").find("2222"));
}

// The checkpoint is replaced by rename, so a reader never sees a torn file:
// a crash while writing leaves the previous checkpoint readable.
TEST_F(CheckpointTest, LeftoverTemporaryFileDoesNotReplaceTheCheckpoint) {
  VBOX_CHECKPOINT c;
  (void)c.update(100, 50);
  // Stands for a write cut off before the rename. The next parse() must still give 100, and the
  // next update must get past this leftover and give 200.
  write_file("vbox_checkpoint.xml.new", "<vbox_checkpoint>\n<elapsed_time>999");
  VBOX_CHECKPOINT back;
  EXPECT_EQ(0, back.parse());
  EXPECT_DOUBLE_EQ(100, back.elapsed_time);
  (void)c.update(200, 60);
  EXPECT_EQ(0, back.parse());
  EXPECT_DOUBLE_EQ(200, back.elapsed_time);
}

// The record of a decided end comes back as it was written, a guest's
// message with markup, line feeds and high bytes included; what is not a
// whole record is refused and changes nothing.
TEST_F(CheckpointTest, DecidedEndRoundTripAndDamagedRecords) {
  const DECIDED_END cases[] = {{194, false, ""},
                               {-2135228415, false, ""},
                               {1, true, "Bad <input> & \"more\"\nline two\n\xc3\xa9"}};
  for (const DECIDED_END& c : cases) {
    ASSERT_EQ(0, record_decided_end(c));
    EXPECT_FALSE(path_exists("vbox_decided_end.xml.new"));
    DECIDED_END back;
    ASSERT_EQ(0, read_decided_end(back)) << read_file("vbox_decided_end.xml");
    EXPECT_EQ(c.status, back.status);
    EXPECT_EQ(c.is_notice, back.is_notice);
    EXPECT_EQ(c.message, back.message);
  }
  // Each record replaced the one before, so this is the last case, the one with the message.
  const std::string whole = read_file("vbox_decided_end.xml");
  struct Damaged {
    const char* name;
    std::string text;
  } damaged[] = {
      {"cut before its end tag", whole.substr(0, whole.find("</vbox_decided_end>"))},
      {"no status", "<vbox_decided_end>\n    <is_notice>0</is_notice>\n</vbox_decided_end>\n"},
      {"another root", "<vbox_checkpoint>\n    <status>0</status>\n</vbox_checkpoint>\n"},
      {"empty", ""},
  };
  for (const Damaged& d : damaged) {
    write_file("vbox_decided_end.xml", d.text);
    // Filled with values none of the damaged texts hold, so a partial write by the reader would
    // show.
    DECIDED_END kept{7, true, "kept"};
    EXPECT_EQ(ERR_XML_PARSE, read_decided_end(kept)) << d.name;
    EXPECT_EQ(7, kept.status) << d.name;
    EXPECT_EQ("kept", kept.message) << d.name;
  }
  ASSERT_EQ(0, unlink("vbox_decided_end.xml"));
  DECIDED_END none;
  EXPECT_EQ(ERR_FOPEN, read_decided_end(none));
}

// Whatever stands under the record's name, start-up goes on at once: a
// fifo is not waited on, a link is not followed, a huge file is not read.
TEST_F(CheckpointTest, ADecidedEndRecordThatIsNoSmallRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(0, record_decided_end({194, false, "kept elsewhere"}));
  // Frees the record's name for the cases below and leaves a valid record as the link's target. A
  // reader that followed the link would succeed with status 194.
  ASSERT_EQ(0, rename("vbox_decided_end.xml", "elsewhere.xml"));
  // Well formed apart from its 4,194,304-byte message, so size is the only ground for refusing it.
  const std::string huge = "<vbox_decided_end>\n    <status>3</status>\n    <message>" +
                           std::string(4 << 20, 'x') + "</message>\n</vbox_decided_end>\n";
  const struct {
    const char* name;
    std::function<void()> plant;
    int result;
  } cases[] = {
      {"fifo", [] { ASSERT_EQ(0, mkfifo("vbox_decided_end.xml", 0600)); }, ERR_FOPEN},
      {"link", [] { ASSERT_EQ(0, symlink("elsewhere.xml", "vbox_decided_end.xml")); }, ERR_FOPEN},
      {"huge", [&huge] { write_file("vbox_decided_end.xml", huge); }, ERR_FILE_TOO_BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    DECIDED_END kept{7, true, "kept"};
    EXPECT_EQ(c.result, read_decided_end(kept));
    EXPECT_EQ(7, kept.status);
    // Removes the name itself, not a link's target. mkfifo and symlink fail on an existing name,
    // so each case must clear it for the next.
    ASSERT_EQ(0, unlink("vbox_decided_end.xml"));
  }
}

}  // namespace
}  // namespace gk_test
