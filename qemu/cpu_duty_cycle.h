// A CPU cap for a process without root: a thread of its own stops the process
// (SIGSTOP) for the capped share of every 100 ms period and lets it run
// (SIGCONT) for the rest. QEMU VM control caps the VM process with it, since
// QEMU has no execution cap of its own and cgroups need privileges.
//
// The thread blocks every signal, touches nothing but its descriptor of the
// process (qemu/vm_process.h: no signal reaches a process that reused the
// id) and its own stop flag, and always leaves the process running when it
// ends. A vmtender that crashes in the stopped part of a period takes its VM
// with it (the VM process is tied to vmtender's life); VM control sends
// SIGCONT to a VM that an earlier version left running when it takes it over.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qemu/vm_process.h"

class CPU_DUTY_CYCLE {
 public:
  static constexpr double kPeriod = 0.1;  // seconds

  CPU_DUTY_CYCLE() = default;
  ~CPU_DUTY_CYCLE() { stop(); }
  CPU_DUTY_CYCLE(const CPU_DUTY_CYCLE&) = delete;
  CPU_DUTY_CYCLE& operator=(const CPU_DUTY_CYCLE&) = delete;

  // Caps the process held at percent (1 to 99) of one period; 100 or more,
  // or a process not running, only stops an earlier cap. Replaces the cap
  // in force.
  void start(const VM_PROCESS& process, int percent);
  // Ends the cap and leaves the process running.
  void stop();
  bool active() const { return thread_.joinable(); }
  int percent() const { return percent_; }

 private:
  void run(int process_fd, pid_t pid, double run_share);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int percent_ = 100;
};
