/*
 * Reads the user's preferences from XML into one flat record and writes that record back as XML. A
 * full parse resets the record and then runs the override reader; an override read on its own
 * starts from what the record already holds, so elements that are absent leave their fields alone
 * unless a matching venue resets them. Each tag is offered first to the readers without a mask
 * flag, then to the rows of PREF_ELEMENTS, then to the per-day reader, and is skipped when none
 * takes it. Range limits are applied while a value is stored, so the writer prints the fields
 * without checking them again.
 */
#include "records/global_prefs.h"

#include <cstring>

#include "records/record_fields.h"
#include "support/base.h"
#include "support/tag_parse.h"
#include "support/xml_reader.h"

void WEEKLY_HOURS::clear() { zero_record(*this); }

void GLOBAL_PREFS_MASK::clear() { zero_record(*this); }

// The scales differ between fields. The RAM and VM limits are fractions, so 0.9 is 90%, while
// cpu_usage_limit and the fields whose names end in pct hold plain percentages. A matching venue
// in parse_override also restarts from these values, so a change here affects both a fresh record
// and a venue.
void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_hours.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_hours.clear();
  network_wifi_only = false;
  ram_max_used_busy_fraction = 0.5;
  ram_max_used_idle_fraction = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_fraction = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
}

// The five fields set after defaults() are the ones it leaves alone. Because parse_override calls
// defaults() and not init() for a matching venue, a mod_time or source_project read before the
// venue survives the restart.
void GLOBAL_PREFS::init() {
  defaults();
  mod_time = 0;
  source_project[0] = 0;
  source_scheduler[0] = 0;
  host_specific = false;
  override_file_present = false;
}

// Needs defaults() to have run first. run_gpu_if_user_active is not listed because its default is
// already false, whereas run_if_user_active and confirm_before_connecting default to true and
// would stay on when their elements are absent.
void GLOBAL_PREFS::reset_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

// The order matters: init() turns some flags on through defaults(), so reset_flags() must follow
// it, and both must precede the reading or they would wipe what was read.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask) {
  init();
  reset_flags();
  return parse_override(xp, venue, found_venue, mask);
}

namespace {

// NaN compares false with 0 and would come back unchanged, so the value has to pass through
// read_finite first.
double at_least_zero(double x) { return x < 0 ? 0 : x; }

// A percentage element stored as a fraction; 0 means "no limit", i.e. 100.
double fraction_of_pct(double pct, bool zero_is_full) {
  // With zero_is_full, 0 becomes 100 and the result is 1.0, while 50 gives 0.5. Without it 0 stays
  // 0.0, which is the case for vm_max_used_pct.
  if (zero_is_full && pct == 0) pct = 100;
  return pct / 100;
}

// The reader for one element: its name, its mask flag and how the value is
// stored. Each returns true when it consumed its element.
struct PREF_ELEMENT {
  const char* name;
  // Null for an element that raises no flag; read_masked tests for that before using the pointer.
  bool GLOBAL_PREFS_MASK::*flag;
  // A plain function pointer, so a row can hold a free function or a template instance but not a
  // lambda with captures.
  bool (*read)(XML_READER&, const char*, GLOBAL_PREFS&);
};

// Reads a number element and hands a finite value to `store`; true when this
// was the element. A value that is not finite (nan, inf) is dropped and the
// field keeps what it held: no preference can be infinite, and NaN passes
// every range check below.
template <typename STORE>
bool read_finite(XML_READER& xp, const char* name, STORE store) {
  double x;
  // False means the current tag is some other element, and the caller goes on to try its next
  // reader.
  if (!xp.read_double(name, x)) return false;
  if (is_finite(x)) store(x);
  // True even when the value was dropped, because the element has been consumed and must not be
  // offered to another reader or skipped again.
  return true;
}

// The field is a template argument, so each field gets its own function with the signature the
// table needs. The value is stored without a range limit.
template <double GLOBAL_PREFS::*FIELD>
bool plain_double(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) { p.*FIELD = x; });
}

// A negative number is stored as 0: -5 gives 0 and 12.5 stays 12.5.
template <double GLOBAL_PREFS::*FIELD>
bool non_negative_double(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) { p.*FIELD = at_least_zero(x); });
}

template <bool GLOBAL_PREFS::*FIELD>
bool plain_bool(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return xp.read_bool(name, p.*FIELD);
}

