// The echo of the guest's own log lines ("Guest Log: ...") into the task's
// log, which both controllers make as their polls find the lines. The guest
// writes whatever it likes, so the echo is bounded: at most 30 lines and
// 2 KiB of text a minute (with the prefix about 4 MiB a day), each line cut
// at 512 bytes, and a note at the end of a minute of how many were left out.
#pragma once

#include <cstddef>
#include <string>

class GUEST_LOG_ECHO {
 public:
  static constexpr double kWindowSeconds = 60;
  static constexpr int kLinesPerWindow = 30;
  static constexpr size_t kBytesPerWindow = 2048;
  static constexpr size_t kLineBytes = 512;

  // Logs the line (its text from "Guest Log:" on, without the line feed),
  // cut to kLineBytes with " [...]", unless this minute's share is used up;
  // then it is only counted. now: the wall time.
  void echo(const std::string& line, double now);
  // Starts a new minute once the current one is over, after logging how many
  // lines it left out.
  void close_window(double now);

 private:
  double window_start_ = -1;  // wall time the minute began; -1 before the first line
  int lines_ = 0;
  size_t bytes_ = 0;
  int left_out_ = 0;
};
