/*
 * Checks what the log calls write, first by formatting prefixes into buffers, then by pointing
 * descriptor 2 at a temporary file. The fixture fixes the clock and sets the zone to UTC, so
 * expected_prefix can spell out the date and look up just the pid.
 */
#include "lib/driver_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

namespace {

// 2026-12-22 04:49:22 UTC.
const double kWhen = 1797914962.25;

// Runs the test with the clock fixed and local time set to UTC.
class DriverLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer. had_tz_ tells an unset
    // TZ from an empty one, as each is restored differently.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string expected_prefix() const {
    return "2026-12-22 04:49:22 (" + std::to_string(getpid()) + "):";
  }
  ScopedClockHook clock_{[] { return kWhen; }};

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(DriverLog, PrefixIsLocalTimeAndPidCutToSize) {
  std::string full = expected_prefix();
  struct Case {
    size_t size;
    std::string want;
  } cases[] = {
      {256, full},
      {1024, full},
      {full.size() + 1, full},
      {full.size(), full.substr(0, full.size() - 1)},
      {5, "2026"},
      {1, ""},
  };
  // The size includes the terminating NUL: 5 leaves the four characters "2026", and a size equal
  // to the prefix's length drops its last character. The X fill exposes a write just past the
  // size.
  for (const Case& c : cases) {
    char buffer[1100];
    memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(buffer, driver_log_prefix(buffer, c.size));
    EXPECT_EQ(c.want, buffer) << "size " << c.size;
    EXPECT_EQ('X', buffer[c.size]) << "wrote past size " << c.size;
  }
  char untouched = 'X';
  driver_log_prefix(&untouched, 0);
  EXPECT_EQ('X', untouched);
}

TEST_F(DriverLog, PrefixWithoutTheDateHasTheTimeOfDayAlone) {
  char buffer[256];
  format_log_prefix(buffer, sizeof buffer, static_cast<time_t>(kWhen), false);
  EXPECT_EQ("04:49:22 (" + std::to_string(getpid()) + "):", std::string(buffer));
  format_log_prefix(buffer, 4, static_cast<time_t>(kWhen), false);
  EXPECT_STREQ("04:", buffer);
}

// Captures what the calls write to standard error.
template <typename Calls>
std::string captured_stderr(Calls calls) {
  TempDir dir;
  std::string path = dir.file("stderr.txt");
  // Flushed on both sides, so that earlier text stays out of the file and the calls' own text
  // reaches it before descriptor 2 is put back.
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "(cannot capture)";
  dup2(fd, 2);
  close(fd);
  calls();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return dir.read("stderr.txt");
}

TEST_F(DriverLog, MessageGoesToStandardErrorAfterThePrefix) {
  std::string written = captured_stderr([] {
    driver_log("Feature: Checkpoint interval offset (%d seconds)\n", 17);
    driver_log("%s", std::string(2000, 'y').c_str());
  });
  EXPECT_EQ(expected_prefix() + " Feature: Checkpoint interval offset (17 seconds)\n" +
                expected_prefix() + " " + std::string(2000, 'y'),
            written);
}

TEST_F(DriverLog, LinesEachGetThePrefixAndNotesOnlyTheirFirst) {
  std::string written = captured_stderr([] {
    driver_log_lines("Invalid configuration detected.\nNOTE: %s\nlast without a break", "why");
    driver_log_note("   NOTE: first\n    second\n");
    driver_log_note("");
    log_plain("parse_port_forward: unparsed %s\n", "foo");
  });
  // The third line has no line break, so the note's prefix lands on the same line. The note's text
  // starts on a new line after its prefix, the empty note adds nothing, and log_plain writes no
  // prefix.
  const std::string p = expected_prefix();
  EXPECT_EQ(p + " Invalid configuration detected.\n" + p + " NOTE: why\n" + p +
                " last without a break" + p + "\n   NOTE: first\n    second\n" +
                "parse_port_forward: unparsed foo\n",
            written);
}

}  // namespace
