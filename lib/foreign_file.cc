#include "lib/foreign_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/unique_fd.h"

int open_foreign_file(int dir, const char* name, LINKS links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == LINKS::REFUSED) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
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

int read_foreign_file(const char* path, std::string& out, size_t max, bool tail) {
  out.clear();
  UNIQUE_FD fd(open_foreign_file(AT_FDCWD, path));
  if (fd.get() < 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ERR_FREAD;
  // The size is compared as an off_t: in a 32-bit build a size_t would wrap
  // a file of 4 GiB or more to a small one.
  const off_t size = st.st_size;
  off_t offset = 0;
  size_t length;
  if (max == 0) {
    if (size > static_cast<off_t>(kMaxWholeFileBytes)) return ERR_FILE_TOO_BIG;
    length = static_cast<size_t>(size);
  } else if (size > static_cast<off_t>(max)) {
    if (tail) offset = size - static_cast<off_t>(max);
    length = max;
  } else {
    length = static_cast<size_t>(size);
  }
  if (!read_bounded(fd.get(), offset, length, out)) return ERR_FREAD;
  return 0;
}

int read_record_file(const char* path, std::string& out, size_t limit) {
  int retval = read_foreign_file(path, out, limit + 1);
  if (retval == 0 && out.size() > limit) {
    out.clear();
    return ERR_FILE_TOO_BIG;
  }
  return retval;
}
