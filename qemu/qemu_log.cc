/*
 * Holds one pipe's read end, which attach takes over or attach_to_process opens through /proc, and
 * moves the bytes waiting there into a size-limited file on each drain. Once a drain meets the
 * pipe's end, later calls do nothing until another pipe is attached.
 */
#include "qemu/qemu_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qemu/console_log.h"

// The pipe must be non-blocking, because drain reads on until nothing is left.
void QEMU_LOG::attach(UNIQUE_FD& pipe) { pipe_.reset(pipe.release()); }

bool QEMU_LOG::attach_to_process(pid_t pid) {
  pipe_.reset();
  if (pid <= 0) return false;
  std::string path = "/proc/" + std::to_string(pid) + "/fd/2";
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  pipe_.reset(fd.release());
  return true;
}

int QEMU_LOG::drain(const std::string& path) {
  if (!attached()) return 0;
  std::string text;
  bool ended = false;
  while (text.size() < kMaxReadPerDrain) {
    char buffer[65536];
    ssize_t n = read(pipe_.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now with a writer still there, so the pipe is kept.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  if (ended) pipe_.reset();
  // In pieces no larger than the limit, so that neither file passes it.
  for (size_t at = 0; at < text.size(); at += max_bytes_) {
    // With a limit of 1000, a text of 2500 bytes goes out as 1000, 1000 and 500.
    int rc = append_console_log(path, text.substr(at, max_bytes_), max_bytes_);
    if (rc != 0) return rc;
  }
  return 0;
}
