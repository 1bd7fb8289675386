// The CPU cap of a task's VM process: cgroup v2's cpu.max where the host
// delegates a cgroup with the cpu controller (qemu/cpu_cgroup.h), so that the
// kernel holds the VM to its share and nothing is ever stopped; else the
// SIGSTOP/SIGCONT duty cycle (qemu/cpu_duty_cycle.h), through the VM process
// handle. QEMU VM control holds one; which of the two it uses is chosen at
// its first cap and logged.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "qemu/cpu_cgroup.h"
#include "qemu/cpu_duty_cycle.h"
#include "qemu/vm_process.h"

class VM_CPU_CAP {
 public:
  // The cgroup tree to choose from (a test's); the host's own otherwise.
  void set_cgroup_host(const CGROUP_HOST& host) { host_ = host; }
  // Caps the process held at percent of each of its cpus processors; 100
  // or more lifts the cap. Replaces the cap in force.
  void start(const VM_PROCESS& process, int percent, int cpus);
  // Lifts the cap; the process runs on.
  void stop();
  // The VM process has ended: the cap ends, and the cgroup layout made for
  // it goes (qemu/cpu_cgroup.h); the next cap chooses afresh.
  void release();
  bool uses_cgroup() const { return use_cgroup_; }

 private:
  // At the first cap: the cgroup, with the VM process moved into it, or
  // the duty cycle.
  void choose(pid_t vm_pid);
  // The cgroup failed us: the duty cycle from now on.
  void fall_back(const VM_PROCESS& process, int percent);

  bool chosen_ = false;
  bool use_cgroup_ = false;
  std::optional<CGROUP_HOST> host_;
  CPU_CGROUP cgroup_;
  CPU_DUTY_CYCLE duty_cycle_;
  pid_t placed_ = 0;    // the process moved into the cgroup
  bool capped_ = false;  // cpu.max holds a cap
};
