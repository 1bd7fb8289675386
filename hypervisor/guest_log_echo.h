// The echo of the guest's own log lines ("Guest Log: ...") into the task's
// log, which both controllers make as their polls find the lines. The guest
// writes whatever it likes, so the echo is bounded: at most 30 lines and
// 2 KiB of text a minute (with the prefix about 4 MiB a day), each line cut
// at 512 bytes, and a note at the end of a minute of how many were left out.
// It is printable text only: a volunteer who prints the task's log on a
// terminal gets no control sequence of the guest's. (The slot's copy of the
// VM's log keeps the lines as the guest wrote them.)
#pragma once

#include <cstddef>
#include <string>

// The line as the task's log shows it: printable ASCII and valid UTF-8 as
// they are; every control byte (C0, DEL, and the C1 controls in UTF-8) and
// every byte that is not part of a valid UTF-8 sequence as \xHH, and a
// backslash as \\ (so an escape is never the guest's own text). At most
// max_bytes, cut between characters; cut says whether some was left out.
std::string printable_text(const std::string& line, size_t max_bytes, bool& cut);

class GUEST_LOG_ECHO {
 public:
  static constexpr double kWindowSeconds = 60;
  static constexpr int kLinesPerWindow = 30;
  static constexpr size_t kBytesPerWindow = 2048;
  static constexpr size_t kLineBytes = 512;

  // Logs the line (its text from "Guest Log:" on, without the line feed) as
  // printable text of at most kLineBytes, a cut one marked with " [...]",
  // unless this minute's share is used up;
  // then it is only counted. now: monotonic_time(), so that a host clock set
  // back does not stretch the minute (and leave lines out) for the step.
  void echo(const std::string& line, double now);
  // Starts a new minute once the current one is over, after logging how many
  // lines it left out.
  void close_window(double now);

 private:
  double window_start_ = -1;  // when the minute began; -1 before the first line
  int lines_ = 0;
  size_t bytes_ = 0;
  int left_out_ = 0;
};
