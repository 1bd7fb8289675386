/*
 * Ties a pid to a process descriptor, so that later tests and signals concern the process first
 * held, and falls back to the bare pid when there is no descriptor.
 */
#include "qemu/vm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "qemu/qemu_process.h"

bool VM_PROCESS::hold(pid_t pid, const std::function<bool()>& is_the_one) {
  release();
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  // Taken before is_the_one is asked: in the other order the pid could pass to a new process
  // between the check and the opening. A failed call gives -1, which the other methods read as no
  // descriptor.
  fd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
  if (!is_the_one()) {
    fd_.reset();
    return false;
  }
  pid_ = pid;
  return true;
}

void VM_PROCESS::release() {
  fd_.reset();
  pid_ = 0;
}

bool VM_PROCESS::running() const {
  if (pid_ <= 0) return false;
  if (fd_.get() < 0) return process_running(pid_);
  // The descriptor turns readable once the whole process has ended.
  pollfd entry = {fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0 && process_running(pid_);
}

int VM_PROCESS::signal(int sig) const {
  if (!running()) return ERR_KILL;
  return signal_held_process(fd_.get(), pid_, sig);
}

int VM_PROCESS::duplicate() const {
  // Close-on-exec keeps the copy out of programs started later.
  return fd_.get() < 0 ? -1 : fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
}

int signal_held_process(int fd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (fd >= 0) return syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : ERR_KILL;
#endif
  (void)fd;
  return signal_process(pid, sig);
}
