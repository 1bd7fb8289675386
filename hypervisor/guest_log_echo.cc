/*
 * Echoes guest lines into the driver log within a budget per window, closing an expired window
 * before counting the next line.
 */
#include "hypervisor/guest_log_echo.h"

#include "lib/driver_log.h"

void GUEST_LOG_ECHO::echo(const std::string& line, double now) {
  close_window(now);
  std::string text = line.substr(0, kLineBytes);
  if (line.size() > kLineBytes) text += " [...]";
  // The marker counts too: a 600-byte line costs 518. A line that doesn't fit uses no budget, so a
  // shorter one may still pass.
  if (lines_ < kLinesPerWindow && bytes_ + text.size() <= kBytesPerWindow) {
    ++lines_;
    bytes_ += text.size();
    driver_log("%s\n", text.c_str());
  } else {
    ++left_out_;
  }
}

void GUEST_LOG_ECHO::close_window(double now) {
  if (window_start_ >= 0 && now - window_start_ < kWindowSeconds) return;
  if (left_out_ > 0) {
    driver_log(
        "NOTE: %d Guest Log lines left out of this log: the guest wrote more than %d lines or "
        "%zu bytes in a minute.\n",
        left_out_, kLinesPerWindow, kBytesPerWindow);
  }
  window_start_ = now;
  lines_ = 0;
  bytes_ = 0;
  left_out_ = 0;
}
