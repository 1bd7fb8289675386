/*
 * Fills the preference record from XML in layers: starting values first, then each element read
 * replaces one of them. parse() sets the starting values and hands over to parse_override, which
 * can also run alone to lay a second set over values already held. parse_override decides which
 * tags count, general ones or those of the wanted venue, and read_preference stores each with its
 * conversion and limits. Daily windows go to parse_day, which reads up to its own end tag on the
 * same scanner. An element that is absent leaves the earlier value in place, so the order of the
 * layers decides the result.
 */
#include "records/global_prefs.h"

#include <cstring>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/xml_lines.h"
#include "records/field_readers.h"

void WEEK_SCHEDULE::clear() {
  start_hour = 0;
  end_hour = 0;
  for (HOUR_SPAN& day : days) day = HOUR_SPAN{false, 0, 0};
}

// Also run when the wanted venue begins, which is why mod_time, the source texts and host_specific
// stay out of it: values read for them before the venue survive.
void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_schedule.clear();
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
  net_schedule.clear();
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

void GLOBAL_PREFS::init() {
  defaults();
  mod_time = 0;
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  host_specific = false;
}

// Must follow defaults(), which sets some of these flags the other way, such as run_if_user_active
// to true. In the reverse order an absent element would mean the default instead of the value
// here.
void GLOBAL_PREFS::reset_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_SCANNER& xs, const char* venue, bool& found_venue) {
  init();
  reset_flags();
  return parse_override(xs, venue, found_venue);
}

// A double that must not be negative.
static bool read_non_negative(XML_SCANNER& xs, const char* name, double& value) {
  if (!read_finite_double(xs, name, value)) return false;
  if (value < 0) value = 0;
  return true;
}

// A percentage element stored as a fraction; 0 counts as 100 when
// zero_is_all is set.
static bool read_fraction(XML_SCANNER& xs, const char* name, double& fraction, bool zero_is_all) {
  // Starts from the current value, so an element that is consumed but not finite gives back the
  // old fraction, apart from rounding. A text of 50 gives 0.5.
  double pct = fraction * 100;
  if (!read_finite_double(xs, name, pct)) return false;
  if (pct == 0 && zero_is_all) pct = 100;
  fraction = pct / 100;
  return true;
}

