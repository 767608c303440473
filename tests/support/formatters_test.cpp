#include "support/formatters.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Local times are shown in UTC while a test runs, so the expected texts hold
// on any machine.
class UtcTime : public ::testing::Test {
 private:
  gk_test::ScopedTimeZone utc_{"UTC"};
};

constexpr double MARCH_5_2024_140709 = 1709647629;

TEST_F(UtcTime, PreciseTimeShowsTenThousandthsAndCarriesIntoTheSecond) {
  struct Case {
    double t;
    const char* text;
  } cases[] = {
      {MARCH_5_2024_140709, "2024-03-05 14:07:09.0000"},
      {MARCH_5_2024_140709 + 0.25, "2024-03-05 14:07:09.2500"},
      {MARCH_5_2024_140709 + 0.00004, "2024-03-05 14:07:09.0000"},
      {MARCH_5_2024_140709 + 0.99996, "2024-03-05 14:07:10.0000"},
      {946684799.99999, "2000-01-01 00:00:00.0000"},  // the carry crosses the year
      {NaN, ""},
      {1e300, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, precise_time_string(c.t)) << c.t;
}

TEST_F(UtcTime, CompactTimeIsDigitsOnlyAndCut) {
  char buf[32];
  compact_time_string(MARCH_5_2024_140709, buf, sizeof buf);
  EXPECT_STREQ("20240305140709", buf);
  compact_time_string(MARCH_5_2024_140709, buf, 9);
  EXPECT_STREQ("20240305", buf);
  compact_time_string(NaN, buf, sizeof buf);
  EXPECT_STREQ("", buf);
}

TEST(Durations, HmsString) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3723.456, "1h02m03s45"}, {0, "0h00m00s00"},  {59.999, "0h00m59s99"}, {60, "0h01m00s00"},
      {360000, "100h00m00s00"}, {-3, "0h00m00s00"}, {NaN, "0h00m00s00"},
  };
  for (const Case& c : cases) {
    char buf[64];
    hms_string(c.seconds, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf) << c.seconds;
  }
  char small[4];
  hms_string(3723.456, small, sizeof small);
  EXPECT_STREQ("1h0", small);
}

TEST(Durations, ElapsedStringAtEveryLevelAndItsBoundaries) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {59.9, "00:00:59"},
      {60, "00:01:00"},
      {3599, "00:59:59"},
      {3600, "01:00:00"},
      {86399.99, "23:59:59"},
      {86400, "1 days 00:00:00"},
      {86400 + 3600 + 60 + 1, "1 days 01:01:01"},
      {2 * 86400 + 5, "2 days 00:00:05"},
      {-5, "00:00:00"},
      {NaN, "00:00:00"},
      {1e300, "24855 days 03:14:07"},  // held at the largest int of seconds
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, elapsed_string(c.seconds)) << c.seconds;
}

// 2 days, 12 hours, 22 minutes and 30 seconds: every unit is a sum of powers
// of two in days, so the text of each level is exact.
constexpr double TWO_DAYS_12_22_30 = 2.515625;

TEST(Durations, DaysToTextAtEveryLevel) {
  struct Case {
    double days;
    int level;
    const char* text;
  } cases[] = {
      {TWO_DAYS_12_22_30, -1, "2 days 12 hr 22 min 30 sec "},
      {TWO_DAYS_12_22_30, 0, "2 days 12 hr 22 min 30.00 sec "},
      {TWO_DAYS_12_22_30, 1, "2 days 12 hr 22.50 min "},
      {TWO_DAYS_12_22_30, 3, "2.52 days "},
      {TWO_DAYS_12_22_30, 4, "0.007 yr "},
      {2.25, 2, "2 days 6.00 hr "},
      {365.25 * 3 + 2, 3, "3 yr 2.00 days "},
      {365.25 * 2, 4, "2.000 yr "},
      {0, 4, "0.000 yr "},
      {0, 0, "0.00 sec "},
      {0, -1, ""},
      {TWO_DAYS_12_22_30, 5, ""},  // no unit is that large
  };
  for (const Case& c : cases) {
    char buf[128];
    ASSERT_EQ(0, days_to_text(c.days, c.level, buf, sizeof buf)) << c.days << " " << c.level;
    EXPECT_STREQ(c.text, buf) << c.days << " at level " << c.level;
  }
}

