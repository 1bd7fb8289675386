#include "lib/process_utils.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/foreign_file.h"

namespace {

std::atomic<SleepHook> g_sleep_hook{nullptr};
std::atomic<ClockHook> g_clock_hook{nullptr};
std::atomic<ClockHook> g_monotonic_clock_hook{nullptr};

double real_wall_time() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

void sleep_for(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
  nanosleep(&ts, nullptr);  // an interruption is made up by the caller's loop
}

// Seconds on the clock that only moves forward: a sleep measured on the wall
// clock would last an hour longer when the host's clock steps back an hour.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The real sleep reads the real clock, so a test that fakes the clock cannot
// make a real sleep run for ever.
void real_sleep(double seconds) {
  // Long enough for any wait of the program, small enough for a time_t.
  const double kLongest = 1e9;
  if (!(seconds > 0)) return;
  if (seconds > kLongest) seconds = kLongest;
  double end = monotonic_seconds() + seconds - 0.01;
  double remaining = seconds;
  while (remaining > 0) {
    if (remaining >= 1) {
      sleep_for(std::floor(remaining));
    } else {
      long usec = static_cast<long>(remaining * 1000000) % 1000000;
      sleep_for(usec / 1e6);
    }
    remaining = end - monotonic_seconds();
  }
}

struct FakeTime {
  std::mutex mutex;
  double now = 0;
  double moved = 0;  // how far sleeps and advance() moved the clocks on
  double slept = 0;
  int sleeps = 0;
};

FakeTime& fake_time() {
  static FakeTime fake;
  return fake;
}

double fake_wall_time() {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  return fake_time().now;
}

double fake_monotonic_time() {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  return monotonic_seconds() + fake_time().moved;
}

void fake_sleep(double seconds) {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  fake_time().sleeps++;
  if (seconds > 0) {
    fake_time().now += seconds;
    fake_time().moved += seconds;
    fake_time().slept += seconds;
  }
}

}  // namespace

double monotonic_time() {
  ClockHook hook = g_monotonic_clock_hook.load();
  return hook ? hook() : monotonic_seconds();
}

double wall_time() {
  ClockHook hook = g_clock_hook.load();
  return hook ? hook() : real_wall_time();
}

void sleep_seconds(double seconds) {
  SleepHook hook = g_sleep_hook.load();
  if (hook) {
    hook(seconds);
  } else {
    real_sleep(seconds);
  }
}

SleepHook set_sleep_hook(SleepHook hook) { return g_sleep_hook.exchange(hook); }

ClockHook set_clock_hook(ClockHook hook, CLOCK clock) {
  return (clock == CLOCK::WALL ? g_clock_hook : g_monotonic_clock_hook).exchange(hook);
}

int read_file_malloc(const char* path, char*& out, size_t max_len, bool tail) {
  out = nullptr;
  std::string text;
  int retval = read_foreign_file(path, text, max_len, tail);
  if (retval) return retval;
  char* buffer = static_cast<char*>(malloc(text.size() + 1));
  if (!buffer) return ERR_MALLOC;
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  out = buffer;
  return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
  int retval = read_foreign_file(path, out, max_len, tail);
  if (retval) return retval;
  out.resize(strlen(out.c_str()));
  return 0;
}

ScopedFakeTime::ScopedFakeTime(double start) {
  {
    std::lock_guard<std::mutex> lock(fake_time().mutex);
    fake_time().now = start;
    fake_time().moved = 0;
    fake_time().slept = 0;
    fake_time().sleeps = 0;
  }
  old_sleep_ = set_sleep_hook(fake_sleep);
  old_clock_ = set_clock_hook(fake_wall_time);
  old_monotonic_clock_ = set_clock_hook(fake_monotonic_time, CLOCK::MONOTONIC);
}

ScopedFakeTime::~ScopedFakeTime() {
  set_sleep_hook(old_sleep_);
  set_clock_hook(old_clock_);
  set_clock_hook(old_monotonic_clock_, CLOCK::MONOTONIC);
}

void ScopedFakeTime::advance(double seconds) {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  fake_time().now += seconds;
  fake_time().moved += seconds;
}

void ScopedFakeTime::step_wall_clock(double seconds) {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  fake_time().now += seconds;
}

double ScopedFakeTime::slept() const {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  return fake_time().slept;
}

int ScopedFakeTime::sleeps() const {
  std::lock_guard<std::mutex> lock(fake_time().mutex);
  return fake_time().sleeps;
}
