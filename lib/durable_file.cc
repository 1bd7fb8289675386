#include "lib/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/unique_fd.h"

namespace {

void flush_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UNIQUE_FD fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

}  // namespace

int write_file_durably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // Whatever stands where the temporary file goes is a crash's leftover or
  // was put there by another process: it is removed, not opened (a FIFO would
  // hold the open, a link lead the write out of the directory).
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_FOPEN;
  bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;  // a failed close can mean lost data on some filesystems
  if (!ok) {
    unlink(temporary.c_str());
    return ERR_FWRITE;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ERR_RENAME;
  }
  flush_directory_of(path);
  return 0;
}

int delete_file_durably(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ERR_UNLINK;
  flush_directory_of(path);
  return 0;
}

int flush_file_to_disk(const std::string& path) {
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ERR_FOPEN;
  return fsync(fd.get()) == 0 ? 0 : ERR_FSYNC;
}
