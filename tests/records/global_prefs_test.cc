/*
 * Checks how preferences are read from XML: defaults, limits on values, choice of venue, day
 * windows and overrides. Many tests use the local parse helper; others build their own ScanText
 * because they look at the scanner afterwards or call parse_override or parse_day.
 * GLOBAL_PREFS::parse starts from init() and discards what the record held, while parse_override
 * reads on top of it. A successful parse ends at </global_preferences>, or at </venue> once the
 * wanted venue has been read.
 */
#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "tests/records/scan_text.h"

namespace {

// A fixed present moment, so that the limit on mod_time can be tested with exact numbers.
double fixed_now() { return 1700000000.0; }

// Runs one whole parse and returns its code. The scanner dies with this call, so tests that ask
// where parsing stopped cannot use it. The venue result is copied out when found is not null.
int parse(const std::string& body, GLOBAL_PREFS& prefs, const char* venue = "",
          bool* found = nullptr) {
  ScanText in(body);
  bool found_venue = false;
  int rc = prefs.parse(in.scanner, venue, found_venue);
  if (found) *found = found_venue;
  return rc;
}

TEST(GlobalPrefs, EmptyElementGivesDefaultsWithTheFlagsReset) {
  GLOBAL_PREFS p;
  // Neither value is a default, so both must be gone after the parse.
  p.cpu_usage_limit = 10;
  p.host_specific = true;
  ASSERT_EQ(0, parse("</global_preferences>", p));
  EXPECT_EQ(100, p.cpu_usage_limit);
  EXPECT_EQ(90, p.battery_charge_min_pct);
  EXPECT_EQ(0.1, p.disk_min_free_gb);
  EXPECT_EQ(0.5, p.ram_max_used_busy_fraction);
  EXPECT_EQ(0.75, p.vm_max_used_fraction);
  EXPECT_EQ(60, p.cpu_scheduling_period_minutes);
  EXPECT_FALSE(p.host_specific) << "parse starts from init()";
  // The flag reset.
  EXPECT_FALSE(p.run_if_user_active);
  // Parsing an empty element does not give the same flags as a new record: run_if_user_active and
  // confirm_before_connecting go from true to false, and network_wifi_only from false to true.
  // DefaultsKeepTimeAndSource checks the starting values.
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_FALSE(p.run_on_batteries);
}

TEST(GlobalPrefs, DefaultsKeepTimeAndSource) {
  GLOBAL_PREFS p;
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_FALSE(p.network_wifi_only);
  p.mod_time = 5;
  p.host_specific = true;
  p.cpu_usage_limit = 5;
  p.cpu_schedule.days[2].present = true;
  // defaults() resets the settings and the day windows but keeps mod_time and host_specific.
  // init(), called below, clears those two as well.
  p.defaults();
  EXPECT_EQ(5, p.mod_time);
  EXPECT_TRUE(p.host_specific);
  EXPECT_EQ(100, p.cpu_usage_limit);
  EXPECT_FALSE(p.cpu_schedule.days[2].present);
  p.init();
  EXPECT_EQ(0, p.mod_time);
  EXPECT_FALSE(p.host_specific);
}

// One element and the value it leaves in its field.
struct ValueCase {
  const char* xml;
  // Returns the field as a double, so that int fields such as max_cpus fit into the same table.
  std::function<double(const GLOBAL_PREFS&)> field;
  double expected;
};

TEST(GlobalPrefs, ValuesAreBoundedAndConverted) {
  auto cpu_limit = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
  auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; };
  auto idle = [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_fraction; };
  auto vm = [](const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; };
  auto ncpus_pct = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
  auto period = [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; };
  auto up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
  auto down = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; };
  auto max_cpus = [](const GLOBAL_PREFS& p) { return double(p.max_cpus); };
  auto buf_min = [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; };
  auto xfer_mb = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
  auto xfer_days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
  auto mod_time = [](const GLOBAL_PREFS& p) { return p.mod_time; };
  // Bad values are handled in different ways. cpu_usage_limit ignores anything not above 0 and up
  // to 100, so 50 followed by 150 stays 50, and a negative daily_xfer_limit_mb likewise keeps the
  // earlier 100. max_ncpus_pct is pulled to the nearest bound: 250 gives 100 and -5 gives 0.
  // Percentages become fractions, 30 giving 0.3; a RAM percentage of 0 means 1.0, while
  // vm_max_used_pct keeps 0 as 0. Negative or infinite upload rates become 0.
  const ValueCase cases[] = {
      {"<cpu_usage_limit>50</cpu_usage_limit>", cpu_limit, 50},
      {"<cpu_usage_limit>100</cpu_usage_limit>", cpu_limit, 100},
      {"<cpu_usage_limit>0.5</cpu_usage_limit>", cpu_limit, 0.5},
      {"<cpu_usage_limit>50</cpu_usage_limit><cpu_usage_limit>0</cpu_usage_limit>", cpu_limit, 50},
      {"<cpu_usage_limit>50</cpu_usage_limit><cpu_usage_limit>150</cpu_usage_limit>", cpu_limit,
       50},
      {"<cpu_usage_limit>-20</cpu_usage_limit>", cpu_limit, 100},
      {"<cpu_usage_limit>nan</cpu_usage_limit>", cpu_limit, 100},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0},
      {"<ram_max_used_busy_pct>30</ram_max_used_busy_pct>", busy, 0.3},
      {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", idle, 1.0},
      {"<vm_max_used_pct>80</vm_max_used_pct>", vm, 0.8},
      {"<vm_max_used_pct>0</vm_max_used_pct>", vm, 0},
      {"<max_ncpus_pct>250</max_ncpus_pct>", ncpus_pct, 100},
      {"<max_ncpus_pct>-5</max_ncpus_pct>", ncpus_pct, 0},
      {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>", period, 60},
      {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>", period, 30},
      {"<max_bytes_sec_up>-1</max_bytes_sec_up>", up, 0},
      {"<max_bytes_sec_up>inf</max_bytes_sec_up>", up, 0},
      {"<max_bytes_sec_down>-1e6</max_bytes_sec_down>", down, 0},
      {"<max_cpus>-2</max_cpus>", max_cpus, 0},
      {"<work_buf_min_days>-1</work_buf_min_days>", buf_min, 0},
      {"<daily_xfer_limit_mb>100</daily_xfer_limit_mb><daily_xfer_limit_mb>-1</"
       "daily_xfer_limit_mb>",
       xfer_mb, 100},
      {"<daily_xfer_period_days>-3</daily_xfer_period_days>", xfer_days, 0},
      {"<mod_time>1600000000</mod_time>", mod_time, 1600000000},
      {"<mod_time>1900000000</mod_time>", mod_time, 1700000000},  // future: now
  };
  // Has to be in place before the first parse and to last through the loop. With it, a mod_time of
  // 1900000000 lies in the future and is brought back to 1700000000.
  ScopedClockHook clock(fixed_now);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.xml);
    // A fresh record for each case, so no value carries over from the one before.
    GLOBAL_PREFS p;
    ASSERT_EQ(
        0, parse(std::string(c.xml) + "<disk_interval>7</disk_interval></global_preferences>", p));
    EXPECT_DOUBLE_EQ(c.expected, c.field(p));
    EXPECT_EQ(7, p.disk_interval) << "the next element is still read";
  }
}