TEST(Durations, DaysToTextShowsSingleWholeUnitsAndPluralOnlyAboveOne) {
  struct Case {
    double days;
    int level;
    const char* text;
  } cases[] = {
      // One hour and a half: the whole hour is shown, not dropped.
      {0.0625, 1, "1 hr 30.00 min "}, {1.125, 2, "1 day 3.00 hr "}, {1, 3, "1.00 day "},
      {0.5, 3, "0.50 day "},          {1.5, 3, "1.50 days "},       {365.25 * 1.5, 3, "1 yr 182.62 days "},
      {0.999, 2, "23.98 hr "},  // just under a day: no day piece
  };
  for (const Case& c : cases) {
    char buf[128];
    ASSERT_EQ(0, days_to_text(c.days, c.level, buf, sizeof buf));
    EXPECT_STREQ(c.text, buf) << c.days << " at level " << c.level;
  }
}

TEST(Durations, DaysToTextRefusesWhatIsNoDuration) {
  for (double days : {-0.001, -INF, INF, NaN}) {
    char buf[32] = "old";
    EXPECT_EQ(ERR_NULL, days_to_text(days, 0, buf, sizeof buf)) << days;
    EXPECT_STREQ("", buf) << days;
  }
  EXPECT_EQ(ERR_NULL, days_to_text(1, 0, nullptr, 32));
}

TEST(Durations, DaysToTextOfAHugeDurationIsCutToTheBuffer) {
  char buf[40];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(0, days_to_text(1e300, 0, buf, sizeof buf));
  EXPECT_EQ(sizeof buf - 1, strlen(buf));
  EXPECT_EQ(0, strncmp(buf, "27378507871321", 14)) << buf;  // 1e300 / 365.25 whole years
}

TEST(ByteCounts, PairTextAtEachUnit) {
  const double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  struct Case {
    double value, total;
    const char* text;
  } cases[] = {
      {512, 2048, "0.50/2.00 KB"},
      {512, 0, "512 bytes"},
      {100, 1000, "100/1000 bytes"},
      {1023, 0, "1023 bytes"},
      {1024, 0, "1.00 KB"},
      {2000, 1023, "2000/1023 bytes"},  // the unit follows the total
      {1.5 * MB, 3 * MB, "1.50/3.00 MB"},
      {MB - 1, 0, "1024.00 KB"},
      {GB / 2, 2 * GB, "0.50/2.00 GB"},
      {3 * TB, 0, "3.00 TB"},
      {1024 * TB, 2048 * TB, "1024.00/2048.00 TB"},
  };
  for (const Case& c : cases) {
    char buf[64];
    bytes_pair_text(c.value, c.total, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf) << c.value << "/" << c.total;
  }
  char small[5];
  bytes_pair_text(512, 2048, small, sizeof small);
  EXPECT_STREQ("0.50", small);
}

