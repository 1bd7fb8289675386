// Time and whole-file helpers shared by the driver, VM control and
// the runtime: the clocks, a sleep that does not return early, reading a
// file (or its tail) into memory. (Signalling a process: lib/child_process.h.)
//
// Test seams: every sleep in the program goes through sleep_seconds(), every
// deadline that a test must move reads monotonic_time(), and every time of
// day wall_time(); a child's time limit (lib/child_process) stays on the real
// clock, as the child runs in real time. A test installs a replacement for
// any of them with ScopedSleepHook / ScopedClockHook (or the set_* functions,
// which return the hook they replace), or ScopedFakeTime for clocks that move
// when something sleeps. The shipped program never installs one, so the real
// clocks and sleep are used.
#pragma once

#include <sys/types.h>

#include <string>

// Seconds since the epoch, microseconds included.
double wall_time();

// Seconds on the clock that only moves forward, from an arbitrary start: for
// deadlines and waits, which a step of the host's clock must neither stretch
// nor cut short.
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

// The clocks a ClockHook can replace.
enum class CLOCK { WALL, MONOTONIC };

// Installs a replacement (null restores the real one) and returns the previous.
SleepHook set_sleep_hook(SleepHook hook);
ClockHook set_clock_hook(ClockHook hook, CLOCK clock = CLOCK::WALL);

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
  explicit ScopedClockHook(ClockHook hook, CLOCK clock = CLOCK::WALL)
      : clock_(clock), old_(set_clock_hook(hook, clock)) {}
  ~ScopedClockHook() { set_clock_hook(old_, clock_); }
  ScopedClockHook(const ScopedClockHook&) = delete;
  ScopedClockHook& operator=(const ScopedClockHook&) = delete;

 private:
  CLOCK clock_;
  ClockHook old_;
};

// For tests: while one lives, wall_time() stands still at `start` except that
// each sleep_seconds() call moves it on by the time asked for, at once. It
// counts the sleeps. monotonic_time() runs on with the real clock and is moved
// on by every sleep too: a deadline of a sleeping loop comes at once, one of a
// real wait (a poll of a socket) still comes. One at a time; the previous
// hooks come back afterwards.
class ScopedFakeTime {
 public:
  explicit ScopedFakeTime(double start = 1700000000.0);
  ~ScopedFakeTime();
  ScopedFakeTime(const ScopedFakeTime&) = delete;
  ScopedFakeTime& operator=(const ScopedFakeTime&) = delete;

  void advance(double seconds);          // moves both clocks on without a sleep
  void step_wall_clock(double seconds);  // the host's clock is set: wall_time() alone jumps
  double slept() const;                  // total seconds asked of sleep_seconds()
  int sleeps() const;                    // number of sleep_seconds() calls

 private:
  SleepHook old_sleep_;
  ClockHook old_clock_;
  ClockHook old_monotonic_clock_;
};
