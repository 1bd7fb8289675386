#include "driver/control_loop.h"

#include <gtest/gtest.h>

#include "records/global_prefs.h"

namespace {

TEST(Throttles, CpuCapComesFromTheUsageLimit) {
  struct {
    double limit;
    int expected;
  } cases[] = {{0, 100}, {0.5, 1}, {1, 1}, {55.9, 55}, {100, 100}};
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = c.limit;
    EXPECT_EQ(throttle_settings(prefs).cpu_percent, c.expected) << "limit " << c.limit;
  }
}

TEST(Throttles, NetworkCapIsTheSmallerNonZeroLimitInKilobytes) {
  struct {
    double up, down;
    int expected;  // 0: leave the current cap
  } cases[] = {{102400, 0, 100}, {0, 204800, 200}, {102400, 51200, 50}, {0, 0, 0}, {1000, 0, 0}};
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.max_bytes_sec_up = c.up;
    prefs.max_bytes_sec_down = c.down;
    EXPECT_EQ(throttle_settings(prefs).network_kbps, c.expected) << c.up << " up, " << c.down;
  }
}

TEST(Pacing, FillsTheSecondAndCountsLongPassesUpToAMinute) {
  struct {
    double duration, sleep, credit;
  } cases[] = {{0.3, 0.7, 1}, {5, 0, 5}, {60, 0, 60}, {90, 1, 1}, {-2, 1, 1}, {1, 0, 1}};
  for (const auto& c : cases) {
    PASS_PACING pacing = pass_pacing(c.duration);
    EXPECT_NEAR(pacing.sleep, c.sleep, 1e-9) << "pass of " << c.duration;
    EXPECT_NEAR(pacing.credit, c.credit, 1e-9) << "pass of " << c.duration;
  }
}

}  // namespace
