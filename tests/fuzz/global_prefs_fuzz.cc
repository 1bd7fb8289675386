// The computing preferences, venues included, as init_data.xml carries them.
// Input: the venue name on the first line, then what follows the
// <global_preferences> start tag.
#include <cmath>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "records/global_prefs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Covers the week-wide hours and those of each entry in days. Only NaN and infinity fail here; a
// start later than its end passes.
void check_schedule(const WEEK_SCHEDULE& s) {
  FUZZ_CHECK(std::isfinite(s.start_hour) && std::isfinite(s.end_hour));
  for (const HOUR_SPAN& day : s.days) {
    FUZZ_CHECK(std::isfinite(day.start_hour) && std::isfinite(day.end_hour));
  }
}

// What the driver takes its caps from, and every other number, stays usable.
void check_prefs(const GLOBAL_PREFS& p) {
  // Zero fails and 100 passes. NaN fails as well, since comparisons with it are false.
  FUZZ_CHECK(p.cpu_usage_limit > 0 && p.cpu_usage_limit <= 100);
  // Infinity would satisfy >= 0, so finiteness is tested separately.
  FUZZ_CHECK(std::isfinite(p.max_bytes_sec_down) && p.max_bytes_sec_down >= 0);
  FUZZ_CHECK(std::isfinite(p.max_bytes_sec_up) && p.max_bytes_sec_up >= 0);
  FUZZ_CHECK(p.max_ncpus_pct >= 0 && p.max_ncpus_pct <= 100);
  FUZZ_CHECK(p.max_cpus >= 0);
  FUZZ_CHECK(p.cpu_scheduling_period_minutes >= 0.0001);
  const double values[] = {
      p.mod_time,
      p.battery_charge_min_pct,
      p.battery_max_temperature,
      p.daily_xfer_limit_mb,
      p.disk_interval,
      p.disk_max_used_gb,
      p.disk_max_used_pct,
      p.disk_min_free_gb,
      p.idle_time_to_run,
      p.ram_max_used_busy_fraction,
      p.ram_max_used_idle_fraction,
      p.suspend_cpu_usage,
      p.suspend_if_no_recent_input,
      p.vm_max_used_fraction,
      p.work_buf_additional_days,
      p.work_buf_min_days,
  };
  for (double v : values) FUZZ_CHECK(std::isfinite(v));
  check_schedule(p.cpu_schedule);
  check_schedule(p.net_schedule);
  // The search is bounded by the array's size, so an unterminated field fails the check instead of
  // being read past its end.
  FUZZ_CHECK(memchr(p.source_project, '\0', sizeof p.source_project) != nullptr);
  FUZZ_CHECK(memchr(p.source_scheduler, '\0', sizeof p.source_scheduler) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Without a newline the whole input becomes the venue and doc is empty.
  std::string venue = input.line();
  std::string doc = input.rest();
  MIO_STREAM stream;
  // Only a pointer is passed, with no length, so a NUL byte inside the input looks like the end of
  // the document.
  stream.use_read_buffer(doc.c_str());
  XML_SCANNER xs(&stream);
  GLOBAL_PREFS prefs;
  bool found_venue = false;
  int rc = prefs.parse(xs, venue.c_str(), found_venue);
  FUZZ_CHECK(rc == 0 || rc == ERR_XML_PARSE);
  // Runs after ERR_XML_PARSE too: preferences left half read by a failed parse must meet the same
  // limits.
  check_prefs(prefs);
  return 0;
}
