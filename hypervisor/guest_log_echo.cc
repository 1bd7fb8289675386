#include "hypervisor/guest_log_echo.h"

#include <cstdio>
#include <cstring>

#include "lib/driver_log.h"

namespace {

// The length of the valid UTF-8 sequence of a printable character that
// begins at p (before end), or 0: a control byte, a C1 control, an overlong
// form, a surrogate, a code point past U+10FFFF or a sequence cut short.
size_t printable_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return lead >= 0x20 && lead < 0x7f ? 1 : 0;
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;  // U+0080 to U+009F are the C1 controls
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // the surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string printable_text(const std::string& line, size_t max_bytes, bool& cut) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
  const unsigned char* const end = p + line.size();
  std::string shown;
  while (p < end) {
    const size_t length = printable_sequence(p, end);
    // Every escape begins with a backslash: the guest's own is doubled, so
    // that a guest printing "\x1b" is not taken for one that printed ESC.
    char escaped[5] = "";
    if (*p == '\\') {
      snprintf(escaped, sizeof escaped, "\\\\");
    } else if (length == 0) {
      snprintf(escaped, sizeof escaped, "\\x%02x", *p);
    }
    const size_t escaped_length = strlen(escaped);
    const size_t shown_length = escaped_length ? escaped_length : length;
    if (shown.size() + shown_length > max_bytes) break;
    if (escaped_length) {
      shown.append(escaped, escaped_length);
      ++p;
    } else {
      shown.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  cut = p < end;
  return shown;
}

void GUEST_LOG_ECHO::echo(const std::string& line, double now) {
  close_window(now);
  bool cut;
  std::string text = printable_text(line, kLineBytes, cut);
  if (cut) text += " [...]";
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
