// The choice of the VM's CPU cap (cgroup v2's cpu.max where the host
// delegates one, else the SIGSTOP/SIGCONT duty cycle) against cgroup trees
// in a temporary directory, since this host delegates none, and the cap
// itself on a plain child process.
#include "qemu/cpu_cap.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qemu/cpu_cgroup.h"
#include "qemu/qemu_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Mount lines as the kernel writes them: a host with cgroup v2 beside v1
// (as this one), one with v2 only, a container that sees a part of the tree.
const char kHybridMountinfo[] =
    "36 25 0:31 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
    "47 36 0:43 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
const char kUnifiedMountinfo[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
const char kPartMountinfo[] =
    "30 23 0:26 /user.slice/app /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupHost, OurCgroupIsReadFromTheProcFiles) {
  struct CASE {
    const char* what;
    const char* mountinfo;
    const char* cgroup;
    const char* mount;       // expected
    const char* own_cgroup;  // expected
  } cases[] = {
      {"v2 beside v1", kHybridMountinfo, "4:memory:/a\n1:cpu:/\n0::/\n", "/sys/fs/cgroup/unified",
       "/"},
      {"v2 only", kUnifiedMountinfo, "0::/user.slice/user-1000.slice/app.scope\n",
       "/sys/fs/cgroup", "/user.slice/user-1000.slice/app.scope"},
      {"a part of the tree", kPartMountinfo, "0::/user.slice/app/task\n", "/sys/fs/cgroup",
       "/task"},
      {"a cgroup outside the part mounted", kPartMountinfo, "0::/system.slice\n",
       "/sys/fs/cgroup", ""},
      {"v1 only", "47 36 0:43 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "1:cpu:/\n", "",
       ""},
  };
  for (const CASE& c : cases) {
    CGROUP_HOST host = parse_cgroup_host(c.mountinfo, c.cgroup, 1000);
    EXPECT_EQ(host.mount, c.mount) << c.what;
    EXPECT_EQ(host.own_cgroup, c.own_cgroup) << c.what;
  }
}

// A cgroup v2 tree in a temporary directory, with our cgroup /task in it as
// the kernel shows one: the controllers its parent gives it, its processes.
struct CGROUP_TREE {
  TempDir dir;
  CGROUP_HOST host;

  explicit CGROUP_TREE(const std::string& controllers = "cpu memory pids",
                       const std::string& procs = std::to_string(getpid())) {
    mkdir(dir.file("task").c_str(), 0755);
    dir.write("task/cgroup.controllers", controllers + "\n");
    dir.write("task/cgroup.procs", procs + "\n");
    dir.write("task/cgroup.subtree_control", "");
    host.mount = dir.path();
    host.own_cgroup = "/task";
    host.uid = geteuid();
  }
  std::string group() const { return dir.file("task"); }
};

TEST(CpuCgroup, TheHostsChoice) {
  struct CASE {
    const char* what;
    std::function<void(CGROUP_TREE&)> change;
    bool usable;
    const char* reason;  // found in the reason given
  } cases[] = {
      {"delegated", [](CGROUP_TREE&) {}, true, ""},
      {"no cgroup v2", [](CGROUP_TREE& t) { t.host.mount.clear(); }, false, "no cgroup v2"},
      {"our cgroup unknown", [](CGROUP_TREE& t) { t.host.own_cgroup.clear(); }, false,
       "no cgroup v2"},
      {"no cgroup v2 at the mount point",
       [](CGROUP_TREE& t) { unlink(t.dir.file("task/cgroup.controllers").c_str()); }, false,
       "no cgroup v2"},
      {"no cpu controller", [](CGROUP_TREE& t) { t.dir.write("task/cgroup.controllers", "memory pids\n"); },
       false, "has no cpu controller delegated"},
      // Files of another user, as an undelegated cgroup's are root's.
      {"not writable", [](CGROUP_TREE& t) { t.host.uid = geteuid() + 1000; }, false,
       "is not delegated to this user"},
      {"read-only for its owner",
       [](CGROUP_TREE& t) {
         chmod(t.dir.file("task/cgroup.subtree_control").c_str(), 0444);
         t.host.uid = geteuid() == 0 ? 1 : geteuid();
         if (geteuid() == 0) {
           for (const char* name : {"task", "task/cgroup.procs", "task/cgroup.subtree_control"})
             chown(t.dir.file(name).c_str(), 1, 1);
         }
       },
       false, "cgroup.subtree_control is not writable"},
  };
  for (const CASE& c : cases) {
    CGROUP_TREE tree;
    c.change(tree);
    CPU_CGROUP_CHOICE choice = choose_cpu_cgroup(tree.host);
    EXPECT_EQ(choice.usable, c.usable) << c.what << ": " << choice.reason;
    if (c.usable) {
      EXPECT_EQ(choice.group, tree.group()) << c.what;
    } else {
      EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << c.what << ": " << choice.reason;
    }
  }
}

