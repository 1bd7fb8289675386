// The guest's serial console as a log file in the slot, the QEMU counterpart
// of the VM log: QEMU writes the console into a file in the VM folder (the
// log of its ring-buffer device), VM control reads on in it on every poll
// and appends it here line by line, each line behind the time
// since the VM process started ("00:01:02.345678 "), so the file reads like a
// VM log. The guest writes what it likes, so every line is cut to a bounded
// length and cleaned of control characters, and the file is kept below a size
// limit by moving it aside to "<file>.1" when it would grow past it.
#pragma once

#include <cstdint>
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
  // The unfinished line, once no more bytes will come; empty when there is none.
  std::vector<std::string> finish();

 private:
  size_t max_line_;
  std::string pending_;
  bool just_cut_ = false;
};

// QEMU's own copy of the console, read on from where the last read ended.
// QEMU writes every byte the guest prints into it as it comes, so what the
// guest printed just before QEMU ended is still there once the process is
// gone. The part read is punched out of the file (it keeps its size, not
// its blocks), so the file holds no more disk than is unread however much
// the guest writes.
class CONSOLE_FILE {
 public:
  // Reads on from offset in the file at path.
  void follow(const std::string& path, uint64_t offset);
  // Up to max of the bytes not read yet; "" when there are none or the
  // file cannot be read.
  std::string read_new(size_t max);
  // Leaves all but the last keep bytes not read yet unread for good (a guest
  // that printed while no controller read, or faster than the polls read):
  // the number of bytes passed over, 0 when no more than keep wait.
  uint64_t pass_over_all_but(uint64_t keep);
  uint64_t offset() const { return offset_; }

 private:
  std::string path_;
  uint64_t offset_ = 0;
  uint64_t punched_ = 0;  // everything below is a hole
};

// "hh:mm:ss.ffffff " for a number of seconds (hours go past 99 as needed).
std::string console_time_stamp(double seconds);

// Appends lines to the console log file, moving it aside first when the new
// text would make it larger than max_bytes; of a text larger than that, only
// its last max_bytes (from a line start) are written. 0, or ERR_FOPEN /
// ERR_WRITE.
int append_console_log(const std::string& path, const std::string& text, size_t max_bytes);
