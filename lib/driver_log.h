// The log of the driver and of VM control: every message goes to standard
// error (which the runtime appends to stderr.txt) behind the prefix
// "YYYY-MM-DD hh:mm:ss (pid):". This is the one place such a line is built;
// the runtime's shorter prefix shares the formatter.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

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

// The same, with the prefix in front of every line of the message:
//   driver_log_lines("Invalid configuration detected.\nNOTE: ...\n");
void driver_log_lines(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A note of several lines: the prefix alone on the first line, then the text
// as it stands (its lines are indented by the caller). Nothing for "".
void driver_log_note(const std::string& text);

// Text without the prefix (the job-file rule messages, the hypervisor log
// dump), written in one piece like every other message.
void log_text(const std::string& text);
void log_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));
