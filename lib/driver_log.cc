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
  if (!localtime_r(&now, &local)) {
    safe_copy(buffer, "localtime() failed", size);
    return buffer;
  }
  char time_text[256];
  size_t length = with_date ? strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local)
                            : strftime(time_text, sizeof time_text, "%H:%M:%S", &local);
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

void driver_vlog(const char* format, va_list args) {
  char prefix[256];
  driver_log_prefix(prefix, sizeof prefix);
  std::string line = prefix;
  line += ' ';
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(n) + 1);
    vsnprintf(&line[start], static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
  }
  // One write, so that lines from two threads do not interleave.
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void driver_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  driver_vlog(format, args);
  va_end(args);
}