TEST(Strings, SubstituteReplacesAndNeverOverflows) {
  struct Case {
    const char* src;
    const char* from;
    const char* to;
    size_t size;
    const char* out;
    int rc;
  } cases[] = {
      {"a-b-c", "-", "+", 64, "a+b+c", 0},
      {"aaa", "a", "bb", 64, "bbbbbb", 0},
      {"{x}{x}", "{x}", "", 64, "", 0},
      {"abc", "x", "y", 64, "abc", 0},
      {"abc", "", "y", 64, "abc", 0},  // an empty pattern replaces nothing
      {"a-b", "-", "123", 6, "a123b", 0},  // exactly fills the buffer
      {"a-b", "-", "1234", 6, "a1234", ERR_BUFFER_OVERFLOW},
      {"a-b", "-", "12345", 6, "a", ERR_BUFFER_OVERFLOW},
      {"abcdef", "x", "y", 4, "abc", ERR_BUFFER_OVERFLOW},
      {"", "x", "y", 1, "", 0},
      {"a", "x", "y", 1, "", ERR_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    // The buffer is exactly `size` bytes on the heap, so a write past it is
    // seen by the address sanitizer.
    std::vector<char> dst(c.size, 'x');
    EXPECT_EQ(c.rc, substitute(c.src, dst.data(), dst.size(), c.from, c.to)) << c.src;
    EXPECT_STREQ(c.out, dst.data()) << c.src;
  }
  char none[1] = {'x'};
  EXPECT_EQ(ERR_BUFFER_OVERFLOW, substitute("a", none, 0, "a", "b"));
  EXPECT_EQ('x', none[0]);
}

TEST(Strings, SplitStringLikeALineReader) {
  struct Case {
    const char* text;
    char delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}}, {"a,,b,", ',', {"a", "", "b"}},       {"", ',', {}}, {",", ',', {""}},
      {"abc", ',', {"abc"}},           {"one\ntwo\n", '\n', {"one", "two"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pieces, split_string(c.text, c.delimiter)) << c.text;
}

std::vector<std::string> args_of(const std::string& text, int argv_size = 16) {
  // The line sits in a heap buffer of exactly its size: a scan past its end
  // (an unclosed quote) is seen by the address sanitizer.
  std::vector<char> line(text.begin(), text.end());
  line.push_back(0);
  std::vector<char*> argv(argv_size, reinterpret_cast<char*>(1));
  int n = split_args(line.data(), argv.data(), argv_size);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(argv[i]);
  EXPECT_EQ(nullptr, argv[n]) << text;
  return out;
}

TEST(Strings, SplitArgsWithQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\ta\n", {"a"}},
      {"\"a b\" c", {"a b", "c"}},
      {"'x y' \"z\"", {"x y", "z"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"\"\" b", {"", "b"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"\"unclosed arg", {"unclosed arg"}},
      {"a 'open", {"a", "open"}},
      {"'", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.args, args_of(c.line)) << c.line;
}

TEST(Strings, SplitArgsStopsAtTheRoomOfArgv) {
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), args_of("a b c d", 3));
  EXPECT_EQ((std::vector<std::string>{}), args_of("a b", 1));
}

TEST(Strings, TranslationMarksAndNewlines) {
  char text[] = "_(\"Hello\") world x\")_(\"y";
  remove_translation_marks(text);
  EXPECT_STREQ("Hello world xy", text);

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}};
  for (const Case& c : cases) {
    char* s = ensure_newline(strdup(c.in));
    EXPECT_STREQ(c.out, s);
    free(s);
  }
}

TEST(Strings, OptionSectionsFollowingEachOther) {
  struct Case {
    const char* text;
    const char* zemlo;
    const char* vbox;
    const char* other;
  } cases[] = {
      {"[ZEMLO a][vbox b][other c] tail", "[ZEMLO a]", "[vbox b]", "[other c]"},
      {"[x][y] [z]", "", "", "[x][y]"},
      {"[vbox and ZEMLO]", "[vbox and ZEMLO]", "", ""},
      {"no brackets [ZEMLO]", "", "", ""},
      {"[ZEMLO open", "", "", ""},
      {"[a][ZEMLO 1][ZEMLO 2]", "[ZEMLO 2]", "", "[a]"},
  };
  for (const Case& c : cases) {
    std::string zemlo = "old", vbox = "old", other = "old";
    split_option_sections(c.text, zemlo, vbox, other);
    EXPECT_EQ(c.zemlo, zemlo) << c.text;
    EXPECT_EQ(c.vbox, vbox) << c.text;
    EXPECT_EQ(c.other, other) << c.text;
  }
}

TEST(Strings, AddUnique) {
  std::vector<std::string> list;
  for (const char* s : {"a", "b", "a", "", "b", ""}) add_unique(s, list);
  EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), list);
}

