// The guest's serial console as a log file in the slot, the QEMU counterpart
// of the VM log: QEMU keeps the console in a ring buffer, VM control drains it
// on every poll and appends it here line by line, each line behind the time
// since the VM process started ("00:01:02.345678 "), so the file reads like a
// VM log. The guest writes what it likes, so every line is cut to a bounded
// length and cleaned of control characters, and the file is kept below a size
// limit by moving it aside to "<file>.1" when it would grow past it.
#pragma once

#include <string>
#include <vector>

// Turns console bytes into finished log lines. A line is finished by a line
// feed, or cut once it reaches max_line characters; the rest of an
// unfinished line waits for the next call. Carriage returns are dropped,
// other control characters and bytes outside printable ASCII become '?'.
class CONSOLE_LINES {
 public:
  explicit CONSOLE_LINES(size_t max_line = 1024) : max_line_(max_line) {}
  std::vector<std::string> add(const std::string& bytes);

 private:
  size_t max_line_;
  std::string pending_;
  bool just_cut_ = false;
};

// "hh:mm:ss.ffffff " for a number of seconds (hours go past 99 as needed).
std::string console_time_stamp(double seconds);

// Appends lines to the console log file, moving it aside first when the new
// text would make it larger than max_bytes. 0, or ERR_FOPEN / ERR_WRITE.
int append_console_log(const std::string& path, const std::string& text, size_t max_bytes);