// Reads the preference element the current tag opens, with its conversion.
// False when the tag is no preference, or its element could not be read.
static bool read_preference(XML_SCANNER& xs, GLOBAL_PREFS& p) {
  double d = 0;
  if (read_finite_double(xs, "mod_time", d)) {
    // A modification time in the future is cut to the present time; a value that is not finite
    // leaves d at 0.
    double now = wall_time();
    p.mod_time = d > now ? now : d;
    return true;
  }
  if (read_finite_double(xs, "battery_charge_min_pct", p.battery_charge_min_pct)) return true;
  if (read_finite_double(xs, "battery_max_temperature", p.battery_max_temperature)) return true;
  if (xs.element_bool("confirm_before_connecting", p.confirm_before_connecting)) return true;
  if (read_finite_double(xs, "cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes)) {
    // Zero, negative and tiny periods fall back to the default of 60 minutes.
    if (p.cpu_scheduling_period_minutes < 0.0001) p.cpu_scheduling_period_minutes = 60;
    return true;
  }
  // These set the window for the whole week. The same names inside <day_prefs> are consumed by
  // parse_day and do not get here.
  if (read_finite_double(xs, "start_hour", p.cpu_schedule.start_hour)) return true;
  if (read_finite_double(xs, "end_hour", p.cpu_schedule.end_hour)) return true;
  // 0 fails the range test below, so an element with 0, 150 or a NaN leaves the limit as it was.
  d = 0;
  if (read_finite_double(xs, "cpu_usage_limit", d)) {
    if (d > 0 && d <= 100) p.cpu_usage_limit = d;
    return true;
  }
  // Here 0 is a valid value, so the starting value is -1: an element that is not finite then
  // changes nothing.
  d = -1;
  if (read_finite_double(xs, "daily_xfer_limit_mb", d)) {
    if (d >= 0) p.daily_xfer_limit_mb = d;
    return true;
  }
  int n = 0;
  if (xs.element_int("daily_xfer_period_days", n)) {
    if (n >= 0) p.daily_xfer_period_days = n;
    return true;
  }
  if (read_non_negative(xs, "disk_interval", p.disk_interval)) return true;
  if (read_finite_double(xs, "disk_max_used_gb", p.disk_max_used_gb)) return true;
  if (read_finite_double(xs, "disk_max_used_pct", p.disk_max_used_pct)) return true;
  if (read_finite_double(xs, "disk_min_free_gb", p.disk_min_free_gb)) return true;
  if (xs.element_bool("dont_verify_images", p.dont_verify_images)) return true;
  if (xs.element_bool("hangup_if_dialed", p.hangup_if_dialed)) return true;
  if (read_finite_double(xs, "idle_time_to_run", p.idle_time_to_run)) return true;
  if (xs.element_bool("leave_apps_in_memory", p.leave_apps_in_memory)) return true;
  if (read_non_negative(xs, "max_bytes_sec_down", p.max_bytes_sec_down)) return true;
  if (read_non_negative(xs, "max_bytes_sec_up", p.max_bytes_sec_up)) return true;
  if (xs.element_int("max_cpus", p.max_cpus)) {
    if (p.max_cpus < 0) p.max_cpus = 0;
    return true;
  }
  if (read_finite_double(xs, "max_ncpus_pct", p.max_ncpus_pct)) {
    if (p.max_ncpus_pct < 0) p.max_ncpus_pct = 0;
    if (p.max_ncpus_pct > 100) p.max_ncpus_pct = 100;
    return true;
  }
  if (read_finite_double(xs, "net_start_hour", p.net_schedule.start_hour)) return true;
  if (read_finite_double(xs, "net_end_hour", p.net_schedule.end_hour)) return true;
  if (xs.element_bool("network_wifi_only", p.network_wifi_only)) return true;
  // For the two RAM shares 0 means all, so 0 is stored as 1.0. The virtual memory share further
  // down passes false and keeps 0.
  if (read_fraction(xs, "ram_max_used_busy_pct", p.ram_max_used_busy_fraction, true)) return true;
  if (read_fraction(xs, "ram_max_used_idle_pct", p.ram_max_used_idle_fraction, true)) return true;
  if (xs.element_bool("run_gpu_if_user_active", p.run_gpu_if_user_active)) return true;
  if (xs.element_bool("run_if_user_active", p.run_if_user_active)) return true;
  if (xs.element_bool("run_on_batteries", p.run_on_batteries)) return true;
  if (read_finite_double(xs, "suspend_cpu_usage", p.suspend_cpu_usage)) return true;
  if (read_finite_double(xs, "suspend_if_no_recent_input", p.suspend_if_no_recent_input))
    return true;
  if (read_fraction(xs, "vm_max_used_pct", p.vm_max_used_fraction, false)) return true;
  if (read_non_negative(xs, "work_buf_additional_days", p.work_buf_additional_days)) return true;
  if (read_non_negative(xs, "work_buf_min_days", p.work_buf_min_days)) return true;
  if (read_text_field(xs, "source_project", p.source_project)) return true;
  if (read_text_field(xs, "source_scheduler", p.source_scheduler)) return true;
  if (xs.element_bool("host_specific", p.host_specific)) return true;
  // The result of parse_day is not looked at: a day it rejects leaves both schedules alone, and
  // reading goes on with the next tag.
  if (xs.tag_is("day_prefs")) {
    p.parse_day(xs);
    return true;
  }
  return false;
}

int GLOBAL_PREFS::parse_override(XML_SCANNER& xs, const char* venue, bool& found_venue) {
  // A null venue is treated as the empty name, so strcmp below has a valid string.
  if (!venue) venue = "";
  bool in_venue = false;
  bool in_wanted_venue = false;
  found_venue = false;
  char attrs[256];
  for (;;) {
    attrs[0] = '\0';
    if (xs.next_tag(attrs, sizeof(attrs))) return ERR_XML_PARSE;
    if (!xs.is_tag) continue;
    // Passing over the opening tag lets a caller start either before or after it.
    if (xs.tag_is("global_preferences")) continue;
    if (xs.tag_is("/global_preferences")) return 0;
    if (in_venue) {
      if (xs.tag_is("/venue")) {
        // The wanted venue is complete: what follows it must not override it.
        if (in_wanted_venue) return 0;
        in_venue = false;
        continue;
      }
      // Tags of an unwanted venue are dropped one at a time until its </venue>.
      if (!in_wanted_venue) continue;
    } else if (strstr(xs.tag_buf, "venue")) {
      char name[256];
      line_attr(attrs, "name", name, sizeof(name));
      in_venue = true;
      if (strcmp(name, venue) == 0) {
        // The wanted venue replaces the general preferences and does not add to them: with a
        // general max_cpus of 4 and none in the venue, the result is 0. The flags are reset after
        // the defaults, in the same order as in parse().
        defaults();
        reset_flags();
        found_venue = true;
        in_wanted_venue = true;
      }
      continue;
    }
    if (read_preference(xs, *this)) continue;
    xs.skip_element(xs.tag_buf, false, "GLOBAL_PREFS::parse_override");
  }
}

// Collects everything in locals and stores it after the end tag, because <day_of_week> may follow
// the hours and a bad day must change nothing. One hour given is enough to set a window, the other
// being 0: day 3 with only end_hour 17 gets a CPU window from 0 to 17, and its network window is
// untouched.
int GLOBAL_PREFS::parse_day(XML_SCANNER& xs) {
  int day = -1;
  double start_hour = 0;
  double end_hour = 0;
  double net_start_hour = 0;
  double net_end_hour = 0;
  bool cpu_given = false;
  bool net_given = false;
  for (;;) {
    if (xs.next_tag()) return ERR_XML_PARSE;
    if (!xs.is_tag) continue;
    if (xs.tag_is("/day_prefs")) break;
    if (xs.element_int("day_of_week", day)) continue;
    if (read_finite_double(xs, "start_hour", start_hour)) {
      cpu_given = true;
      continue;
    }
    if (read_finite_double(xs, "end_hour", end_hour)) {
      cpu_given = true;
      continue;
    }
    if (read_finite_double(xs, "net_start_hour", net_start_hour)) {
      net_given = true;
      continue;
    }
    if (read_finite_double(xs, "net_end_hour", net_end_hour)) {
      net_given = true;
      continue;
    }
    xs.skip_element(xs.tag_buf, true, "GLOBAL_PREFS::parse_day");
  }
  // day starts at -1, so a block without <day_of_week> is refused here as well.
  if (day < 0 || day > 6) return ERR_XML_PARSE;
  if (cpu_given) cpu_schedule.days[day] = HOUR_SPAN{true, start_hour, end_hour};
  if (net_given) net_schedule.days[day] = HOUR_SPAN{true, net_start_hour, net_end_hour};
  return 0;
}
