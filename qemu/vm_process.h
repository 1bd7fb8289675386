// The VM's QEMU process as one handle: a process descriptor taken when the
// process is known to be the VM's (our child as we start it, or a found one
// once its command line has named the VM's pid file). Every liveness test
// and signal goes through it, so that none reaches a process that took the
// id over after QEMU ended (a bare pid is reused). Where the kernel has no
// process descriptors (before Linux 5.3), the id stands in.
#pragma once

#include <sys/types.h>

#include <functional>

#include "lib/unique_fd.h"

class VM_PROCESS {
 public:
  // Holds pid when is_the_one, asked once the descriptor is taken, says so.
  // False, holding nothing, when not.
  bool hold(pid_t pid, const std::function<bool()>& is_the_one);
  void release();
  pid_t pid() const { return pid_; }
  // Held, and the process has not ended (a zombie has ended).
  bool running() const;
  // Sends sig to the process held. 0, or ERR_KILL (also when it has ended).
  int signal(int sig) const;
  // A second descriptor of the process for a thread of its own (the CPU
  // cap); -1 without process descriptors.
  int duplicate() const;

 private:
  pid_t pid_ = 0;
  UNIQUE_FD fd_;
};

// Sends sig through the process descriptor when there is one (fd >= 0),
// else to pid. 0, or ERR_KILL.
int signal_held_process(int fd, pid_t pid, int sig);
