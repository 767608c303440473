// The wrapper log's line shape and its return value.
#include "driver/wrapper_log.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/vm/vm_test_helpers.h"

namespace {

// Built at run time because the stamp carries the pid of the running test process; the doubled
// backslashes make the parentheses literal in the regular expression.
std::string prefix_pattern() {
  return "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\): ";
}

TEST(WrapperLog, OneStampedLineAndTheMessageLengthReturned) {
  vm_test::StderrCapture capture;
  int n = wrapper_log("Virtual machine %s. (%d)", "exited", 7);
  std::string text = capture.text();
  // The count covers the formatted message alone, neither the stamp before it nor the newline
  // written after it.
  EXPECT_EQ(n, static_cast<int>(strlen("Virtual machine exited. (7)")));
  EXPECT_THAT(text, ::testing::MatchesRegex("^" + prefix_pattern() + "Virtual machine exited. \\(7\\)\n$"));
}

TEST(WrapperLog, NullAndEmptyFormats) {
  const char* none = nullptr;
  const char* empty = "";
  vm_test::StderrCapture capture;
  // Formats that are not literals are the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  EXPECT_EQ(wrapper_log(none), 0);
  // Both calls return 0, yet the pair must leave exactly one stamped line, so the return value
  // does not tell whether a line was written.
  EXPECT_EQ(wrapper_log(empty), 0);
#pragma GCC diagnostic pop
  EXPECT_THAT(capture.text(), ::testing::MatchesRegex("^" + prefix_pattern() + "\n$"));
}

TEST(WrapperLog, NotesKeepThePrefixAloneOnItsLine) {
  vm_test::StderrCapture capture;
  int n = wrapper_log("\n%s", "    first\n    second\n");
  EXPECT_EQ(n, static_cast<int>(strlen("\n    first\n    second\n")));
  // The message's own last newline and the one the log adds give the two at the end.
  EXPECT_THAT(capture.text(),
              ::testing::MatchesRegex("^" + prefix_pattern() + "\n    first\n    second\n\n$"));
}

TEST(WrapperLog, PercentSignsInArgumentsAreNotInterpreted) {
  vm_test::StderrCapture capture;
  // Formatting the text a second time would make "%s" and "%n" read arguments that do not exist.
  wrapper_log("%s", "Guest Log: 100%s done %n");
  EXPECT_THAT(capture.text(), ::testing::EndsWith("): Guest Log: 100%s done %n\n"));
}

}  // namespace
