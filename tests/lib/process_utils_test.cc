/*
 * Checks the process helpers for clocks, sleeping and reading files into memory. The timing tests
 * take real elapsed time from a clock of their own and compare it with what the helpers report.
 * Replacement clocks and sleeps are installed by scoped objects, so leaving a block brings back
 * what was there before. The file tests write their input into a temporary directory and check
 * contents, error codes and what a failed read leaves in its output.
 */
#include "lib/process_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

// Reads the steady clock directly, so hooks installed by a test cannot distort its measurements.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(WallTime, FollowsTheSystemClockWithFractions) {
  double before = static_cast<double>(time(nullptr));
  double now = wall_time();
  EXPECT_GE(now, before);
  // time() drops the fraction: at 100.9 it gives 100, so up to a second of the margin is already
  // used.
  EXPECT_LT(now, before + 2);
}

TEST(SleepSeconds, ZeroAndNegativeReturnAtOnce) {
  double start = monotonic();
  sleep_seconds(0);
  sleep_seconds(-3);
  EXPECT_LT(monotonic() - start, 0.05);
}

TEST(SleepSeconds, SleepsAboutTheTimeAsked) {
  double start = monotonic();
  sleep_seconds(0.1);
  double took = monotonic() - start;
  EXPECT_GE(took, 0.085);  // may return up to 10 ms early
  EXPECT_LT(took, 1.0);
}

// An empty handler rather than SIG_IGN: an ignored signal would not interrupt the sleep at all.
void ignore_signal(int) {}

TEST(SleepSeconds, InterruptedSleepCarriesOnToTheEnd) {
  struct sigaction sa = {};
  struct sigaction old;
  sa.sa_handler = ignore_signal;
  sigaction(SIGUSR1, &sa, &old);
  pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // Signals arrive at roughly 40, 80 and 120 ms, well inside the 300 ms sleep; one that ended at
    // the first would take about 0.04 s.
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  double start = monotonic();
  sleep_seconds(0.3);
  double took = monotonic() - start;
  // Join before restoring the old action, since a late SIGUSR1 under the default action would end
  // the process.
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, 0.285);
}

TEST(SleepSeconds, HooksReplaceSleepAndClock) {
  // Static, so the lambda can reach it without a capture; reset below because it outlives a single
  // run of the test.
  static double asked;
  asked = 0;
  {
    ScopedSleepHook hook([](double s) { asked += s; });
    double start = monotonic();
    sleep_seconds(35);
    sleep_seconds(2.5);
    EXPECT_LT(monotonic() - start, 0.5);
    EXPECT_DOUBLE_EQ(37.5, asked);
    {
      ScopedClockHook clock([] { return 42.0; });
      ScopedClockHook deadlines([] { return 7.0; }, CLOCK::MONOTONIC);
      EXPECT_DOUBLE_EQ(42.0, wall_time());
      EXPECT_DOUBLE_EQ(7.0, monotonic_time());
    }
    // 1e9 seconds falls in 2001, so this tells the real clock from the hook's 42.
    EXPECT_GT(wall_time(), 1e9);
    EXPECT_NEAR(monotonic(), monotonic_time(), 0.1);
  }
  // The real sleep is back, and it keeps to the real clock even when a test
  // has stopped wall_time().
  ScopedClockHook frozen([] { return 5.0; });
  double start = monotonic();
  sleep_seconds(0.05);
  EXPECT_LT(monotonic() - start, 1.0);
  EXPECT_DOUBLE_EQ(37.5, asked);
}

// The fake wall clock moves only when something sleeps or the test moves it;
// the monotonic one runs on, moved by the same sleeps but not by a step of
// the host's clock.
TEST(SleepSeconds, FakeTimeMovesOnlyWhenSleeping) {
  ScopedFakeTime fake(1000.0);
  const double real_start = monotonic();
  const double start = monotonic_time();
  EXPECT_DOUBLE_EQ(1000.0, wall_time());
  sleep_seconds(300);
  sleep_seconds(0.5);
  fake.advance(10);
  fake.step_wall_clock(-3600);
  // 1000 + 300 + 0.5 + 10 = 1310.5, then the step back; the step is missing from the monotonic
  // checks below.
  EXPECT_DOUBLE_EQ(1310.5 - 3600, wall_time());
  const double real_elapsed = monotonic() - real_start;
  EXPECT_GE(monotonic_time() - start, 310.5);
  EXPECT_LE(monotonic_time() - start, 310.5 + real_elapsed + 0.1);
  // advance() moves the clocks but does not count as sleep.
  EXPECT_DOUBLE_EQ(300.5, fake.slept());
  EXPECT_EQ(2, fake.sleeps());
}

class ReadFile : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ReadFile, WholeHeadAndTail) {
  std::string content;
  // The letters repeat every 26 bytes, and the tail starts at 11808, which is 4 past a repeat, so
  // head and tail differ.
  for (int i = 0; i < 20000; i++) content += static_cast<char>('a' + (i * 7) % 26);
  std::string path = dir.write("log.txt", content);

  // A limit of 0 means no limit, and one beyond the file's size gives the whole file.
  struct Case {
    size_t max_len;
    bool tail;
    std::string want;
  } cases[] = {
      {0, false, content},
      {0, true, content},
      {8192, true, content.substr(20000 - 8192)},
      {8192, false, content.substr(0, 8192)},
      {20000, true, content},
      {30000, true, content},
  };
  for (const Case& c : cases) {
    std::string got = "old";
    EXPECT_EQ(0, read_file_string(path.c_str(), got, c.max_len, c.tail));
    EXPECT_EQ(c.want, got) << "max " << c.max_len << " tail " << c.tail;
  }
}

TEST_F(ReadFile, EmptyFileGivesEmptyTerminatedBuffer) {
  std::string path = dir.write("empty", "");
  char* buffer = nullptr;
  ASSERT_EQ(0, read_file_malloc(path.c_str(), buffer));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ('\0', buffer[0]);
  free(buffer);
}

TEST_F(ReadFile, NulBytesAreReadButEndTheString) {
  // The explicit length keeps the bytes after the NUL; the sixth byte compared below is the
  // terminator added by the read.
  std::string path = dir.write("nul", std::string("ab\0cd", 5));
  char* buffer = nullptr;
  ASSERT_EQ(0, read_file_malloc(path.c_str(), buffer));
  EXPECT_EQ(0, memcmp(buffer, "ab\0cd\0", 6));
  free(buffer);
  std::string s;
  ASSERT_EQ(0, read_file_string(path.c_str(), s));
  EXPECT_EQ("ab", s);
}

TEST_F(ReadFile, FailuresLeaveNothing) {
  std::string s = "stale";
  EXPECT_EQ(ERR_NOT_FOUND, read_file_string(dir.file("missing").c_str(), s, 8192, true));
  EXPECT_EQ("", s);

  // A directory cannot be read: an error, not an empty "file".
  s = "stale";
  EXPECT_NE(0, read_file_string(dir.path().c_str(), s));
  EXPECT_EQ("", s);

  // Starts as a non-null pointer, to show that failure resets it.
  char* buffer = reinterpret_cast<char*>(&s);
  EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc(dir.file("missing").c_str(), buffer));
  EXPECT_EQ(nullptr, buffer);
}

}  // namespace
