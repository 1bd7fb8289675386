// Time and whole-file helpers shared by the driver, VM control and
// the runtime: the wall clock, a sleep that does not return early, reading a
// file (or its tail) into memory. (Signalling a process: lib/child_process.h.)
//
// Test seams: every wait in the program goes through sleep_seconds() and every
// clock reading that a test must control through wall_time(). A test installs
// a replacement for either with ScopedSleepHook / ScopedClockHook (or the
// set_* functions, which return the hook they replace), or ScopedFakeTime for
// a clock that only moves when something sleeps. The shipped program never
// installs one, so the real clock and sleep are used.
#pragma once

#include <sys/types.h>

#include <string>

// Seconds since the epoch, microseconds included.
double wall_time();

// Seconds on the clock that only moves forward, from an arbitrary start: for
// deadlines and waits, which a step of the host's clock must neither stretch
// nor cut short. The fake clocks of the test seams leave it alone.
double monotonic_time();

// Sleeps for that many seconds; an interrupted sleep carries on to the end
// time, and the call returns up to 10 ms early. Zero or less returns at once.
void sleep_seconds(double seconds);

// Reads the file into a new NUL-terminated buffer from malloc() that the
// caller frees. max_len 0 reads it all; otherwise at most max_len bytes, the
// last ones when tail is set. The file is read as any file of the slot is
// (lib/foreign_file.h): a regular file, not through a link, never waiting,
// a whole read at most kMaxWholeFileBytes. Errors: ERR_NOT_FOUND, ERR_FOPEN,
// ERR_FILE_TOO_BIG, ERR_FREAD, ERR_MALLOC. *out is null after an error.
int read_file_malloc(const char* path, char*& out, size_t max_len = 0, bool tail = false);

// Same, into a string (emptied first, and left empty on an error). The string
// ends at the first NUL byte of the file.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);

// ---- test seams ----
using SleepHook = void (*)(double seconds);
using ClockHook = double (*)();

// Installs a replacement (null restores the real one) and returns the previous.
SleepHook set_sleep_hook(SleepHook hook);
ClockHook set_clock_hook(ClockHook hook);

class ScopedSleepHook {
 public:
  explicit ScopedSleepHook(SleepHook hook) : old_(set_sleep_hook(hook)) {}
  ~ScopedSleepHook() { set_sleep_hook(old_); }
  ScopedSleepHook(const ScopedSleepHook&) = delete;
  ScopedSleepHook& operator=(const ScopedSleepHook&) = delete;

 private:
  SleepHook old_;
};

class ScopedClockHook {
 public:
  explicit ScopedClockHook(ClockHook hook) : old_(set_clock_hook(hook)) {}
  ~ScopedClockHook() { set_clock_hook(old_); }
  ScopedClockHook(const ScopedClockHook&) = delete;
  ScopedClockHook& operator=(const ScopedClockHook&) = delete;

 private:
  ClockHook old_;
};

// For tests: while one lives, wall_time() stands still at `start` except that
// each sleep_seconds() call moves it on by the time asked for, at once. It
// counts the sleeps. One at a time; the previous hooks come back afterwards.
class ScopedFakeTime {
 public:
  explicit ScopedFakeTime(double start = 1700000000.0);
  ~ScopedFakeTime();
  ScopedFakeTime(const ScopedFakeTime&) = delete;
  ScopedFakeTime& operator=(const ScopedFakeTime&) = delete;

  void advance(double seconds);  // moves the clock on without a sleep
  double slept() const;          // total seconds asked of sleep_seconds()
  int sleeps() const;            // number of sleep_seconds() calls

 private:
  SleepHook old_sleep_;
  ClockHook old_clock_;
};
