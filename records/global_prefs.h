// GLOBAL_PREFS: the user's computing preferences, carried inside
// "init_data.xml" as "global_preferences". The job driver uses the CPU limit,
// the two byte-rate limits and the daily transfer limit; the rest travels so
// that the init data can be written back unchanged.
//
// Plain copyable records that own nothing; one thread at a time.
// Percent elements ("*_pct") are stored as fractions.
#pragma once

struct TEXT_STREAM;
struct XML_READER;

// Hours of the day, 0..24.
struct HOUR_RANGE {
  bool is_set;
  double start_hour;
  double end_hour;
};

// The range for every day (its is_set is unused), then one range per day,
// Sunday (0) to Saturday (6), each set only when that day has its own.
// All zero and unset means no restriction.
struct WEEKLY_HOURS : public HOUR_RANGE {
  HOUR_RANGE days[7];
  WEEKLY_HOURS() { clear(); }
  void clear();
};

// Which elements a parse has read; one flag per element that sets a field.
// The CPU and network hour flags are cleared again when start equals end;
// network_wifi_only is never set.
struct GLOBAL_PREFS_MASK {
  bool battery_charge_min_pct;
  bool battery_max_temperature;
  bool confirm_before_connecting;
  bool cpu_scheduling_period_minutes;
  bool cpu_usage_limit;
  bool daily_xfer_limit_mb;
  bool daily_xfer_period_days;
  bool disk_interval;
  bool disk_max_used_gb;
  bool disk_max_used_pct;
  bool disk_min_free_gb;
  bool dont_verify_images;
  bool end_hour;
  bool hangup_if_dialed;
  bool idle_time_to_run;
  bool leave_apps_in_memory;
  bool max_bytes_sec_down;
  bool max_bytes_sec_up;
  bool max_cpus;
  bool max_ncpus_pct;
  bool net_end_hour;
  bool net_start_hour;
  bool network_wifi_only;
  bool ram_max_used_busy_pct;
  bool ram_max_used_idle_pct;
  bool run_if_user_active;
  bool run_gpu_if_user_active;
  bool run_on_batteries;
  bool start_hour;
  bool suspend_cpu_usage;
  bool suspend_if_no_recent_input;
  bool vm_max_used_pct;
  bool work_buf_additional_days;
  bool work_buf_min_days;

  GLOBAL_PREFS_MASK() { clear(); }
  void clear();
};

struct GLOBAL_PREFS {
  double mod_time;  // seconds since the epoch; never in the future after a parse
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  WEEKLY_HOURS cpu_hours;
  double cpu_usage_limit;  // percent, 0..100
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  WEEKLY_HOURS net_hours;
  bool network_wifi_only;
  double ram_max_used_busy_fraction;
  double ram_max_used_idle_fraction;
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_fraction;
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;  // not parsed; written

  GLOBAL_PREFS() { init(); }
  // The defaults, with mod_time 0, no source project or scheduler and not
  // host specific.
  void init();
  // The defaults of every field except mod_time, source_project,
  // source_scheduler, host_specific and override_file_present; both weekly
  // hour sets cleared.
  void defaults();
  // Turns off the flags a parse reads as "element present": run_on_batteries,
  // run_if_user_active, leave_apps_in_memory, confirm_before_connecting,
  // hangup_if_dialed, dont_verify_images; turns network_wifi_only on.
  void reset_flags();

  // init, reset_flags, then parse_override. The reader stands after
  // "<global_preferences>" (or before it: that tag is passed over).
  [[nodiscard]] int parse(XML_READER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
  // Reads up to "/global_preferences", or up to the end of the venue named
  // `venue` (elements outside other venues are read; a matching venue starts
  // again from the defaults). 0, or -112 on an XML error (fields read so far
  // are kept).
  [[nodiscard]] int parse_override(XML_READER& xp, const char* venue, bool& found_venue,
                                   GLOBAL_PREFS_MASK& mask);
  // The body of one "day_prefs" element. -112 at the end of input or for a
  // day outside 0..6 (nothing changes then).
  [[nodiscard]] int parse_day(XML_READER& xp);
  // Writes "<global_preferences>" ... "</global_preferences>". Returns 0.
  int write(TEXT_STREAM& out) const;
};
