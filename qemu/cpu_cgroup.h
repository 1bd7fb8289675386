// A CPU cap through cgroup v2's cpu.max, where the host delegates a cgroup
// with the cpu controller to the user vmtender runs as: the kernel then holds
// the VM process to its share, and nothing is ever stopped. QEMU VM control
// uses it through qemu/cpu_cap.h; --doctor tells which cap the host gets.
//
// The layout under vmtender's own cgroup C: a cgroup with processes cannot
// enable controllers for its children, so vmtender first moves itself into
// the leaf C/vmtender and the VM process (forked into C) into C/vm, whose
// cpu.max is the cap, then enables cpu for C's children. That needs C to
// hold no other process than vmtender and its VM (a client that runs
// several tasks in one cgroup does not give one): the task then falls back
// to the duty cycle. The layout lasts as long as the VM process.
#pragma once

#include <sys/types.h>

#include <string>

// Where the cgroup v2 hierarchy is and which cgroup is ours: read from
// /proc/self/mountinfo and /proc/self/cgroup, or a tree in a temporary
// directory for tests.
struct CGROUP_HOST {
  std::string mount;       // the cgroup2 mount point; "" when there is none
  std::string own_cgroup;  // our cgroup below it ("/" for its root); "" when unknown
  uid_t uid = 0;           // the user whose cgroup it must be
};

// What the host's cgroup v2 tree here says of its own files (pure, for the
// real /proc texts): the cgroup2 mount in a mountinfo text and our cgroup in
// a /proc/<pid>/cgroup text, relative to that mount.
CGROUP_HOST parse_cgroup_host(const std::string& mountinfo, const std::string& proc_cgroup,
                              uid_t uid);
// This process's, from /proc/self.
CGROUP_HOST this_cgroup_host();

struct CPU_CGROUP_CHOICE {
  bool usable = false;
  std::string group;   // our cgroup's directory, when usable
  std::string reason;  // why not ("no cgroup v2 here", ...), when not
};

// Whether our cgroup can give the VM a cgroup with cpu.max: cgroup v2, the
// cpu controller available to it, and the cgroup the user's own (its
// directory and the files that move processes and enable controllers
// writable by the user: a delegated subtree). root may use any.
CPU_CGROUP_CHOICE choose_cpu_cgroup(const CGROUP_HOST& host);

// The VM's cgroup once made: C/vm, with vmtender moved into C/vmtender.
class CPU_CGROUP {
 public:
  static constexpr int kPeriodMicroseconds = 100000;

  // Makes the layout above in the chosen group for the VM process vm_pid,
  // which was forked into it and is moved into the VM's cgroup before the
  // controller is enabled; 0, or an error with reason saying why (the cgroup
  // holds other processes, a write refused).
  int prepare(const CPU_CGROUP_CHOICE& choice, pid_t vm_pid, std::string& reason);
  // Moves the process (with all its threads) into the VM's cgroup, made
  // again when it was removed.
  int add_process(pid_t pid);
  // cpu.max for percent of each of cpus processors; 100 or more lifts it.
  int set_cap(int percent, int cpus);
  // Once the VM process has ended: puts vmtender back into its cgroup and
  // disables the controller it enabled there, so that the cgroup is as it
  // was found (a client may place its next task in it, which a cgroup with
  // a controller enabled for its children refuses), and removes the two it
  // made. Best effort: a VM process that lingers keeps its cgroup. A crash
  // of vmtender leaves the layout, which the next run's prepare takes again.
  void restore();
  const std::string& vm_group() const { return vm_group_; }

 private:
  std::string group_;  // ours, as chosen
  std::string vm_group_;
};

// "10000 100000" for 10 % of one processor, "max 100000" from 100 %.
std::string cpu_max_text(int percent, int cpus);
