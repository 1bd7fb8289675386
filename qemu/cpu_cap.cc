/*
 * Caps a VM process's CPU use through its cgroup or, where that cannot be used, by a duty cycle.
 * The first start that needs a cap picks the way, and stop lifts the cap but keeps that choice.
 * After release, the next such start chooses anew.
 */
#include "qemu/cpu_cap.h"

#include "lib/driver_log.h"

void VM_CPU_CAP::choose(pid_t vm_pid) {
  if (chosen_) return;
  chosen_ = true;
  const CPU_CGROUP_CHOICE choice = choose_cpu_cgroup(host_ ? *host_ : this_cgroup_host());
  std::string reason;
  use_cgroup_ = cgroup_.prepare(choice, vm_pid, reason) == 0;
  if (use_cgroup_) {
    placed_ = vm_pid;
    driver_log("The VM's CPU cap is cpu.max of the cgroup %s.\n", cgroup_.vm_group().c_str());
  } else {
    driver_log("The VM's CPU cap stops and continues its process: %s.\n", reason.c_str());
  }
}

void VM_CPU_CAP::fall_back(const VM_PROCESS& process, int percent) {
  driver_log("NOTE: The VM's cgroup cannot be used; its CPU cap stops and continues its process "
             "from now on.\n");
  use_cgroup_ = false;
  duty_cycle_.start(process, percent);
}

void VM_CPU_CAP::start(const VM_PROCESS& process, int percent, int cpus) {
  // Without a cap in force, 100 percent needs no cgroup set up; with one, the call goes on to lift
  // it.
  if (percent >= 100 && !capped_ && !duty_cycle_.active()) return;
  choose(process.pid());
  if (!use_cgroup_) {
    duty_cycle_.start(process, percent);
    return;
  }
  if (!process.running()) return;
  // A process other than the one placed last must join the group before the cap can apply to it.
  if (placed_ != process.pid()) {
    if (cgroup_.add_process(process.pid()) != 0) return fall_back(process, percent);
    placed_ = process.pid();
  }
  if (cgroup_.set_cap(percent, cpus) != 0) return fall_back(process, percent);
  capped_ = percent < 100;
}

void VM_CPU_CAP::stop() {
  duty_cycle_.stop();
  if (capped_) cgroup_.set_cap(100, 1);
  capped_ = false;
}

void VM_CPU_CAP::release() {
  stop();
  placed_ = 0;
  // Also after a fall back to the duty cycle: the layout was made all the same.
  cgroup_.restore();
  use_cgroup_ = false;
  chosen_ = false;
}
