// The computing preferences in force, sent by the client inside
// init_data.xml (<global_preferences>), possibly with alternative sets per
// venue. The driver takes the VM's CPU and network caps from them.
#pragma once

#include "lib/xml_scanner.h"

// One daily window, hours since midnight.
struct HOUR_SPAN {
  bool present;
  double start_hour;
  double end_hour;
};

// A window for every day, and windows for single days (index: day of week 0
// to 6, as in the XML).
struct WEEK_SCHEDULE {
  double start_hour;
  double end_hour;
  HOUR_SPAN days[7];

  void clear();
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  WEEK_SCHEDULE cpu_schedule;
  double cpu_usage_limit;  // percentage of CPU time, above 0 and at most 100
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
  double max_bytes_sec_down;  // 0: no limit
  double max_bytes_sec_up;    // 0: no limit
  int max_cpus;
  double max_ncpus_pct;
  WEEK_SCHEDULE net_schedule;
  bool network_wifi_only;
  double ram_max_used_busy_fraction;  // <ram_max_used_busy_pct> / 100
  double ram_max_used_idle_fraction;  // <ram_max_used_idle_pct> / 100
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_fraction;  // <vm_max_used_pct> / 100
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;

  GLOBAL_PREFS() { init(); }
  // The default of every preference and empty schedules; mod_time, the
  // source texts and host_specific are left alone.
  void defaults();
  // defaults() plus mod_time 0, empty source texts, host_specific false.
  void init();
  // The seven flags that the preference file must set to turn on: run on
  // batteries, run while the user is active, leave applications in memory,
  // confirm before connecting, hang up, don't verify images off; wifi-only on.
  void reset_flags();

  // After <global_preferences>: init(), reset_flags(), parse_override().
  int parse(XML_SCANNER& xs, const char* venue, bool& found_venue);
  // Reads the elements over the values already held. Only the venue named
  // `venue` is read (found_venue tells whether it was there; reading then
  // stops at its </venue>), other venues are passed over. 0 at the end,
  // ERR_XML_PARSE when the input ends first.
  int parse_override(XML_SCANNER& xs, const char* venue, bool& found_venue);
  // After <day_prefs>: one day's CPU and network windows. ERR_XML_PARSE when
  // the input ends first or the day is not 0 to 6 (nothing changes then).
  int parse_day(XML_SCANNER& xs);
};
