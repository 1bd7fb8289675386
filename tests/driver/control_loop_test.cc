#include "driver/control_loop.h"

#include <gtest/gtest.h>

#include "records/global_prefs.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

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

class FractionDoneFile : public ::testing::Test {
 protected:
  double read(const std::string& content, double before = 0.25) {
    vm_.fraction_done_filename = dir_.write("progress", content);
    double fraction = before;
    read_fraction_done_file(fraction, vm_);
    return fraction;
  }
  TempDir dir_;
  VM_CONTROL vm_;
};

TEST_F(FractionDoneFile, LastNumberAtALineStartInTheLast32BytesWins) {
  EXPECT_DOUBLE_EQ(read("0.1\n0.2\n 0.3\n"), 0.3);
  EXPECT_DOUBLE_EQ(read("0.4\nprogress\n"), 0.4);
  // Only the tail is read: 0.9 lies more than 32 bytes before the end.
  EXPECT_DOUBLE_EQ(read("0.9\n" + std::string(40, '#') + "\n"), 0);
}

TEST_F(FractionDoneFile, ValuesAreClampedAndNanIsNoFigure) {
  EXPECT_DOUBLE_EQ(read("1.5\n"), 1);
  EXPECT_DOUBLE_EQ(read("-3\n"), 0);
  EXPECT_DOUBLE_EQ(read("0.5\nnan\n"), 0.5);
}

TEST_F(FractionDoneFile, MissingFileKeepsThePreviousValue) {
  vm_.fraction_done_filename = dir_.file("absent");
  double fraction = 0.42;
  read_fraction_done_file(fraction, vm_);
  EXPECT_DOUBLE_EQ(fraction, 0.42);
}

}  // namespace
