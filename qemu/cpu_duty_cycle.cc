/*
 * Alternates SIGCONT and SIGSTOP on the capped process from a thread that start() launches and
 * stop() joins. start() ends an earlier thread first, so at most one loop drives the process. The
 * thread holds the mutex except while it waits, and stop() cuts those waits short through the
 * flag.
 */
#include "qemu/cpu_duty_cycle.h"

#include <signal.h>

#include <chrono>

#include "lib/unique_fd.h"

void CPU_DUTY_CYCLE::start(const VM_PROCESS& process, int percent) {
  stop();
  if (!process.running() || percent >= 100) return;
  if (percent < 1) percent = 1;
  percent_ = percent;
  stopping_ = false;
  // The new thread inherits the mask: signals stay with the threads that
  // handle them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread(&CPU_DUTY_CYCLE::run, this, process.duplicate(), process.pid(),
                        percent / 100.0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CPU_DUTY_CYCLE::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  percent_ = 100;
}

void CPU_DUTY_CYCLE::run(int process_fd, pid_t pid, double run_share) {
  UNIQUE_FD process(process_fd);
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration<double>(kPeriod);
  // At 30 percent the share is 0.3, so the process runs for 30 ms of each 100 ms period.
  const auto running = std::chrono::duration_cast<clock::duration>(period * run_share);
  auto period_start = clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    signal_held_process(process.get(), pid, SIGCONT);
    if (wake_.wait_until(lock, period_start + running, [this] { return stopping_; })) break;
    signal_held_process(process.get(), pid, SIGSTOP);
    // Counted from the previous deadline, not from now, so small delays do not add up.
    period_start += std::chrono::duration_cast<clock::duration>(period);
    if (wake_.wait_until(lock, period_start, [this] { return stopping_; })) break;
    // After a long delay (a suspended host) start afresh instead of catching up.
    if (clock::now() > period_start + std::chrono::duration_cast<clock::duration>(period))
      period_start = clock::now();
  }
  // The second wait can break while the process is stopped, hence this last SIGCONT.
  signal_held_process(process.get(), pid, SIGCONT);
}