// The element carries a percentage and the field a fraction, so 75 is stored as 0.75. write()
// multiplies by 100 to get the percentage back.
template <double GLOBAL_PREFS::*FIELD, bool ZERO_IS_FULL>
bool pct_fraction(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double pct) { p.*FIELD = fraction_of_pct(pct, ZERO_IS_FULL); });
}

// HOURS picks the CPU or the network set and END the start or end hour. Only the every-day range
// in the base part of WEEKLY_HOURS is touched; the entries in days come from parse_day.
template <WEEKLY_HOURS GLOBAL_PREFS::*HOURS, double HOUR_RANGE::*END>
bool every_day_hour(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) { (p.*HOURS).*END = x; });
}

// Zero, negative and tiny periods fall back to the default of 60 minutes; 30 stays 30.
bool cpu_scheduling_period(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) { p.cpu_scheduling_period_minutes = x < 0.0001 ? 60 : x; });
}

// Clamps but keeps the percent scale: -5 becomes 0, 150 becomes 100, and 50 is stored as 50, not
// 0.5.
template <double GLOBAL_PREFS::*FIELD>
bool percent_0_100(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) { p.*FIELD = x < 0 ? 0 : x > 100 ? 100 : x; });
}

// A negative transfer limit or period is ignored: the field keeps its value.
bool daily_xfer_limit(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  return read_finite(xp, name, [&](double x) {
    if (x >= 0) p.daily_xfer_limit_mb = x;
  });
}

bool daily_xfer_period(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  int n;
  if (!xp.read_int(name, n)) return false;
  // A negative count leaves the field as it was, yet the element still counts as read and its mask
  // flag is raised.
  if (n >= 0) p.daily_xfer_period_days = n;
  return true;
}

bool max_cpus(XML_READER& xp, const char* name, GLOBAL_PREFS& p) {
  int n;
  if (!xp.read_int(name, n)) return false;
  // Negative counts collapse to 0, the value for which write() leaves the element out.
  p.max_cpus = n < 0 ? 0 : n;
  return true;
}

using P = GLOBAL_PREFS;
using M = GLOBAL_PREFS_MASK;

// One row per preference that a single element sets. A new preference needs a row here, a field, a
// value in defaults() and a line in write(), plus a mask flag unless the row passes nullptr. The
// rows are tried from the top until one consumes the tag.
const PREF_ELEMENT PREF_ELEMENTS[] = {
    {"battery_charge_min_pct", &M::battery_charge_min_pct, plain_double<&P::battery_charge_min_pct>},
    {"battery_max_temperature", &M::battery_max_temperature, plain_double<&P::battery_max_temperature>},
    {"confirm_before_connecting", &M::confirm_before_connecting, plain_bool<&P::confirm_before_connecting>},
    {"cpu_scheduling_period_minutes", &M::cpu_scheduling_period_minutes, cpu_scheduling_period},
    {"cpu_usage_limit", &M::cpu_usage_limit, percent_0_100<&P::cpu_usage_limit>},
    {"daily_xfer_limit_mb", &M::daily_xfer_limit_mb, daily_xfer_limit},
    {"daily_xfer_period_days", &M::daily_xfer_period_days, daily_xfer_period},
    {"disk_interval", &M::disk_interval, non_negative_double<&P::disk_interval>},
    {"disk_max_used_gb", &M::disk_max_used_gb, plain_double<&P::disk_max_used_gb>},
    {"disk_max_used_pct", &M::disk_max_used_pct, plain_double<&P::disk_max_used_pct>},
    {"disk_min_free_gb", &M::disk_min_free_gb, plain_double<&P::disk_min_free_gb>},
    {"dont_verify_images", &M::dont_verify_images, plain_bool<&P::dont_verify_images>},
    {"end_hour", &M::end_hour, every_day_hour<&P::cpu_hours, &HOUR_RANGE::end_hour>},
    {"hangup_if_dialed", &M::hangup_if_dialed, plain_bool<&P::hangup_if_dialed>},
    {"idle_time_to_run", &M::idle_time_to_run, plain_double<&P::idle_time_to_run>},
    {"leave_apps_in_memory", &M::leave_apps_in_memory, plain_bool<&P::leave_apps_in_memory>},
    {"max_bytes_sec_down", &M::max_bytes_sec_down, non_negative_double<&P::max_bytes_sec_down>},
    {"max_bytes_sec_up", &M::max_bytes_sec_up, non_negative_double<&P::max_bytes_sec_up>},
    {"max_cpus", &M::max_cpus, max_cpus},
    {"max_ncpus_pct", &M::max_ncpus_pct, percent_0_100<&P::max_ncpus_pct>},
    {"net_end_hour", &M::net_end_hour, every_day_hour<&P::net_hours, &HOUR_RANGE::end_hour>},
    {"net_start_hour", &M::net_start_hour, every_day_hour<&P::net_hours, &HOUR_RANGE::start_hour>},
    // Read, but its mask flag stays clear.
    {"network_wifi_only", nullptr, plain_bool<&P::network_wifi_only>},
    {"ram_max_used_busy_pct", &M::ram_max_used_busy_pct, pct_fraction<&P::ram_max_used_busy_fraction, true>},
    {"ram_max_used_idle_pct", &M::ram_max_used_idle_pct, pct_fraction<&P::ram_max_used_idle_fraction, true>},
    {"run_if_user_active", &M::run_if_user_active, plain_bool<&P::run_if_user_active>},
    {"run_gpu_if_user_active", &M::run_gpu_if_user_active, plain_bool<&P::run_gpu_if_user_active>},
    {"run_on_batteries", &M::run_on_batteries, plain_bool<&P::run_on_batteries>},
    {"start_hour", &M::start_hour, every_day_hour<&P::cpu_hours, &HOUR_RANGE::start_hour>},
    {"suspend_cpu_usage", &M::suspend_cpu_usage, plain_double<&P::suspend_cpu_usage>},
    {"suspend_if_no_recent_input", &M::suspend_if_no_recent_input,
     plain_double<&P::suspend_if_no_recent_input>},
    {"vm_max_used_pct", &M::vm_max_used_pct, pct_fraction<&P::vm_max_used_fraction, false>},
    {"work_buf_additional_days", &M::work_buf_additional_days,
     non_negative_double<&P::work_buf_additional_days>},
    {"work_buf_min_days", &M::work_buf_min_days, non_negative_double<&P::work_buf_min_days>},
};

