// The prefix of every driver and VM-control message ("YYYY-MM-DD hh:mm:ss
// (pid):"), the formatter the runtime's shorter prefix shares, and a
// printf-style writer of "<prefix> <message>" to standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

// Fills buffer with the local time, a blank and "(pid):", cut to size-1
// characters, and returns it. On failure it holds "localtime() failed",
// "strftime() failed" or "sprintf() failed". Callers pass 256 bytes.
// The time comes from wall_time(), so tests can fix it.
char* driver_log_prefix(char* buffer, size_t size);

// The same for another clock reading, with the date or (the runtime's prefix)
// the time of day alone: "hh:mm:ss (pid):".
char* format_log_prefix(char* buffer, size_t size, time_t now, bool with_date);

// Writes the prefix, a blank and the formatted message to standard error in
// one piece (the format carries its own "\n"), e.g.
//   driver_log("Feature: Checkpoint interval offset (%d seconds)\n", offset);
void driver_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void driver_vlog(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
