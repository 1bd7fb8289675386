/*
 * Builds the text that the command handlers and the VM process print, log and parse back. The
 * functions keep no state between calls: the error reporters append to a caller's string and
 * return exit status 1, so a handler can report and return in a single statement, while the
 * formatters return new strings. Quoting and splitting form a pair, so a line joined from quoted
 * arguments splits back into the same arguments, empty ones included.
 */
#include "tools/vboxmanage/text_format.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>

namespace vboxstandin {

// Only the details line goes through the fixed buffer, where snprintf cuts it at 255 characters;
// the message is appended as a string and can be of any length.
int vbox_error(std::string& out, const std::string& message, const ResultCode& code,
               const char* component) {
  char details[256];
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component %s, interface IMachine, "
           "callee nsISupports\n",
           code.name, code.value, component);
  out += "VBoxManage: error: " + message + "\n";
  out += details;
  return 1;
}

int vbox_error_without_code(std::string& out, const std::string& message) {
  out += "VBoxManage: error: " + message + "\n";
  return 1;
}

int service_unreachable(std::string& out) {
  out +=
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
      "registered (extended info not available)\n"
      "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
      "start.\n";
  return 1;
}

const char* progress_bar() {
  return "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
}

std::string new_uuid() {
  unsigned char bytes[16];
  bool have = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A short read counts as failure, so the fallback refills all 16 bytes instead of leaving some
    // uninitialized.
    have = read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    close(fd);
  }
  if (!have) {
    std::random_device device;
    std::mt19937_64 engine(device() ^ static_cast<uint64_t>(getpid()) ^
                           static_cast<uint64_t>(time(nullptr)));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(engine());
  }
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xff becomes
  // 0x4f in byte 6 and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string iso_time(double epoch_seconds) {
  time_t whole = static_cast<time_t>(epoch_seconds);
  long nanos = static_cast<long>((epoch_seconds - static_cast<double>(whole)) * 1e9);
  // The cast truncates toward zero, so a time before the epoch leaves a negative fraction; -0.5
  // gives whole 0 and is printed with zero nanoseconds.
  if (nanos < 0) nanos = 0;
  struct tm parts;
  gmtime_r(&whole, &parts);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nanos);
  return text;
}

// Fields are cut from one integer count of microseconds, so they cannot disagree through rounding.
// 3661.5 gives 01:01:01.500000; hours do not wrap at 24, and a negative duration prints as zero.
std::string log_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  long long micros = static_cast<long long>(seconds * 1e6);
  long long whole = micros / 1000000;
  char text[64];
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", whole / 3600, (whole / 60) % 60,
           whole % 60, micros % 1000000);
  return text;
}

std::string quote_argument(const std::string& arg) {
  // An empty argument must be quoted, or it would vanish from the joined line.
  bool bare = !arg.empty();
  for (unsigned char c : arg) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == ',' || c == '=' ||
          c == '+' || c == '@' || c == '%' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::string quote_arguments(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quote_argument(args[i]);
  }
  return line;
}

// A quote opens a quoted word only at the start of a word; inside a bare word it is an ordinary
// character. On false, words still holds those completed before the unclosed quote.
bool split_words(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
      words.push_back(word);
      continue;
    }
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      // An unknown escape yields the character itself, which covers backslash and quote.
      if (c == '\\' && i < line.size()) {
        char e = line[i++];
        word += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      } else {
        word += c;
      }
    }
    if (!closed) return false;
    words.push_back(word);
  }
  return true;
}

// Remembers only the latest star: star is its place in the pattern, mark the place in text where
// the part after it was last tried. For a*c against abcc, the first c matches too early, so the
// search returns to the star and matches the last c.
bool glob_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch, lets the star take one more character and retries the rest of the pattern
      // from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string lower(const std::string& text) {
  std::string copy = text;
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : copy) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return copy;
}

}  // namespace vboxstandin
