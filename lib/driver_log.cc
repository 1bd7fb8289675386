/*
 * Turns printf-style messages into complete strings and passes each one to log_text, which writes
 * it to standard error with one fwrite. The dated prefix is built by format_log_prefix, reached
 * through driver_log_prefix and prefix_text; log_plain and log_text leave it out. A message and
 * its prefix are joined in memory first, because separate writes could be split by another
 * thread's output.
 */
#include "lib/driver_log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/process_utils.h"
#include "lib/str_util.h"

char* driver_log_prefix(char* buffer, size_t size) {
  return format_log_prefix(buffer, size, static_cast<time_t>(wall_time()), true);
}

char* format_log_prefix(char* buffer, size_t size, time_t now, bool with_date) {
  if (!buffer || size == 0) return buffer;
  struct tm local;
  // The _r form fills a struct owned by this call, so threads logging at the same time do not
  // share one result.
  if (!localtime_r(&now, &local)) {
    safe_copy(buffer, "localtime() failed", size);
    return buffer;
  }
  char time_text[256];
  size_t length = with_date ? strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local)
                            : strftime(time_text, sizeof time_text, "%H:%M:%S", &local);
  // strftime returns 0 when the text does not fit and leaves the array's contents unspecified, so
  // time_text must not be used after that.
  if (length == 0) {
    safe_copy(buffer, "strftime() failed", size);
    return buffer;
  }
  char prefix[300];
  if (snprintf(prefix, sizeof prefix, "%s (%d):", time_text, static_cast<int>(getpid())) < 0) {
    safe_copy(buffer, "sprintf() failed", size);
    return buffer;
  }
  safe_copy(buffer, prefix, size);
  return buffer;
}

namespace {

// Formats in two passes: the first only measures, the second writes into a string of the right
// size, so no message is cut. An empty result or a formatting error gives "".
std::string vformat(const char* format, va_list args) {
  std::string text;
  va_list copy;
  // vsnprintf uses up the list it is given, so the measuring pass works on a copy and args stays
  // fresh for the second.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    // The extra byte is for the terminating null: "pid 7" measures 5, is written into 6 bytes, and
    // is then trimmed back to 5.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  return text;
}

std::string prefix_text() {
  char prefix[256];
  return driver_log_prefix(prefix, sizeof prefix);
}

}  // namespace

void log_text(const std::string& text) {
  // One write, so that lines from two threads do not interleave.
  fwrite(text.data(), 1, text.size(), stderr);
  // Pushes the text out even if standard error has been given a buffer, so it is not lost should
  // the process die next.
  fflush(stderr);
}

void log_plain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_text(vformat(format, args));
  va_end(args);
}

void driver_vlog(const char* format, va_list args) {
  log_text(prefix_text() + ' ' + vformat(format, args));
}

void driver_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  driver_vlog(format, args);
  va_end(args);
}

void driver_log_lines(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  // Taken once, so every line of the message carries the same time.
  const std::string prefix = prefix_text();
  std::string text;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    // The newline stays with its line: in "a\nbc" the first piece is 0 to 2, "a\n", and the
    // second, with no newline left, runs to the end at 4.
    end = end == std::string::npos ? message.size() : end + 1;
    text += prefix + ' ' + message.substr(start, end - start);
    start = end;
  }
  log_text(text);
}

void driver_log_note(const std::string& text) {
  if (!text.empty()) log_text(prefix_text() + '\n' + text);
}