TEST(CpuCgroup, CpuMaxIsTheShareOfEachProcessor) {
  EXPECT_EQ(cpu_max_text(10, 1), "10000 100000");
  EXPECT_EQ(cpu_max_text(30, 2), "60000 100000");
  EXPECT_EQ(cpu_max_text(0, 0), "1000 100000");
  EXPECT_EQ(cpu_max_text(100, 4), "max 100000");
}

// A busy child standing in for the VM process, killed with the scope.
struct BUSY_CHILD {
  pid_t pid = fork();
  VM_PROCESS process;
  BUSY_CHILD() {
    if (pid == 0) {
      for (;;) {
      }
    }
    process.hold(pid, [] { return true; });
  }
  ~BUSY_CHILD() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // How many of 40 samples over about 0.3 s find it stopped.
  int stopped_samples() const {
    int stopped = 0;
    for (int i = 0; i < 40; ++i) {
      if (process_state(pid) == 'T') ++stopped;
      usleep(7000);
    }
    return stopped;
  }
};

// Where the host delegates a cgroup, vmtender moves itself into a leaf of
// its own (its cgroup could enable no controller for its children while it
// holds vmtender), and the VM's cgroup holds the VM with cpu.max as its cap:
// the VM is never stopped, and the cgroup is restored once the VM has ended. Anywhere else the duty cycle stops it for most of
// each period.
TEST(VmCpuCap, CgroupWhereTheHostDelegatesOneElseTheDutyCycle) {
  struct CASE {
    const char* what;
    std::string others;  // processes of our cgroup besides vmtender and its VM
    bool delegated;
    bool cgroup;  // expected: the cap is cpu.max
  } cases[] = {
      {"delegated", "", true, true},
      {"not delegated", "", false, false},
      {"holding other processes", "\n1", true, false},
  };
  for (const CASE& c : cases) {
    // The VM is forked before its cap starts, so it starts in our cgroup.
    BUSY_CHILD vm;
    CGROUP_TREE tree("cpu memory",
                     std::to_string(getpid()) + "\n" + std::to_string(vm.pid) + c.others);
    if (!c.delegated) tree.host.uid = geteuid() + 1000;
    VM_CPU_CAP cap;
    cap.set_cgroup_host(tree.host);
    testing::internal::CaptureStderr();
    cap.start(vm.process, 10, 2);
    const int stopped = vm.stopped_samples();
    cap.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cap.uses_cgroup(), c.cgroup) << c.what << "\n" << log;
    if (c.cgroup) {
      EXPECT_EQ(stopped, 0) << c.what;
      EXPECT_EQ(tree.dir.read("task/vmtender/cgroup.procs"), std::to_string(getpid()));
      EXPECT_EQ(tree.dir.read("task/cgroup.subtree_control"), "+cpu");
      EXPECT_EQ(tree.dir.read("task/vm/cgroup.procs"), std::to_string(vm.pid));
      EXPECT_EQ(tree.dir.read("task/vm/cpu.max"), "max 100000") << "lifted by stop";
      EXPECT_NE(log.find("The VM's CPU cap is cpu.max of the cgroup " + tree.group() + "/vm."),
                std::string::npos)
          << log;
      // Once the VM has ended, the cgroup is left as it was found: vmtender
      // back in it, the controller for its children disabled (a client may
      // place its next task there).
      cap.release();
      EXPECT_EQ(tree.dir.read("task/cgroup.subtree_control"), "-cpu");
      EXPECT_EQ(tree.dir.read("task/cgroup.procs"), std::to_string(getpid()));
    } else {
      EXPECT_GT(stopped, 20) << c.what << ": the duty cycle stops it for 90 % of each period";
      EXPECT_NE(log.find("The VM's CPU cap stops and continues its process: "), std::string::npos)
          << log;
      EXPECT_EQ(tree.dir.read("task/cgroup.subtree_control"), "") << c.what;
    }
    EXPECT_NE(process_state(vm.pid), 'T') << c.what << ": left stopped";
  }
}

