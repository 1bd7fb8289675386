/*
 * Carries a guest's console output from a raw file to a size-limited log. CONSOLE_FILE hands out
 * the unread bytes and frees their disk blocks, CONSOLE_LINES turns them into cleaned lines, and
 * append_console_log writes text the caller has put together, for instance with console_time_stamp
 * before each line. The offset and the unfinished line live on between calls, so bytes must be
 * passed on in the order read, and finish comes last.
 */
#include "qemu/console_log.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/unique_fd.h"

std::vector<std::string> CONSOLE_LINES::add(const std::string& bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      // The line feed of a line that was just cut at the limit ends nothing more.
      if (!just_cut_) lines.push_back(pending_);
      pending_.clear();
      just_cut_ = false;
      continue;
    }
    // Skipped before just_cut_ is cleared, so a CR LF right after a cut line adds no empty line.
    if (c == '\r') continue;
    just_cut_ = false;
    pending_ += (byte >= 0x20 && byte < 0x7f) || c == '\t' ? c : '?';
    if (pending_.size() >= max_line_) {
      lines.push_back(pending_);
      pending_.clear();
      just_cut_ = true;
    }
  }
  return lines;
}

std::vector<std::string> CONSOLE_LINES::finish() {
  std::vector<std::string> lines;
  if (!pending_.empty()) lines.push_back(pending_);
  pending_.clear();
  just_cut_ = false;
  return lines;
}

void CONSOLE_FILE::follow(const std::string& path, uint64_t offset) {
  path_ = path;
  offset_ = offset;
  punched_ = 0;
}

std::string CONSOLE_FILE::read_new(size_t max) {
  std::string bytes;
  // Opened for writing too, since punching a hole needs a writable descriptor.
  UNIQUE_FD fd(open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return bytes;
  bytes.resize(max);
  ssize_t n;
  do {
    n = pread(fd.get(), &bytes[0], max, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  offset_ += bytes.size();
  // Whole blocks only, so that what is still unread is never touched.
  const uint64_t block = 4096;
  // With offset_ at 10000, done is 8192: bytes 8192 to 9999 keep their block until a later read
  // passes 12288. If the punch fails, punched_ stays and the next read tries the whole range
  // again.
  const uint64_t done = offset_ / block * block;
  if (done > punched_ &&
      fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(punched_), static_cast<off_t>(done - punched_)) == 0)
    punched_ = done;
  return bytes;
}

uint64_t CONSOLE_FILE::pass_over_all_but(uint64_t keep) {
  struct stat info {};
  if (stat(path_.c_str(), &info) != 0) return 0;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // The first test keeps the unsigned subtraction from wrapping. With size 1000, offset_ 100 and
  // keep 300, 600 bytes are passed over and reading goes on at 700.
  if (size <= offset_ || size - offset_ <= keep) return 0;
  const uint64_t passed = size - keep - offset_;
  offset_ = size - keep;  // the next read gives the skipped part's disk back
  return passed;
}

std::string console_time_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounded, not cut: with the x87 unit of a 32-bit build, 62.345678 s comes
  // to a hair under 62345678 us.
  int64_t micros = llround(seconds * 1e6);
  int64_t whole = micros / 1000000;
  char text[64];
  snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64 " ",
           whole / 3600, whole / 60 % 60, whole % 60, micros % 1000000);
  return text;
}

int append_console_log(const std::string& path, const std::string& text, size_t max_bytes) {
  size_t from = 0;
  if (text.size() > max_bytes) {
    // The search starts one byte before the tail, so a tail that begins exactly at a line start is
    // kept whole: for "ab\ncd\n" and a limit of 3, it finds index 2 and "cd\n" is written.
    from = text.find('\n', text.size() - max_bytes - 1);
    from = from == std::string::npos ? text.size() : from + 1;
  }
  const size_t length = text.size() - from;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) + length > max_bytes) {
    std::string older = path + ".1";
    rename(path.c_str(), older.c_str());
  }
  UNIQUE_FD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return ERR_FOPEN;
  return write_all(fd.get(), text.data() + from, length) ? 0 : ERR_WRITE;
}
