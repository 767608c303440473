/*
 * Checks the graphics status file, both as a round trip and as input that is missing, cut short or
 * foreign. The writer gets the times and the fraction as arguments, but takes the update time from
 * the fake clock and the flags from the shared runtime state, so a test sets those two first. The
 * reader returns everything through its reference arguments.
 */
#include "runtime/graphics_status.h"

#include <gtest/gtest.h>

#include <string>

#include "support/base.h"
#include "tests/runtime/runtime_test_helpers.h"

namespace {

using GraphicsStatusTest = RuntimeTest;

TEST_F(GraphicsStatusTest, WrittenFileReadsBack) {
  state().suspended = 1;
  state().abort_request = 1;
  state().network_suspended = 1;
  state().wss = 99;  // not part of the file
  // Six decimals survive the printed form unchanged, unlike the CPU time below, where 12.3456789
  // becomes 12.345679.
  env_.clock = 1700000123.456789;
  ASSERT_EQ(write_graphics_status(12.3456789, 600.5, 0.25), 0);
  double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
  RUNTIME_STATUS st;
  // Set to 7 so that the 0 expected below must come from the file.
  st.quit_request = 7;
  ASSERT_EQ(read_graphics_status(updated, cpu, elapsed, fraction, st), 0);
  EXPECT_DOUBLE_EQ(updated, 1700000123.456789);
  EXPECT_DOUBLE_EQ(cpu, 12.345679) << "six decimals of %f";
  EXPECT_DOUBLE_EQ(elapsed, 600.5);
  EXPECT_DOUBLE_EQ(fraction, 0.25);
  EXPECT_EQ(st.no_heartbeat, 0);
  EXPECT_EQ(st.suspended, 1);
  EXPECT_EQ(st.quit_request, 0);
  EXPECT_EQ(st.abort_request, 1);
  EXPECT_EQ(st.network_suspended, 1);
  EXPECT_EQ(st.wss, 0);
  std::string text = gk_test::read_file(slot_file("graphics_status.xml"));
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("<graphics_status>\n    <updated_time>1700000123.456789</updated_time>\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n    <zemlo_status>\n        <no_heartbeat>0</no_heartbeat>\n"), std::string::npos);
}

TEST_F(GraphicsStatusTest, MissingFileLeavesTheOutputsAlone) {
  double updated = 5, cpu = 5, elapsed = 5, fraction = 5;
  RUNTIME_STATUS st;
  st.suspended = 3;
  EXPECT_EQ(read_graphics_status(updated, cpu, elapsed, fraction, st), ERR_FOPEN);
  EXPECT_EQ(cpu, 5);
  EXPECT_EQ(st.suspended, 3);
}

TEST_F(GraphicsStatusTest, CutOrForeignFilesAreParseErrors) {
  double updated, cpu, elapsed, fraction;
  RUNTIME_STATUS st;
  // The text stops inside the nested status block, after one complete value at each level.
  gk_test::write_file(slot_file("graphics_status.xml"),
                      "<graphics_status>\n<cpu_time>4.5</cpu_time>\n<zemlo_status>\n"
                      "<suspended>1</suspended>\n");
  EXPECT_EQ(read_graphics_status(updated, cpu, elapsed, fraction, st), ERR_XML_PARSE);
  EXPECT_EQ(cpu, 4.5) << "values read before the cut stay set";
  EXPECT_EQ(st.suspended, 1);

  gk_test::write_file(slot_file("graphics_status.xml"), "<other>\n</other>\n");
  EXPECT_EQ(read_graphics_status(updated, cpu, elapsed, fraction, st), ERR_XML_PARSE);

  // An unknown element holding a child with a known name does not end the parse; the fraction
  // after it is still read.
  gk_test::write_file(slot_file("graphics_status.xml"),
                      "<graphics_status>\n<extra><cpu_time>1</cpu_time></extra>\n"
                      "<fraction_done>0.5</fraction_done></graphics_status>\n");
  EXPECT_EQ(read_graphics_status(updated, cpu, elapsed, fraction, st), 0);
  EXPECT_EQ(fraction, 0.5);
}

}  // namespace
