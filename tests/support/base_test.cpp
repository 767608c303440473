/*
 * Checks the small support helpers, mostly by tables of inputs and expected results: error texts,
 * bounded copying, stripping, clamping, clocks, sleeping and JSON quoting. Buffers are filled with
 * 'X' before a call so that a byte written too far shows up. The sleep tests wait in real time,
 * several under an AlarmStorm object that interrupts them every tenth of a second, so they compare
 * elapsed time with bounds instead of exact values.
 */
#include "support/base.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cmath>
#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "tests/common/test_util.h"

namespace {

// Some codes appear both by name and by number, such as ERR_XML_PARSE and -112. Since each code
// has a text of its own, equal texts pin the constant to its number.
TEST(ErrorText, KnownCodesHaveTheirTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {-112, "unexpected XML tag or syntax"},
      {0, "Success"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {-100, "select() failed"},
      {-238, "HTTPS needed"},
      {-139, "gets()/fgets() failedj"},
      {-164, "kill() or TerminateProcess() failed"},
      {-225, "file name is empty or has '..'"},
      {ERR_QMP, "QEMU monitor refused the command"},
      {-240, "QEMU monitor refused the command"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, error_text(c.code)) << c.code;
}

TEST(ErrorText, CodesWithoutTextAreFormatted) {
  // Takes gaps inside the range, neighbours of codes that have texts, and the extremes of int. The
  // longest result, "Error -2147483648", needs 18 bytes with its NUL.
  for (int code : {-236, -233, -234, -239, -99, -141, -177, 1, 405, 200, INT_MIN, INT_MAX}) {
    EXPECT_EQ("Error " + std::to_string(code), error_text(code));
  }
}

TEST(ErrorText, TableHasExactlyTheFixedCodes) {
  // Every code with a text lies in 0, -100..-238, -240 (QEMU's monitor) or
  // the HTTP range; the table holds 136 of them, each with a text of its own.
  int with_text = 0;
  for (int code = -300; code <= 600; code++) {
    // A code without a text comes back as "Error " and its number, so a code counts when its text
    // begins differently. The loop goes beyond both ends of the table to catch strays.
    if (strncmp(error_text(code), "Error ", 6) != 0) with_text++;
  }
  EXPECT_EQ(136, with_text);
}

TEST(ErrorText, FormattedTextIsPerThread) {
  // Kept as a pointer, not copied, so that a buffer shared between threads would show the other
  // thread's -233 here. The other text is copied into a string before its thread, and that
  // thread's buffer, are gone.
  const char* mine = error_text(-236);
  std::string other;
  std::thread([&] { other = error_text(-233); }).join();
  EXPECT_STREQ("Error -236", mine);
  EXPECT_EQ("Error -233", other);
}

// The result is the length of the source, not of what was stored, so a result of at least the size
// tells the caller that the text was cut: "abcde" into 5 bytes stores "abcd" and returns 5.
TEST(BoundedCopy, CutsTerminatesAndReportsSourceLength) {
  struct Case {
    const char* src;
    size_t size;
    const char* stored;
    size_t result;
  } cases[] = {
      {"abcdefghij", 5, "abcd", 10},
      {"abcd", 5, "abcd", 4},
      {"abcde", 5, "abcd", 5},
      {"abc", 1, "", 3},
      {"", 5, "", 0},
  };
  for (const Case& c : cases) {
    char dst[16];
    memset(dst, 'X', sizeof(dst));
    EXPECT_EQ(c.result, bounded_copy(dst, c.src, c.size)) << c.src;
    EXPECT_STREQ(c.stored, dst) << c.src;
    EXPECT_EQ('X', dst[c.size]) << "wrote past the size for " << c.src;
  }
}

// With no room even for a NUL, the call only measures the source.
TEST(BoundedCopy, SizeZeroWritesNothing) {
  char dst[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(3u, bounded_copy(dst, "abc", 0));
  EXPECT_EQ('X', dst[0]);
}

// The result is the length both texts need together: "abc" + "def" gives 6 though only "abcd" fits
// in 5 bytes. That holds even when dst is already longer than the size, where "abcdef" + "x" gives
// 7.
TEST(BoundedAppend, AppendsWhatFits) {
  struct Case {
    const char* dst;
    const char* src;
    size_t size;
    const char* stored;
    size_t result;
  } cases[] = {
      {"abc", "def", 5, "abcd", 6},    {"abc", "d", 5, "abcd", 4},
      {"abcd", "x", 5, "abcd", 5},  // already full
      {"abcdef", "x", 5, "abcdef", 7},  // already over the size: left alone
      {"", "hello", 3, "he", 5},       {"ab", "", 5, "ab", 2},
  };
  for (const Case& c : cases) {
    char dst[16];
    memset(dst, 'X', sizeof(dst));
    memcpy(dst, c.dst, strlen(c.dst) + 1);
    EXPECT_EQ(c.result, bounded_append(dst, c.src, c.size)) << c.dst << "+" << c.src;
    EXPECT_STREQ(c.stored, dst) << c.dst << "+" << c.src;
    // For "abcdef" with size 5 the byte at the size is the text's own 'f', not filler, so the
    // check applies only to texts shorter than the size.
    if (strlen(c.dst) < c.size) {
      EXPECT_EQ('X', dst[c.size]) << c.dst << "+" << c.src;
    }
  }
}

TEST(BoundedAppend, SizeZeroWritesNothing) {
  char dst[4] = "ab";
  EXPECT_EQ(4u, bounded_append(dst, "cd", 0));
  EXPECT_STREQ("ab", dst);
}

// Bytes above 0x7f must survive at the edges, the two-byte letters of UTF-8 included. The literal
// with \xa0 in front is split in two because a hex escape would otherwise swallow "abc" as further
// digits.
TEST(StripString, BothFormsStripOnlyAsciiWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\tabc", "abc"},
      {"\xa0"
       "abc",
       "\xa0"
       "abc"},  // a non-breaking space is text
      {"abc\xa0", "abc\xa0"},
      {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
      {" \n\r\v\f x y \t\n", "x y"},
      {"   ", ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    strip_string(s);
    EXPECT_EQ(c.out, s) << "string form of [" << c.in << "]";

    char buf[32];
    memset(buf, 'X', sizeof(buf));
    size_t in_len = strlen(c.in);
    memcpy(buf, c.in, in_len + 1);
    strip_string(buf);
    EXPECT_STREQ(c.out, buf) << "buffer form of [" << c.in << "]";
    // The buffer form works in place, so it may write no further than the original NUL at in_len.
    EXPECT_EQ('X', buf[in_len + 1]) << "wrote past the text of [" << c.in << "]";
  }
}

// Case matters, and an empty part counts as found, even in an empty text.
TEST(Contains, FindsAPartAnywhereAndOnlyWhole) {
  const struct {
    const char* text;
    const char* part;
    bool found;
  } cases[] = {
      {"Processor count: 4", "Processor count:", true},
      {"a vmx b", "vmx", true},
      {"ends with svm", "svm", true},
      {"", "", true},
      {"vm", "vmx", false},
      {"", "x", false},
      {"Processor Count:", "Processor count:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains(c.text, c.part), c.found) << c.text << " / " << c.part;
}

// Converting an out-of-range double to int is undefined in C++, so the value has to be limited
// first. NaN becomes the lower bound, infinities the nearer bound, and 0.5 in 1..100 is raised to
// 1.
TEST(BoundedInt, CutsTowardZeroWithinTheBounds) {
  struct {
    double value;
    int lo, hi, expected;
  } cases[] = {
      {2.9, 0, 10, 2},
      {-2.9, -10, 10, -2},
      {NAN, 1, 100, 1},
      {INFINITY, 0, 7, 7},
      {-INFINITY, 3, 7, 3},
      {1e300, 0, INT_MAX, INT_MAX},
      {-1e300, INT_MIN, 0, INT_MIN},
      {0.5, 1, 100, 1},
      {100.0, 1, 100, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, bounded_int(c.value, c.lo, c.hi)) << c.value << " in " << c.lo << ".." << c.hi;
  }
}

TEST(IsFinite, RejectsInfinitiesAndNan) {
  EXPECT_TRUE(is_finite(0));
  EXPECT_TRUE(is_finite(-1.5e308));
  EXPECT_FALSE(is_finite(INFINITY));
  EXPECT_FALSE(is_finite(-INFINITY));
  EXPECT_FALSE(is_finite(NAN));
}

TEST(WallClock, FollowsTheSystemClockWithSubsecondResolution) {
  double t = wall_clock();
  // time() drops the fraction of the second, so the two may differ by almost 1 even when both are
  // right.
  EXPECT_NEAR(static_cast<double>(time(nullptr)), t, 1.5);
  // Spins until the reading changes. A clock in whole seconds would jump by 1; a step under 0.01
  // shows a finer one.
  double later = t;
  while (later == t) later = wall_clock();
  EXPECT_LT(later - t, 0.01);
}

TEST(MonotonicClock, IsTheSystemsMonotonicClockAndNeverGoesBack) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double t = monotonic_clock();
  // The monotonic clock, not the wall clock: it counts from the boot, far
  // from the epoch's 1.7e9 seconds.
  EXPECT_NEAR(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9, t, 0.5);
  EXPECT_GT(std::fabs(wall_clock() - t), 1e6);
  double previous = t;
  for (int i = 0; i < 1000; i++) {
    double now = monotonic_clock();
    // Equal readings are allowed, since two calls may fall within one step of the clock.
    EXPECT_GE(now, previous);
    previous = now;
  }
}

// Keeps the process in UTC while a test runs, so the expected texts don't depend on the machine's
// zone.
class TimeStringTest : public ::testing::Test {
 private:
  gk_test::ScopedTimeZone utc_{"UTC0"};
};

TEST_F(TimeStringTest, FormatsLocalTime) {
  // The fraction is dropped, not rounded: .75 past second 09 still prints 09.
  EXPECT_STREQ("05-Mar-2024 14:07:09", time_string(1709647629.75));
  EXPECT_STREQ("01-Jan-1970 00:00:01", time_string(1));
}

// Zero stands for no time at all, so the epoch itself can't be printed.
TEST_F(TimeStringTest, ZeroIsDashes) { EXPECT_STREQ("---", time_string(0)); }

// The client runtime's worker timer interrupts the main thread every 0.1
// second; sleeps must outlast it.
class AlarmStorm {
 public:
  AlarmStorm() {
    count = 0;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = [](int) { count = count + 1; };
    // No SA_RESTART: every alarm cuts the running sleep short.
    sigaction(SIGALRM, &action, &old_action_);
    struct itimerval every_tenth = {{0, 100000}, {0, 100000}};
    // Started only once the handler is in place, because an unhandled SIGALRM ends the process.
    setitimer(ITIMER_REAL, &every_tenth, nullptr);
  }
  // The timer stops before the old handler comes back; in the other order a late alarm could meet
  // the default action and end the process.
  ~AlarmStorm() {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action_, nullptr);
  }
  // volatile sig_atomic_t is the type a signal handler may write while the main code reads it.
  static volatile sig_atomic_t count;

 private:
  struct sigaction old_action_;
};
volatile sig_atomic_t AlarmStorm::count;

// Measures with the wall clock, which is not the clock that sleeps are held to, so the lower
// bounds in the callers sit a little below the requested time.
double timed_sleep(double seconds) {
  double start = wall_clock();
  sleep_seconds(seconds);
  return wall_clock() - start;
}

TEST(SleepSeconds, OutlastsAnAlarmEveryTenthOfASecond) {
  AlarmStorm storm;
  double elapsed = timed_sleep(2.5);
  // 2.5 seconds hold about 25 alarms; asking for 20 leaves room for a busy machine and still
  // proves that the sleep was interrupted.
  EXPECT_GE(AlarmStorm::count, 20) << "the alarms did not arrive";
  EXPECT_GE(elapsed, 2.485);
  EXPECT_LT(elapsed, 2.7);
}

TEST(SleepSeconds, ShortWaitUnderAlarms) {
  AlarmStorm storm;
  // Alarms at 0.1 and 0.2 leave a last stretch of 0.05 second, so the remainder has to be worked
  // out correctly after each one.
  double elapsed = timed_sleep(0.25);
  EXPECT_GE(elapsed, 0.235);
  EXPECT_LT(elapsed, 0.4);
}

TEST(SleepSeconds, SubsecondWaitWithoutSignals) {
  double elapsed = timed_sleep(0.25);
  EXPECT_GE(elapsed, 0.24);
  EXPECT_LT(elapsed, 0.35);
}

// The driver's pass is one sleep to the end of its second: a wait cut short
// by even a few milliseconds makes every pass short and the job's elapsed
// time run ahead of the real one.
TEST(SleepSeconds, NeverEndsBeforeItsTimeOnTheMonotonicClock) {
  AlarmStorm storm;
  // Covers waits longer than the alarm period and one of 13 ms that usually ends before the first
  // alarm. Both readings come from the monotonic clock, so no allowance is made.
  for (double wait : {1.0, 0.5, 0.013, 1.25}) {
    double start = monotonic_clock();
    sleep_seconds(wait);
    EXPECT_GE(monotonic_clock() - start, wait) << wait;
  }
}

// NaN fails every comparison, so a guard written as "seconds <= 0" would let it through.
TEST(SleepSeconds, NonPositiveOrNanReturnsAtOnce) {
  for (double wait : {0.0, -1.0, -1e9, static_cast<double>(NAN)}) {
    EXPECT_LT(timed_sleep(wait), 0.05) << wait;
  }
}

}  // namespace

TEST(JsonQuoteTest, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted) << c.quoted;
}
