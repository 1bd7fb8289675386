// A file descriptor owned by one scope and closed when it ends. Used wherever
// the program opens a descriptor: pipes to child processes, log copies, mapped
// segment files, locks and sockets.
#pragma once

#include <unistd.h>

class UNIQUE_FD {
 public:
  UNIQUE_FD() = default;
  explicit UNIQUE_FD(int fd) : fd_(fd) {}
  ~UNIQUE_FD() { reset(); }
  UNIQUE_FD(const UNIQUE_FD&) = delete;
  UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor held, if any, and takes fd in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