// Elements without a mask flag.
bool read_unmasked(XML_READER& xp, GLOBAL_PREFS& p) {
  if (read_finite(xp, "mod_time", [&](double x) { p.mod_time = x; })) {
    double now = wall_clock();
    // A time ahead of this host's clock is cut back to the present: with the clock at 1000, a
    // mod_time of 1500 is stored as 1000.
    if (p.mod_time > now) p.mod_time = now;
    return true;
  }
  return read_text_cut(xp, "source_project", p.source_project) ||
         read_text_cut(xp, "source_scheduler", p.source_scheduler) ||
         xp.read_bool("host_specific", p.host_specific);
}

bool read_masked(XML_READER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
  for (const PREF_ELEMENT& e : PREF_ELEMENTS) {
    if (!e.read(xp, e.name, p)) continue;
    // The flag says that the element was present, not that its value was accepted; a negative
    // daily_xfer_limit_mb raises it too.
    if (e.flag) mask.*e.flag = true;
    return true;
  }
  return false;
}

// Hours that start and end at the same time restrict nothing.
void clear_empty_hour_flags(const GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
  // Compares the values the record ends up with, so a start of 9 and an end of 9 clear both flags
  // while the fields keep their 9. Hours that were never given are 0 and 0 after a reset and count
  // as equal as well.
  if (p.cpu_hours.start_hour == p.cpu_hours.end_hour) {
    mask.start_hour = false;
    mask.end_hour = false;
  }
  if (p.net_hours.start_hour == p.net_hours.end_hour) {
    mask.net_start_hour = false;
    mask.net_end_hour = false;
  }
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
  char attrs[256];
  // in_venue is true inside any venue element, in_chosen_venue only inside the one whose name
  // matches. Both false means the general part of the preferences.
  bool in_venue = false;
  bool in_chosen_venue = false;
  found_venue = false;
  // Only the mask starts afresh; the fields keep their earlier values, so the mask describes this
  // read alone.
  mask.clear();
  for (;;) {
    attrs[0] = 0;
    if (xp.next_item(attrs, sizeof attrs)) break;
    if (!xp.item_is_tag) continue;
    if (xp.item_is("global_preferences")) continue;
    if (xp.item_is("/global_preferences")) {
      // Has to wait for the end tag, since start and end hours are separate elements and may come
      // in either order.
      clear_empty_hour_flags(*this, mask);
      return 0;
    }
    if (in_venue) {
      if (xp.item_is("/venue")) {
        // The chosen venue ends the parse, so general elements placed after it are not read and
        // the reader is left just past its end tag.
        if (in_chosen_venue) return 0;
        in_venue = false;
        continue;
      }
      // Children of another venue have the same names as general preferences, so they must be
      // dropped here before they reach the readers below.
      if (!in_chosen_venue) continue;
    } else if (strstr(xp.item, "venue")) {
      char name[256];
      line_attr(attrs, "name", name, sizeof name);
      in_venue = true;
      if (strcmp(name, venue) != 0) continue;
      in_chosen_venue = true;
      found_venue = true;
      // The venue replaces the general preferences instead of adding to them. If the general part
      // set cpu_usage_limit to 50 and the venue does not mention it, the result is the default
      // 100, and the mask forgets the general elements too.
      defaults();
      reset_flags();
      mask.clear();
      continue;
    }
    if (read_unmasked(xp, *this) || read_masked(xp, *this, mask)) continue;
    if (xp.item_is("day_prefs")) {
      // A malformed day ends the whole parse with an error; days stored before it remain.
      if (parse_day(xp)) return ERR_XML_PARSE;
      continue;
    }
    xp.skip_element(xp.item, false, "GLOBAL_PREFS::parse_override");
  }
  return ERR_XML_PARSE;
}