TEST(Urls, SplitUrlOnTheShapesAProjectUses) {
  struct Case {
    const char* url;
    int scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://alice:s3cret@project.example.org/sub/dir", 2, "alice", "s3cret", "project.example.org", 443,
       "sub/dir"},
      {"myhost:8080", 0, "", "", "myhost", 8080, ""},
      {"http://www.example.com/", 1, "", "", "www.example.com", 80, ""},
      {"http://www.example.com", 1, "", "", "www.example.com", 80, ""},
      {"https://www.example.com:8443/zemlo/", 2, "", "", "www.example.com", 8443, "zemlo/"},
      {"socks://proxy.lan:1080", 3, "", "", "proxy.lan", 1080, ""},
      {"socks://bob@proxy.lan", 3, "bob", "", "proxy.lan", 80, ""},
      {"http://:pw@h", 1, "", "pw", "h", 80, ""},
      {"http://h:443x/p", 1, "", "", "h", 443, "p"},
      {"http://h:/p", 1, "", "", "h", 0, "p"},
      // An "@" in the path is not user information.
      {"http://host/mail?to=a@b.org", 1, "", "", "host", 80, "mail?to=a@b.org"},
      {"http://h:99999999999999999999/", 1, "", "", "h", INT_MAX, ""},
      {"", 0, "", "", "", 80, ""},
  };
  for (const Case& c : cases) {
    URL_PARTS parts;
    split_url(c.url, parts);
    EXPECT_EQ(c.scheme, parts.scheme) << c.url;
    EXPECT_STREQ(c.user, parts.user_name) << c.url;
    EXPECT_STREQ(c.password, parts.password) << c.url;
    EXPECT_STREQ(c.host, parts.host) << c.url;
    EXPECT_EQ(c.port, parts.port) << c.url;
    EXPECT_STREQ(c.path, parts.path) << c.url;
  }
}

TEST(Urls, SplitUrlCutsEveryPartToItsField) {
  std::string url = "http://" + std::string(300, 'h');
  URL_PARTS parts;
  split_url(url.c_str(), parts);
  EXPECT_EQ(std::string(255, 'h'), parts.host);
  url = "http://u:" + std::string(200, 'p') + "@h/" + std::string(300, 'x');
  split_url(url.c_str(), parts);
  EXPECT_EQ(std::string(200, 'p'), parts.password);
  EXPECT_STREQ("h", parts.host);
  // The parts share a 255-character work text: the path gets what is left.
  EXPECT_EQ(std::string(255 - 2 - 200 - 3, 'x'), parts.path);
}

TEST(Urls, CanonicalizeUrl) {
  struct Case {
    const char* url;
    const char* canonical;
  } cases[] = {
      {"http://example.org/project", "http://example.org/project/"},
      {"https://example.org//a//b/", "https://example.org/a/b/"},
      {"http://a.org///b////", "http://a.org/b/"},
      {"example.org", "http://example.org/"},
      {"HTTPS://Example.org/", "https://Example.org/"},
      {"ftp://x.org/", "http://x.org/"},
      {"", "http:///"},
  };
  for (const Case& c : cases) {
    char buf[256];
    bounded_copy(buf, c.url, sizeof buf);
    canonicalize_url(buf, sizeof buf);
    EXPECT_STREQ(c.canonical, buf) << c.url;
    std::string s = c.url;
    canonicalize_url_string(s);
    EXPECT_EQ(c.canonical, s) << c.url;
  }
}

TEST(Urls, CanonicalizeUrlLimits) {
  char buf[32] = "http://example.org/x";
  canonicalize_url(buf, 12);
  EXPECT_STREQ("http://exam", buf);

  // At most 1023 characters after the scheme; no "/" added to a text that
  // long.
  std::string url = "http://" + std::string(2000, 'a');
  canonicalize_url_string(url);
  EXPECT_EQ("http://" + std::string(1016, 'a'), url) << "cut to the 1024-byte buffer";
  std::vector<char> big(url.begin(), url.end());
  std::string long_url = "http://" + std::string(2000, 'a');
  big.assign(long_url.begin(), long_url.end());
  big.resize(4096, 0);
  canonicalize_url(big.data(), big.size());
  EXPECT_EQ("http://" + std::string(1023, 'a'), std::string(big.data()));
  long_url = "http://" + std::string(1021, 'a');
  big.assign(long_url.begin(), long_url.end());
  big.resize(4096, 0);
  canonicalize_url(big.data(), big.size());
  EXPECT_EQ(long_url + "/", std::string(big.data()));
}