// A layout that cannot be finished is undone: vmtender is not left in the
// leaf made for it, which would keep the client's cgroup from being used again.
TEST(VmCpuCap, ACgroupThatRefusesTheControllerIsLeftAsItWasFound) {
  BUSY_CHILD vm;
  CGROUP_TREE tree("cpu memory", std::to_string(getpid()) + "\n" + std::to_string(vm.pid));
  unlink(tree.dir.file("task/cgroup.subtree_control").c_str());
  mkdir(tree.dir.file("task/cgroup.subtree_control").c_str(), 0755);  // every write refused
  VM_CPU_CAP cap;
  cap.set_cgroup_host(tree.host);
  testing::internal::CaptureStderr();
  cap.start(vm.process, 10, 1);
  std::string log = testing::internal::GetCapturedStderr();
  cap.stop();
  EXPECT_FALSE(cap.uses_cgroup()) << log;
  EXPECT_NE(log.find("cannot enable the cpu controller"), std::string::npos) << log;
  // (A test's tree keeps only the last write of cgroup.procs: vmtender's.)
  EXPECT_EQ(tree.dir.read("task/cgroup.procs"), std::to_string(getpid())) << "not moved back";
}

// A cgroup that refuses the cap once the layout is made: the duty cycle
// takes over, and the layout still goes once the VM has ended.
TEST(VmCpuCap, ACgroupThatRefusesTheCapIsRestoredWhenTheVmEnds) {
  BUSY_CHILD vm;
  CGROUP_TREE tree("cpu memory", std::to_string(getpid()) + "\n" + std::to_string(vm.pid));
  mkdir(tree.dir.file("task/vm").c_str(), 0755);
  mkdir(tree.dir.file("task/vm/cpu.max").c_str(), 0755);  // every write refused
  VM_CPU_CAP cap;
  cap.set_cgroup_host(tree.host);
  testing::internal::CaptureStderr();
  cap.start(vm.process, 10, 1);
  const int stopped = vm.stopped_samples();
  cap.release();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GT(stopped, 20) << log;
  EXPECT_EQ(tree.dir.read("task/cgroup.subtree_control"), "-cpu") << log;
  EXPECT_EQ(tree.dir.read("task/cgroup.procs"), std::to_string(getpid()));
}

// The cap in force while the cgroup is used: each start writes the share.
TEST(VmCpuCap, ACgroupCapFollowsEachChange) {
  CGROUP_TREE tree;
  BUSY_CHILD vm;
  VM_CPU_CAP cap;
  cap.set_cgroup_host(tree.host);
  testing::internal::CaptureStderr();
  cap.start(vm.process, 40, 1);
  EXPECT_EQ(tree.dir.read("task/vm/cpu.max"), "40000 100000");
  cap.start(vm.process, 75, 1);
  EXPECT_EQ(tree.dir.read("task/vm/cpu.max"), "75000 100000");
  cap.start(vm.process, 100, 1);
  EXPECT_EQ(tree.dir.read("task/vm/cpu.max"), "max 100000");
  testing::internal::GetCapturedStderr();
}

}  // namespace
