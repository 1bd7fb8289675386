// QEMU's own output (its standard output and error) as qemu.log in the slot.
// QEMU writes into a pipe, never into the file: VM control drains the pipe on
// every poll (and while it waits for a start or a power-off) into the file,
// which is kept below a size limit by moving it aside to "<file>.1"
// (append_console_log). So a QEMU that prints without end cannot fill the
// volunteer's disk, even between polls or while nobody reads: QEMU's end of
// the pipe is non-blocking, it never waits for us and what the pipe cannot
// hold is lost. A controller that takes over a VM whose controller has gone
// opens the same pipe again through the VM process's /proc entry; meanwhile
// QEMU, which ignores SIGPIPE, only loses what it writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "lib/unique_fd.h"

class QEMU_LOG {
 public:
  static constexpr size_t kMaxReadPerDrain = 2 << 20;

  // max_bytes bounds the file and the one moved aside, each.
  explicit QEMU_LOG(size_t max_bytes) : max_bytes_(max_bytes > 0 ? max_bytes : 1) {}

  // Takes the read end of the VM process's output pipe.
  void attach(UNIQUE_FD& pipe);
  // Opens the output pipe of a VM process another controller started (its
  // standard error); false, and nothing attached, when that is no pipe (a
  // file) or cannot be opened.
  bool attach_to_process(pid_t pid);
  bool attached() const { return pipe_.get() >= 0; }

  // Appends what the pipe holds to the file at path, at most
  // kMaxReadPerDrain bytes; at the pipe's end (QEMU has gone) it is closed.
  // 0, or the error of writing the file.
  int drain(const std::string& path);

 private:
  size_t max_bytes_;
  UNIQUE_FD pipe_;
};
