// Shared by the hostile-input suites (test suites whose name holds Hostile).
//
// Figures: the tests count the inputs they try and the refusals they see; at
// the end of the run one line per executable sums them up with the failed
// tests:
//   hostile inputs: 412 tried, 97 refusals seen, 0 failures (9 tests)
// and standin_logged(): an argument as the VBoxManage stand-in's command log
// writes it, to find a hostile value there as one argument; xml_text() to
// put one into a file.
// Main thread only. Header-only so each suite executable gets one summary.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace gk_test {

struct HostileTally {
  int tried = 0;
  int refused = 0;
};

inline HostileTally& hostile_tally() {
  static HostileTally tally;
  return tally;
}

inline void count_tried(int n = 1) { hostile_tally().tried += n; }
inline void count_refused(int n = 1) { hostile_tally().refused += n; }

class HostileSummary : public ::testing::Environment {
 public:
  void TearDown() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    int tests = 0, failures = 0;
    for (int i = 0; i < unit.total_test_suite_count(); i++) {
      const ::testing::TestSuite* suite = unit.GetTestSuite(i);
      if (!strstr(suite->name(), "Hostile")) continue;
      tests += suite->test_to_run_count();
      failures += suite->failed_test_count();
    }
    if (tests == 0) return;
    printf("hostile inputs: %d tried, %d refusals seen, %d failures (%d tests)\n", hostile_tally().tried,
           hostile_tally().refused, failures, tests);
  }
};

// Plain when non-empty and made of letters, digits and _ . / : = , @ % + -;
// else in double quotes, a backslash before \ " $ and backquote, a line feed
// as \n.
inline std::string standin_logged(const std::string& value) {
  static const char kPlain[] = "_./:=,@%+-";
  bool plain = !value.empty();
  for (char c : value) plain = plain && (isalnum(static_cast<unsigned char>(c)) || strchr(kPlain, c));
  if (plain) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (strchr("\\\"$`", c)) out += '\\';
    out += c;
  }
  return out + "\"";
}

// `value` as element text of an XML file: "&" and "<" as entities.
inline std::string xml_text(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `line` (one command as logged) holds `value` as one whole argument.
inline bool logged_as_one_argument(const std::string& line, const std::string& value) {
  const std::string arg = " " + standin_logged(value);
  for (size_t at = line.find(arg); at != std::string::npos; at = line.find(arg, at + 1)) {
    size_t end = at + arg.size();
    if (end == line.size() || line[end] == ' ' || line[end] == '\n') return true;
  }
  return false;
}

inline const bool hostile_summary_registered =
    (::testing::AddGlobalTestEnvironment(new HostileSummary), true);

}  // namespace gk_test
