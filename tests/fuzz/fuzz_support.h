// What the fuzz targets share: a check that reports and aborts (libFuzzer then
// keeps the input), the parsers' own messages kept off the terminal (by the
// set-up in fuzz_support.cc), a temporary file per process, and a reader that
// splits an input into parts.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The standard error stream as it was before the set-up sent the parsers'
// own messages to /dev/null.
inline FILE*& report_stream() {
  static FILE* stream = stderr;
  return stream;
}

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  fprintf(report_stream(), "%s:%d: check failed: %s\n", file, line, condition);
  fflush(report_stream());
  abort();
}

// A file of this process that the target rewrites for every input, in a
// directory of its own under TMPDIR (scripts/fuzz.sh removes what it made).
inline std::string temp_path(const char* name) {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vmtender-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    return pattern;
  }();
  return dir + "/" + name;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

// Splits an input into the parts a target needs: leading bytes as choices,
// then lines, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  // The next byte, or 0 when the input is used up.
  uint8_t byte() { return pos_ < text_.size() ? static_cast<uint8_t>(text_[pos_++]) : 0; }
  // Up to (not including) the next newline, which is consumed.
  std::string line() {
    size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    std::string part = text_.substr(pos_, end - pos_);
    pos_ = end < text_.size() ? end + 1 : end;
    return part;
  }
  std::string rest() {
    std::string part = text_.substr(pos_);
    pos_ = text_.size();
    return part;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::check_failed(#condition, __FILE__, __LINE__))
