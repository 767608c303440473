// The installed version, read once from its text, and the questions asked
// of it: tables of version texts and the answers they must give.
#include <gtest/gtest.h>

#include "vm/vbox_version.h"

namespace {

// The comparison is strict: 4.3.12 is not newer than 4.3.12, and the r93733 tail plays no part in
// it. Parts compare as numbers, so 4.10.0 beats 4.9.99 although "1" sorts before "9" as text. A
// text with only two numbers, such as 4.3, is newer than nothing here, not even 4.2.0.
TEST(VboxVersion, NewerThanComparesNumberByNumber) {
  const struct {
    const char* text;
    int major, minor, release;
    bool newer;
  } cases[] = {
      {"VirtualBox VboxManage Interface (Version: 4.3.0)", 4, 3, 0, false},
      {"VirtualBox VboxManage Interface (Version: 4.3.12r93733)", 4, 2, 0, true},
      {"VirtualBox VboxManage Interface (Version: 4.3.12r93733)", 4, 3, 12, false},
      {"VirtualBox VboxManage Interface (Version: 4.10.0)", 4, 9, 99, true},
      {"VirtualBox VboxManage Interface (Version: 5.0.0)", 4, 99, 99, true},
      {"VirtualBox VboxManage Interface (Version: 4.2.60)", 4, 3, 0, false},
      {"VirtualBox VboxManage Interface (Version: 4.3)", 4, 2, 0, false},
      {"VirtualBox VboxManage Interface (Version: )", 0, 0, 0, false},
      {"", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VBOX_VERSION::from_text(c.text).newer_than(c.major, c.minor, c.release), c.newer) << c.text;
  }
}

// Both limits exclude the version they name: 4.2.0 has no bandwidth groups but 4.2.1 has, and
// 4.3.0 has no port count option but 4.3.10 has.
TEST(VboxVersion, NamedQuestionsFollowTheirLimits) {
  const struct {
    const char* version;
    bool known;
    bool bandwidth_groups;  // after 4.2.0
    bool port_count;  // after 4.3.0
    bool known_bad;  // 4.2.6, 4.2.18 or 4.3.0 anywhere in the text
  } cases[] = {
      {"4.2.0", true, false, false, false},      {"4.2.1", true, true, false, false},
      {"4.2.6", true, true, false, true},        {"4.2.18", true, true, false, true},
      {"4.2.60", true, true, false, true},  // a substring match, as it always was
      {"4.3.0", true, true, false, true},        {"4.3.10", true, true, true, false},
      {"4.3.12r93733", true, true, true, false}, {"7.0.14r161095", true, true, true, false},
      {"7.1", false, false, false, false},       {"garbage", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Every row gets the full banner, so "garbage" and "7.1" are unknown because three numbers are
    // missing, not because the text around them is.
    const VBOX_VERSION v =
        VBOX_VERSION::from_text(std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
    EXPECT_EQ(v.known(), c.known) << c.version;
    EXPECT_EQ(v.has_bandwidth_groups(), c.bandwidth_groups) << c.version;
    EXPECT_EQ(v.has_port_count_option(), c.port_count) << c.version;
    EXPECT_EQ(v.is_known_bad(), c.known_bad) << c.version;
  }
  // An object that never saw a text must answer like one whose text could not be read.
  EXPECT_FALSE(VBOX_VERSION().known());
  EXPECT_FALSE(VBOX_VERSION().is_known_bad());
}

// The first differing part decides: 7.3.0 is later than 7.2.16 although its release is smaller,
// and equal numbers are not later.
TEST(VboxVersion, ReleaseNumbersCompareFromTheMajorDown) {
  const struct {
    VERSION_NUMBER a, b;
    bool later;
  } cases[] = {
      {{7, 2, 17}, {7, 2, 16}, true}, {{7, 2, 16}, {7, 2, 16}, false}, {{7, 3, 0}, {7, 2, 16}, true},
      {{8, 0, 0}, {7, 99, 99}, true}, {{7, 1, 99}, {7, 2, 16}, false}, {{6, 99, 99}, {7, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.later_than(c.b), c.later) << c.a.major << "." << c.a.minor << "." << c.a.release << " vs "
                                            << c.b.major << "." << c.b.minor << "." << c.b.release;
  }
}

}  // namespace
