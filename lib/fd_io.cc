/*
 * Loops over read(2) and write(2) until the whole job is done, since either call may handle fewer
 * bytes than asked or be interrupted by a signal. copy_rest reads blocks of up to 65536 bytes and
 * sends each through write_all.
 */
#include "lib/fd_io.h"

#include <errno.h>
#include <unistd.h>

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as a failure; retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copy_rest(int in, int out, off_t& copied) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, buffer, static_cast<size_t>(n))) return false;
    // Counted only once the whole block is written, so after a failed write out may hold some
    // bytes that copied leaves out.
    copied += n;
  }
}