TEST(Urls, ProjectUrlTests) {
  struct Case {
    const char* url;
    bool valid;
    bool https;
  } cases[] = {
      {"http://example.org/", true, false},   {"https://a.b/c/", true, true}, {"http://a.b/", true, false},
      {"http://example.org", false, false},  // no final slash
      {"http://.example.org/", false, false},  // the dot right after the scheme
      {"http://example./", false, false},  // the slash right after the dot
      {"http://localhost/", false, false},  // no dot
      {"ftp://example.org/", false, false},   {"https:/", false, false},      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, is_valid_project_url(c.url)) << c.url;
    EXPECT_EQ(c.https, url_is_https(c.url)) << c.url;
  }
}

TEST(Urls, DirectoryNames) {
  struct Case {
    const char* url;
    const char* name;
    const char* trimmed;
  } cases[] = {
      {"http://a.b/c/", "a.b_c_", "a.b_c"},
      {"https://x-y.org:8080/p?q=1", "x-y.org_8080_p_q_1", "x-y.org_8080_p_q_1"},
      {"plain/name_", "plain_name_", "plain_name"},
      {"http://h//", "h__", "h_"},  // only one "_" is trimmed
      {"http://\xc3\xa9.org/", "__.org_", "__.org"},
  };
  for (const Case& c : cases) {
    char out[256];
    url_to_dir_name(c.url, out, sizeof out);
    EXPECT_STREQ(c.name, out) << c.url;
    url_to_dir_name_trimmed(c.url, out, sizeof out);
    EXPECT_STREQ(c.trimmed, out) << c.url;
  }
}

TEST(Urls, EscapeKeepsLettersAndDigitsOnly) {
  struct Case {
    const char* in;
    size_t size;
    const char* out;
  } cases[] = {
      {"a b/c", 64, "a%20b%2Fc"},
      {"AZaz09", 64, "AZaz09"},
      {"-._~", 64, "%2D%2E%5F%7E"},
      {"\xc3\xa9", 64, "%C3%A9"},
      {"abcdef", 5, "ab"},  // stops once size - 3 characters are out
      {"a b", 6, "a%20"},  // the last escape always fits whole
      {"a b", 3, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size, 'x');
    url_escape(c.in, out.data(), out.size());
    EXPECT_STREQ(c.out, out.data()) << c.in << " in " << c.size;
  }
}

TEST(Urls, UnescapeDecodesOnlyWholeEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62", "Ab"}, {"a%2fb%2F", "a/b/"}, {"%4", "%4"},       {"%", "%"},
      {"%zz", "%zz"},   {"%4g", "%4g"},       {"100%", "100%"},   {"%%41", "%A"},
      {"ab%4", "ab%4"}, {"x%00y", "x"},       {"plain", "plain"},
  };
  for (const Case& c : cases) {
    // Exactly as large as the text: a look past a cut-off escape is seen by
    // the address sanitizer.
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
    url_unescape(buf.data(), buf.size());
    EXPECT_STREQ(c.out, buf.data()) << c.in;
  }
  char buf[] = "%41%42";
  url_unescape(buf, 4);  // looks at "%41" only
  EXPECT_STREQ("A", buf);
}

