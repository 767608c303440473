/*
 * Feeds short preference texts to GLOBAL_PREFS::parse and checks the stored values, the mask flags
 * and the return code, then checks the text that GLOBAL_PREFS::write produces. The parse tests go
 * through parse_prefs, which adds the outer element and returns record, mask, venue flag and
 * result together; the end-of-input and round-trip tests call parse_text directly, because one
 * needs the end tag missing and the other has its own outer element. The two venue tests read the
 * same constant text, once without and once with a matching venue name. Records are local to their
 * test, so the tests can run in any order.
 */
#include "records/global_prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records_test_util.h"
#include "support/base.h"

namespace {

using records_test::parse_text;
using records_test::streamed;
using ::testing::HasSubstr;
using ::testing::Not;

// Everything one parse hands back, held by value so that a test can inspect it after the reader is
// gone. found_venue starts false, so a true value can only come from the parse.
struct Parsed {
  GLOBAL_PREFS prefs;
  GLOBAL_PREFS_MASK mask;
  bool found_venue = false;
  int result = 0;
};

// Parses a "global_preferences" element whose body is `body`.
Parsed parse_prefs(const std::string& body, const char* venue = "") {
  Parsed p;
  // The lambda fills p directly, so p.prefs keeps whatever was read before an error. BadDayFails
  // depends on this.
  p.result = parse_text("<global_preferences>\n" + body + "</global_preferences>\n",
                        [&](XML_READER& xp) { return p.prefs.parse(xp, venue, p.found_venue, p.mask); });
  return p;
}

// The value goes in unescaped, which suits numbers and plain words; text with markup characters
// would have to be escaped by the caller.
std::string element(const char* name, const char* value) {
  return std::string("<") + name + ">" + value + "</" + name + ">\n";
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Besides the numbers, an empty element leaves the parse's reset flags.
TEST(GlobalPrefsParse, EmptyElementGivesDefaultsWithFlagsReset) {
  Parsed p = parse_prefs("");
  ASSERT_EQ(0, p.result);
  // A record that was constructed but not parsed, for contrast with p.prefs: parsing turns the
  // first two flags below from true to false, and network_wifi_only from false to true.
  GLOBAL_PREFS constructed;
  EXPECT_DOUBLE_EQ(100, p.prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(90, p.prefs.disk_max_used_pct);
  EXPECT_DOUBLE_EQ(3, p.prefs.idle_time_to_run);
  EXPECT_DOUBLE_EQ(0, p.prefs.daily_xfer_limit_mb);
  EXPECT_DOUBLE_EQ(0.75, p.prefs.vm_max_used_fraction);
  EXPECT_TRUE(constructed.run_if_user_active);
  EXPECT_FALSE(p.prefs.run_if_user_active);
  EXPECT_TRUE(constructed.confirm_before_connecting);
  EXPECT_FALSE(p.prefs.confirm_before_connecting);
  EXPECT_FALSE(constructed.network_wifi_only);
  EXPECT_TRUE(p.prefs.network_wifi_only);
  // The value is 100 here, but the mask flag stays clear because no element supplied it.
  EXPECT_FALSE(p.mask.cpu_usage_limit);
}

// Each element's storing rule, and its mask flag.
TEST(GlobalPrefsParse, ElementRules) {
  // The member pointer lets one table cover many double fields; int and bool fields do not fit its
  // type and are checked after the loop. Percentages are clamped (150 gives 100, -5 gives 0), and
  // the memory ones are stored as fractions, so 40 becomes 0.4. Zero is treated field by field:
  // ram_max_used_busy_pct turns it into 1.0 and cpu_scheduling_period_minutes into 60, while
  // vm_max_used_pct keeps 0.
  struct Case {
    const char* name;
    const char* value;
    double GLOBAL_PREFS::*field;
    double expected;
  } cases[] = {
      {"cpu_usage_limit", "150", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "-5", &GLOBAL_PREFS::cpu_usage_limit, 0},
      {"cpu_usage_limit", "55.5", &GLOBAL_PREFS::cpu_usage_limit, 55.5},
      {"max_ncpus_pct", "120", &GLOBAL_PREFS::max_ncpus_pct, 100},
      {"ram_max_used_busy_pct", "0", &GLOBAL_PREFS::ram_max_used_busy_fraction, 1.0},
      {"ram_max_used_idle_pct", "40", &GLOBAL_PREFS::ram_max_used_idle_fraction, 0.4},
      {"vm_max_used_pct", "0", &GLOBAL_PREFS::vm_max_used_fraction, 0},
      {"daily_xfer_limit_mb", "-1", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"daily_xfer_limit_mb", "500", &GLOBAL_PREFS::daily_xfer_limit_mb, 500},
      {"max_bytes_sec_up", "-10", &GLOBAL_PREFS::max_bytes_sec_up, 0},
      {"work_buf_min_days", "-1", &GLOBAL_PREFS::work_buf_min_days, 0},
      {"disk_interval", "-3", &GLOBAL_PREFS::disk_interval, 0},
      {"cpu_scheduling_period_minutes", "0", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
      {"disk_max_used_gb", "12", &GLOBAL_PREFS::disk_max_used_gb, 12},
      // Not finite: dropped, the default stays (NaN would pass every clamp).
      {"cpu_usage_limit", "nan", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "-inf", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"max_bytes_sec_up", "inf", &GLOBAL_PREFS::max_bytes_sec_up, 0},
      {"daily_xfer_limit_mb", "nan", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"ram_max_used_idle_pct", "nan", &GLOBAL_PREFS::ram_max_used_idle_fraction, 0.9},
      {"mod_time", "nan", &GLOBAL_PREFS::mod_time, 0},
  };
  // Each row gets a new record, so a dropped value shows the default and not what an earlier row
  // stored.
  for (const Case& c : cases) {
    Parsed p = parse_prefs(element(c.name, c.value));
    ASSERT_EQ(0, p.result) << c.name;
    EXPECT_DOUBLE_EQ(c.expected, p.prefs.*c.field) << c.name << " " << c.value;
  }
  // A value that had to be clamped still counts as given in the mask.
  EXPECT_TRUE(parse_prefs(element("cpu_usage_limit", "150")).mask.cpu_usage_limit);
  // For the int fields a negative number ends up as 0.
  EXPECT_EQ(0, parse_prefs(element("daily_xfer_period_days", "-2")).prefs.daily_xfer_period_days);
  EXPECT_EQ(0, parse_prefs(element("max_cpus", "-2")).prefs.max_cpus);
  // The element without any content counts as true.
  EXPECT_TRUE(parse_prefs("<run_if_user_active/>\n").prefs.run_if_user_active);
  // The parse resets this flag to true, so false here must come from the element. Its mask flag
  // stays false as well.
  Parsed wifi = parse_prefs(element("network_wifi_only", "0"));
  EXPECT_FALSE(wifi.prefs.network_wifi_only);
  EXPECT_FALSE(wifi.mask.network_wifi_only);
}

TEST(GlobalPrefsParse, ModTimeInTheFutureBecomesNow) {
  char future[64];
  snprintf(future, sizeof future, "%f", wall_clock() + 3600);
  // The stored time cannot be predicted exactly, so it is bracketed by one clock reading before
  // the parse and one after it. An hour ahead is far enough that the unchanged input would miss
  // the upper bound.
  double before = wall_clock();
  Parsed p = parse_prefs(element("mod_time", future));
  EXPECT_GE(p.prefs.mod_time, before);
  EXPECT_LE(p.prefs.mod_time, wall_clock());
  EXPECT_DOUBLE_EQ(1000, parse_prefs(element("mod_time", "1000")).prefs.mod_time);
}

TEST(GlobalPrefsParse, EqualHoursClearTheirMaskFlags) {
  // The first pair is 8 to 8 and the second 1 to 2, so one parse shows both outcomes and that the
  // two pairs are judged separately.
  Parsed equal = parse_prefs(element("start_hour", "8") + element("end_hour", "8") +
                             element("net_start_hour", "1") + element("net_end_hour", "2"));
  EXPECT_FALSE(equal.mask.start_hour);
  EXPECT_FALSE(equal.mask.end_hour);
  EXPECT_TRUE(equal.mask.net_start_hour);
  EXPECT_TRUE(equal.mask.net_end_hour);
  // Only the mask is cleared; the hour itself stays stored.
  EXPECT_DOUBLE_EQ(8, equal.prefs.cpu_hours.start_hour);
}

TEST(GlobalPrefsParse, DayRanges) {
  // The unknown color element inside the day block is reported on stderr, so the capture has to
  // start before the parse.
  testing::internal::CaptureStderr();
  Parsed p = parse_prefs(
      "<day_prefs>\n<day_of_week>1</day_of_week>\n<start_hour>9</start_hour>\n"
      "<end_hour>17</end_hour>\n<color>red</color>\n</day_prefs>\n"
      "<day_prefs>\n<day_of_week>2</day_of_week>\n<start_hour>8</start_hour>\n"
      "<end_hour>8</end_hour>\n<net_end_hour>6</net_end_hour>\n</day_prefs>\n");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping"));
  ASSERT_EQ(0, p.result);
  EXPECT_TRUE(p.prefs.cpu_hours.days[1].is_set);
  EXPECT_DOUBLE_EQ(9, p.prefs.cpu_hours.days[1].start_hour);
  EXPECT_DOUBLE_EQ(17, p.prefs.cpu_hours.days[1].end_hour);
  // CPU and network hours of one day are set independently: day 1 names no network hours.
  EXPECT_FALSE(p.prefs.net_hours.days[1].is_set);
  EXPECT_FALSE(p.prefs.cpu_hours.days[2].is_set);  // 8 to 8 is no range
  // One bound that differs from the other is enough: day 2 gives a network end hour of 6 and no
  // start hour.
  EXPECT_TRUE(p.prefs.net_hours.days[2].is_set);
  EXPECT_DOUBLE_EQ(6, p.prefs.net_hours.days[2].end_hour);
}

TEST(GlobalPrefsParse, BadDayFails) {
  // Day numbers run from 0 to 6, so 7 and -1 are the nearest values outside on either side.
  for (const char* day : {"<day_of_week>7</day_of_week>\n", "<day_of_week>-1</day_of_week>\n", ""}) {
    Parsed p = parse_prefs(std::string("<cpu_usage_limit>50</cpu_usage_limit>\n<day_prefs>\n") + day +
                           "<start_hour>1</start_hour><end_hour>2</end_hour>\n</day_prefs>\n");
    EXPECT_EQ(ERR_XML_PARSE, p.result) << day;
    EXPECT_DOUBLE_EQ(50, p.prefs.cpu_usage_limit);  // read before the bad day
    // The hours 1 to 2 must not reach any slot when the day is bad, as the day number serves as
    // the index into this array.
    for (const HOUR_RANGE& range : p.prefs.cpu_hours.days) EXPECT_FALSE(range.is_set);
  }
}

TEST(GlobalPrefsParse, EndOfInputFails) {
  GLOBAL_PREFS prefs;
  GLOBAL_PREFS_MASK mask;
  bool found;
  // The input stops without the outer end tag. That is an error, yet the value already read stays
  // in the record.
  EXPECT_EQ(ERR_XML_PARSE, parse_text("<cpu_usage_limit>50</cpu_usage_limit>\n",
                                      [&](XML_READER& xp) { return prefs.parse(xp, "", found, mask); }));
  EXPECT_DOUBLE_EQ(50, prefs.cpu_usage_limit);
}

// Has one setting before the venue block, two inside it and one after it, so the stored values
// tell which parts were read.
const char VENUES[] =
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<venue name=\"home\">\n<cpu_usage_limit>10</cpu_usage_limit>\n"
    "<run_on_batteries>1</run_on_batteries>\n</venue>\n"
    "<disk_max_used_pct>70</disk_max_used_pct>\n";

TEST(GlobalPrefsVenues, OtherVenuesAreSkipped) {
  Parsed p = parse_prefs(VENUES);
  ASSERT_EQ(0, p.result);
  EXPECT_FALSE(p.found_venue);
  // Had the block not been skipped, its 10 would have replaced the 50. Reading then goes on behind
  // it, which gives the 70 below.
  EXPECT_DOUBLE_EQ(50, p.prefs.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(70, p.prefs.disk_max_used_pct);
  EXPECT_FALSE(p.prefs.run_on_batteries);
}

TEST(GlobalPrefsVenues, ChosenVenueStartsFromTheDefaults) {
  // Reading ends with the matching venue, so the result holds the values of the block and not
  // those that follow it.
  Parsed p = parse_prefs(VENUES, "home");
  ASSERT_EQ(0, p.result);
  EXPECT_TRUE(p.found_venue);
  EXPECT_DOUBLE_EQ(10, p.prefs.cpu_usage_limit);
  EXPECT_TRUE(p.prefs.run_on_batteries);
  EXPECT_DOUBLE_EQ(90, p.prefs.disk_max_used_pct);  // after the venue: not read
  EXPECT_TRUE(p.mask.cpu_usage_limit);
}

TEST(GlobalPrefsWriter, DefaultsGiveThirtySixFieldLines) {
  GLOBAL_PREFS prefs;
  std::string text = streamed([&](TEXT_STREAM& out) { prefs.write(out); });
  // The two extra lines are the outer start and end tags.
  EXPECT_EQ(36 + 2, count_lines(text));
  // Position 0 pins the text to the very start, not just somewhere in the output.
  EXPECT_EQ(0u, text.find("<global_preferences>\n   <source_project></source_project>\n"
                          "   <mod_time>0.000000</mod_time>\n"
                          "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"));
  // Fractions are written as percentages, so a stored 0.5 comes out as 50.
  EXPECT_THAT(text, HasSubstr("   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"));
  EXPECT_THAT(text, HasSubstr("   <override_file_present>0</override_file_present>\n"
                              "   <network_wifi_only>0</network_wifi_only>\n"
                              "</global_preferences>\n"));
  // An unset max_cpus and unset day ranges leave no trace; the round trip below shows them
  // appearing once set.
  EXPECT_THAT(text, Not(HasSubstr("max_cpus")));
  EXPECT_THAT(text, Not(HasSubstr("day_prefs")));
}

TEST(GlobalPrefsRoundTrip, DayRangesAndFractionsComeBack) {
  GLOBAL_PREFS prefs;
  prefs.max_cpus = 3;
  prefs.ram_max_used_busy_fraction = 1.0;
  prefs.cpu_usage_limit = 37.5;
  prefs.cpu_hours.start_hour = 7;
  prefs.cpu_hours.end_hour = 19;
  // Day 3 has both kinds of range and day 5 just the network one, so the writer must merge the
  // first into one block and leave the CPU hours out of the second. The hours fit the two decimals
  // they are written with.
  prefs.cpu_hours.days[3] = HOUR_RANGE{true, 9.5, 12.25};
  prefs.net_hours.days[3] = HOUR_RANGE{true, 1, 2};
  prefs.net_hours.days[5] = HOUR_RANGE{true, 22, 23};
  std::string text = streamed([&](TEXT_STREAM& out) { prefs.write(out); });
  EXPECT_THAT(text, HasSubstr("   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"));
  EXPECT_THAT(text, HasSubstr("   <max_cpus>3</max_cpus>\n   <day_prefs>\n"
                              "      <day_of_week>3</day_of_week>\n"
                              "      <start_hour>9.50</start_hour>\n"
                              "      <end_hour>12.25</end_hour>\n"
                              "      <net_start_hour>1.00</net_start_hour>\n"
                              "      <net_end_hour>2.00</net_end_hour>\n   </day_prefs>\n"));

  Parsed p;
  // The written text already has its outer element, so parse_prefs, which would add a second one,
  // is not used.
  p.result = parse_text(text, [&](XML_READER& xp) { return p.prefs.parse(xp, "", p.found_venue, p.mask); });
  ASSERT_EQ(0, p.result);
  // Comparing whole texts also covers written fields that have no check of their own here.
  EXPECT_EQ(text, streamed([&](TEXT_STREAM& out) { p.prefs.write(out); }));
  EXPECT_DOUBLE_EQ(12.25, p.prefs.cpu_hours.days[3].end_hour);
  EXPECT_TRUE(p.prefs.net_hours.days[5].is_set);
  EXPECT_FALSE(p.prefs.cpu_hours.days[5].is_set);
  EXPECT_EQ(3, p.prefs.max_cpus);
}

}  // namespace