TEST(GlobalPrefs, OtherVenuesAreSkipped) {
  GLOBAL_PREFS p;
  bool found = true;
  // The empty venue name is asked for, so "home" does not match. Its limit of 30 must not replace
  // 80, and its nested day_prefs must be skipped with it rather than taken as a top-level one.
  ASSERT_EQ(0, parse("<cpu_usage_limit>80</cpu_usage_limit>"
                     "<venue name=\"home\"><cpu_usage_limit>30</cpu_usage_limit>"
                     "<day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour></day_prefs>"
                     "</venue>"
                     "<max_bytes_sec_up>500</max_bytes_sec_up></global_preferences>",
                     p, "", &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(80, p.cpu_usage_limit);
  EXPECT_FALSE(p.cpu_schedule.days[2].present);
  EXPECT_EQ(500, p.max_bytes_sec_up) << "parsing goes on after the venue";
}

TEST(GlobalPrefs, TheWantedVenueReplacesWhatCameBeforeAndEndsTheParse) {
  // A venue without a name is the one wanted when the empty name is asked.
  ScanText in(
      "<source_project>p</source_project><mod_time>5</mod_time>"
      "<cpu_usage_limit>80</cpu_usage_limit><leave_apps_in_memory>1</leave_apps_in_memory>"
      "<venue><max_bytes_sec_up>700</max_bytes_sec_up></venue>"
      "<cpu_usage_limit>20</cpu_usage_limit></global_preferences>");
  GLOBAL_PREFS p;
  bool found = false;
  ASSERT_EQ(0, p.parse(in.scanner, "", found));
  EXPECT_TRUE(found);
  // Neither the 80 before the venue nor the 20 after it: meeting the wanted venue puts the
  // settings back to their defaults. The source project and mod_time, checked below, survive that
  // reset.
  EXPECT_EQ(100, p.cpu_usage_limit) << "values before the venue are discarded";
  EXPECT_FALSE(p.leave_apps_in_memory);
  EXPECT_TRUE(p.network_wifi_only) << "the flag reset is applied again";
  EXPECT_EQ(700, p.max_bytes_sec_up);
  EXPECT_STREQ("p", p.source_project);
  EXPECT_EQ(5, p.mod_time);
  // The scanner stands right behind </venue>, so the next item is the second cpu_usage_limit. A
  // caller cannot expect the end tag of the whole element to have been consumed.
  EXPECT_EQ("cpu_usage_limit", in.next()) << "nothing after </venue> is read";
}

TEST(GlobalPrefs, NamedVenueIsFoundAmongOthers) {
  GLOBAL_PREFS p;
  bool found = false;
  // The first venue does not match and has to be passed over without ending the search. The
  // differing limits, 10 and 30, show which one was used.
  ASSERT_EQ(0, parse("<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
                     "<venue name=\"home\"><cpu_usage_limit>30</cpu_usage_limit></venue>"
                     "</global_preferences>",
                     p, "home", &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(30, p.cpu_usage_limit);
}

TEST(GlobalPrefs, OverrideReadsOverTheValuesHeld) {
  GLOBAL_PREFS p;
  p.cpu_usage_limit = 40;
  // GLOBAL_PREFS::parse would turn this flag off. Finding it still on shows that an override
  // applies no flag reset.
  p.run_if_user_active = true;
  ScanText in("<max_bytes_sec_up>9</max_bytes_sec_up></global_preferences>");
  // Starts as true, so the false below proves that parse_override writes the result itself.
  bool found = true;
  ASSERT_EQ(0, p.parse_override(in.scanner, "", found));
  EXPECT_FALSE(found);
  EXPECT_EQ(40, p.cpu_usage_limit);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_EQ(9, p.max_bytes_sec_up);
}

TEST(GlobalPrefs, DayPrefsFillOneDay) {
  GLOBAL_PREFS p;
  // Days run from 0 to 6. Two blocks are good; the ones with day 7 and with no day are dropped,
  // and the parse as a whole still returns 0.
  ASSERT_EQ(
      0, parse("<day_prefs><day_of_week>2</day_of_week><start_hour>8</start_hour>"
               "<end_hour>17</end_hour></day_prefs>"
               "<day_prefs><day_of_week>4</day_of_week><net_end_hour>6</net_end_hour></day_prefs>"
               "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>"
               "<day_prefs><start_hour>1</start_hour></day_prefs>"
               "</global_preferences>",
               p));
  EXPECT_TRUE(p.cpu_schedule.days[2].present);
  EXPECT_EQ(8, p.cpu_schedule.days[2].start_hour);
  EXPECT_EQ(17, p.cpu_schedule.days[2].end_hour);
  EXPECT_FALSE(p.net_schedule.days[2].present);
  // One hour is enough to make a window present. Day 4 gives just net_end_hour, so its network
  // window runs from 0 to 6 and its CPU window stays absent.
  EXPECT_TRUE(p.net_schedule.days[4].present);
  EXPECT_EQ(0, p.net_schedule.days[4].start_hour) << "an hour not given is 0";
  EXPECT_EQ(6, p.net_schedule.days[4].end_hour);
  EXPECT_FALSE(p.cpu_schedule.days[4].present);
  EXPECT_EQ(0, p.cpu_schedule.start_hour) << "day windows leave the daily window alone";
  int present = 0;
  // Counts over the whole week rather than probing one index, so a block stored under the wrong
  // day, such as a missing day taken as 0, would show up.
  for (const HOUR_SPAN& d : p.cpu_schedule.days) present += d.present;
  EXPECT_EQ(1, present) << "day 7 and a missing day change nothing";
}

TEST(GlobalPrefs, ParseDayResults) {
  GLOBAL_PREFS p;
  ScanText bad_day("<day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>");
  // Called directly, parse_day reports the bad day as an error. GLOBAL_PREFS::parse tolerates the
  // same block, as DayPrefsFillOneDay shows.
  EXPECT_EQ(ERR_XML_PARSE, p.parse_day(bad_day.scanner));
  ScanText cut("<day_of_week>1</day_of_week><start_hour>1</start_hour>");
  EXPECT_EQ(ERR_XML_PARSE, p.parse_day(cut.scanner));
  // The start hour had been read before the text ran out, yet no window appears: an unfinished
  // block leaves the schedule unchanged.
  EXPECT_FALSE(p.cpu_schedule.days[1].present);
}

TEST(GlobalPrefs, UnknownElementsAreSkippedWholeAndOnlyTheDayReaderSaysSo) {
  GLOBAL_PREFS p;
  testing::internal::CaptureStderr();
  // The unknown element at the top level is skipped silently, the one inside day_prefs with a
  // message. Comparing the whole of stderr checks both at once.
  ASSERT_EQ(0, parse("<mystery><cpu_usage_limit>5</cpu_usage_limit></mystery>"
                     "<day_prefs><day_of_week>3</day_of_week><odd><end_hour>4</end_hour></odd>"
                     "<start_hour>2</start_hour></day_prefs>"
                     "</global_preferences>",
                     p));
  EXPECT_EQ("Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n",
            testing::internal::GetCapturedStderr());
  // Still the default, so the limit of 5 inside the unknown element was not taken. The end hour of
  // 4 inside <odd> is likewise ignored below.
  EXPECT_EQ(100, p.cpu_usage_limit);
  EXPECT_TRUE(p.cpu_schedule.days[3].present);
  EXPECT_EQ(2, p.cpu_schedule.days[3].start_hour);
  EXPECT_EQ(0, p.cpu_schedule.days[3].end_hour);
}

TEST(GlobalPrefs, InputEndingEarlyFails) {
  GLOBAL_PREFS p;
  EXPECT_EQ(ERR_XML_PARSE, parse("<cpu_usage_limit>50</cpu_usage_limit>", p));
  // Fields are written as their elements are read and are not rolled back on failure, so a caller
  // that gets an error holds a partly filled record.
  EXPECT_EQ(50, p.cpu_usage_limit) << "what was read stays";
  // Here the text ends inside a venue that is being skipped. Skipping has to notice the end of
  // input too and pass the error on.
  EXPECT_EQ(ERR_XML_PARSE, parse("<venue name=\"home\"><cpu_usage_limit>5", p));
}

}  // namespace
