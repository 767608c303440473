// Figures of the hostile-input suites (test suites named Hostile*): the
// tests count the inputs they try and the refusals they see; at the end of
// the run one line per executable sums them up with the failed tests:
//   hostile inputs: 412 tried, 97 refusals seen, 0 failures (9 tests)
// Main thread only. Header-only so each suite executable gets one summary.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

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
      if (strncmp(suite->name(), "Hostile", 7) != 0) continue;
      tests += suite->test_to_run_count();
      failures += suite->failed_test_count();
    }
    if (tests == 0) return;
    printf("hostile inputs: %d tried, %d refusals seen, %d failures (%d tests)\n", hostile_tally().tried,
           hostile_tally().refused, failures, tests);
  }
};

inline const bool hostile_summary_registered =
    (::testing::AddGlobalTestEnvironment(new HostileSummary), true);

}  // namespace gk_test
