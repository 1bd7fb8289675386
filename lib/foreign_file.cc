/*
 * Opens a file by name and judges the opened descriptor, not the name; reading then works by
 * explicit offset, so the descriptor's own position is neither used nor moved.
 */
#include "lib/foreign_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_foreign_file(int dir, const char* name) {
  int fd;
  do {
    fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

bool read_bounded(int fd, off_t offset, size_t max, std::string& out) {
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    // One call may deliver fewer bytes than asked, so got advances both target and offset.
    ssize_t n = pread(fd, &out[got], max - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}