// One hour of a day's range; a finite value marks the range as set.
static bool read_hour(XML_READER& xp, const char* name, HOUR_RANGE& range, double HOUR_RANGE::*hour) {
  return read_finite(xp, name, [&](double x) {
    range.*hour = x;
    range.is_set = true;
  });
}

int GLOBAL_PREFS::parse_day(XML_READER& xp) {
  // Stays -1 when no day_of_week is given, which the range check at the end tag rejects.
  int day = -1;
  // The hours are collected here and copied at the end tag, because day_of_week may follow them
  // and a bad day must change nothing. Both ranges start zeroed, so a lone start_hour of 8 yields
  // the range 8 to 0.
  HOUR_RANGE cpu = HOUR_RANGE(), net = HOUR_RANGE();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/day_prefs")) {
      if (day < 0 || day > 6) return ERR_XML_PARSE;
      // A range with equal ends is not stored, and the day keeps what it had before. A later
      // day_prefs for the same day replaces the earlier range.
      if (cpu.is_set && cpu.start_hour != cpu.end_hour) cpu_hours.days[day] = cpu;
      if (net.is_set && net.start_hour != net.end_hour) net_hours.days[day] = net;
      return 0;
    }
    if (xp.read_int("day_of_week", day)) continue;
    if (read_hour(xp, "start_hour", cpu, &HOUR_RANGE::start_hour) ||
        read_hour(xp, "end_hour", cpu, &HOUR_RANGE::end_hour) ||
        read_hour(xp, "net_start_hour", net, &HOUR_RANGE::start_hour) ||
        read_hour(xp, "net_end_hour", net, &HOUR_RANGE::end_hour)) {
      continue;
    }
    xp.skip_element(xp.item, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_PARSE;
}

// The format string and the argument list run in parallel, so an element added to one needs its
// argument at the same position in the other. Flags are printed as 1 or 0, and the three stored
// fractions are multiplied by 100 to match their pct elements.
int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
  out.print(
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <override_file_present>%d</override_file_present>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      source_project, mod_time, battery_charge_min_pct, battery_max_temperature, run_on_batteries ? 1 : 0,
      run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0, suspend_if_no_recent_input,
      suspend_cpu_usage, cpu_hours.start_hour, cpu_hours.end_hour, net_hours.start_hour, net_hours.end_hour,
      leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0,
      dont_verify_images ? 1 : 0, work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
      cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
      vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100, ram_max_used_idle_fraction * 100,
      idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
      daily_xfer_period_days, override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
  // Left out when 0; a full parse then restores 0 from the defaults.
  if (max_cpus) out.print("   <max_cpus>%d</max_cpus>\n", max_cpus);
  for (int day = 0; day < 7; day++) {
    const HOUR_RANGE& cpu = cpu_hours.days[day];
    const HOUR_RANGE& net = net_hours.days[day];
    // Only days with a range of their own are written, and for each just the CPU or network half
    // that is set, so a reader does not take an unset half for a range.
    if (!cpu.is_set && !net.is_set) continue;
    out.print("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.is_set) {
      // Two decimals keep a day's hours to a hundredth of an hour, so 8.5 is written as 8.50; the
      // every-day hours above have six.
      out.print("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n", cpu.start_hour,
                cpu.end_hour);
    }
    if (net.is_set) {
      out.print("      <net_start_hour>%.02f</net_start_hour>\n      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
    }
    out.print("   </day_prefs>\n");
  }
  out.print("</global_preferences>\n");
  return 0;
}