TEST(Urls, EscapeRoundTripsOverEveryByteValue) {
  std::string all;
  for (int b = 1; b < 256; b++) all += static_cast<char>(b);
  std::vector<char> escaped(all.size() * 3 + 4);
  url_escape(all.c_str(), escaped.data(), escaped.size());
  EXPECT_EQ(62u * 1 + (255u - 62u) * 3, strlen(escaped.data()));
  url_unescape(escaped.data(), escaped.size());
  EXPECT_EQ(all, std::string(escaped.data()));

  // The string forms carry a NUL byte too and have no length limit.
  std::string s = std::string(1, '\0') + all + all + all + all + all;
  std::string copy = s;
  url_escape_string(copy);
  EXPECT_EQ(std::string::npos,
            copy.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  EXPECT_GT(copy.size(), 1024u);
  url_unescape_string(copy);
  EXPECT_EQ(s, copy);
  std::string lower = "%c3%a9%2f";
  url_unescape_string(lower);
  EXPECT_EQ("\xc3\xa9/", lower);
}

TEST(StateNames, EachTableAndItsOtherValues) {
  struct Case {
    const char* (*describe)(int);
    int value;
    const char* text;
  } cases[] = {
      {describe_network_status, 0, "online"},
      {describe_network_status, 3, "reference site lookup pending"},
      {describe_network_status, 4, "unknown"},
      {describe_contact_reason, 1, "Requested by user"},
      {describe_contact_reason, 7, "Requested by project"},
      {describe_contact_reason, 0, "Unknown reason"},
      {describe_suspend_reason, 32, "need disk space - check preferences"},
      {describe_suspend_reason, 4100, "GUI not active"},
      {describe_suspend_reason, 3, "unknown reason"},  // single values, not bits
      {describe_suspend_reason, 64, "unknown reason"},
      {describe_run_mode, 2, "according to prefs"},
      {describe_run_mode, 0, "unknown"},
      {describe_battery_state, 4, "overheated"},
      {describe_battery_state, 0, "unknown"},
      {describe_result_state, 0, "new"},
      {describe_result_state, 7, "upload failed"},
      {describe_result_state, -1, "unknown"},
      {describe_scheduler_state, 2, "scheduled"},
      {describe_scheduler_state, 3, "unknown"},
      {describe_process_state, 7, "COULDNT_START"},
      {describe_process_state, 10, "COPY_PENDING"},
      {describe_process_state, 11, "Unknown"},
      {describe_work_state, 4, "retired"},
      {describe_work_state, 5, "unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, c.describe(c.value)) << c.value;
}

constexpr double DAY = 86400;
constexpr double WEEK = 7 * DAY;

TEST(DecayingAverage, SteadyWorkFollowsTheClosedForm) {
  // Work at a steady rate r per day, reported every hour into an average that
  // starts at 0, reaches r * (1 - 2^(-t / half_life)) after t seconds.
  const double rate = 120, step = 3600, t0 = 1e9;
  double avg = 0, avg_time = t0;
  for (int n = 1; n <= 24 * 21; n++) {
    double now = t0 + n * step;
    update_decaying_average(now, now - step, rate * step / DAY, WEEK, avg, avg_time);
    EXPECT_EQ(now, avg_time);
    if (n % 24 == 0) {
      double expected = rate * (1 - pow(2, -(n * step) / WEEK));
      EXPECT_NEAR(expected, avg, expected * 1e-9) << "after " << n << " hours";
    }
  }
}

TEST(DecayingAverage, HalvesOverAHalfLifeWithoutWork) {
  double avg = 80, avg_time = 1e9;
  update_decaying_average(1e9 + WEEK, 0, 0, WEEK, avg, avg_time);
  EXPECT_NEAR(40, avg, 1e-9);
  update_decaying_average(1e9 + 3 * WEEK, 0, 0, WEEK, avg, avg_time);
  EXPECT_NEAR(10, avg, 1e-9);
}

TEST(DecayingAverage, FirstReportAndDegenerateIntervals) {
  const double instant_rate = 10 * M_LN2 * DAY / WEEK;
  struct Case {
    const char* what;
    double now, start, work, avg, avg_time;
    double expected;
  } cases[] = {
      {"first report: work over the days since the start", 1e9, 1e9 - 2 * DAY, 10, 0, 0, 5},
      {"no work yet", 1e9, 1e9 - DAY, 0, 7, 0, 7},
      // A first report at its own start time must not divide by zero.
      {"first report at its start", 1e9, 1e9, 10, 0, 0, instant_rate},
      {"clock went back", 1e9, 0, 10, 3, 1e9 + 60, 3 + instant_rate},
      {"same second as the last update", 1e9, 0, 10, 3, 1e9, 3 + instant_rate},
  };
  for (const Case& c : cases) {
    double avg = c.avg, avg_time = c.avg_time;
    update_decaying_average(c.now, c.start, c.work, WEEK, avg, avg_time);
    EXPECT_NEAR(c.expected, avg, 1e-9) << c.what;
    EXPECT_TRUE(std::isfinite(avg)) << c.what;
    EXPECT_EQ(c.now, avg_time) << c.what;
  }
}

}  // namespace
