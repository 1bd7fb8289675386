#include "qemu/cpu_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/unique_fd.h"
#include "qemu/qemu_process.h"

namespace {

// Cgroup files are small; this bounds a tree in a test's directory too.
bool read_cgroup_file(const std::string& path, std::string& text) {
  return read_proc_file(path, text, 1 << 20);
}

// The leaf vmtender moves into and the VM's cgroup, both under ours.
const char kTenderLeaf[] = "vmtender";
const char kVmGroup[] = "vm";

// One write of text, as the cgroup interface takes it; the kernel's refusal
// comes back from the write itself (as from "echo text > file", truncating
// and creating, which a test's tree needs).
int write_cgroup_file(const std::string& path, const std::string& text) {
  UNIQUE_FD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return ERR_FOPEN;
  return write_all(fd.get(), text.data(), text.size()) ? 0 : ERR_WRITE;
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

// The user may write there: root, or the owner with write permission (a
// delegated subtree is chowned to its user).
bool writable_by(const std::string& path, uid_t uid) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return uid == 0 || (info.st_uid == uid && (info.st_mode & S_IWUSR));
}

}  // namespace

CGROUP_HOST parse_cgroup_host(const std::string& mountinfo, const std::string& proc_cgroup,
                              uid_t uid) {
  CGROUP_HOST host;
  host.uid = uid;
  std::string mount_root;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, point;
    before >> id >> parent >> device >> root >> point;
    if (point.empty()) continue;
    host.mount = point;
    mount_root = root;
    break;
  }
  std::istringstream entries(proc_cgroup);
  while (std::getline(entries, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    std::string path = line.substr(3);
    // A mount of a part of the tree shows the cgroups below its root only.
    if (mount_root != "/" && !mount_root.empty()) {
      if (path.compare(0, mount_root.size(), mount_root) != 0) break;
      path = path.substr(mount_root.size());
      if (path.empty()) path = "/";
    }
    host.own_cgroup = path;
  }
  return host;
}

CGROUP_HOST this_cgroup_host() {
  std::string mountinfo;
  std::string cgroup;
  read_cgroup_file("/proc/self/mountinfo", mountinfo);
  read_cgroup_file("/proc/self/cgroup", cgroup);
  return parse_cgroup_host(mountinfo, cgroup, geteuid());
}

CPU_CGROUP_CHOICE choose_cpu_cgroup(const CGROUP_HOST& host) {
  CPU_CGROUP_CHOICE choice;
  std::string group = host.mount + (host.own_cgroup == "/" ? "" : host.own_cgroup);
  std::string controllers;
  if (host.mount.empty() || host.own_cgroup.empty() ||
      !read_cgroup_file(group + "/cgroup.controllers", controllers)) {
    choice.reason = "this host has no cgroup v2 for vmtender";
    return choice;
  }
  if (!has_word(controllers, "cpu")) {
    choice.reason = "the cgroup " + group + " has no cpu controller delegated to it";
    return choice;
  }
  for (const std::string& path :
       {group, group + "/cgroup.procs", group + "/cgroup.subtree_control"}) {
    if (!writable_by(path, host.uid)) {
      choice.reason = "the cgroup " + group + " is not delegated to this user (" + path +
                      " is not writable)";
      return choice;
    }
  }
  choice.usable = true;
  choice.group = group;
  return choice;
}

int CPU_CGROUP::prepare(const CPU_CGROUP_CHOICE& choice, pid_t vm_pid, std::string& reason) {
  if (!choice.usable) {
    reason = choice.reason;
    return ERR_NOT_FOUND;
  }
  const std::string& group = choice.group;
  std::string procs;
  if (!read_cgroup_file(group + "/cgroup.procs", procs)) {
    reason = group + "/cgroup.procs cannot be read";
    return ERR_FOPEN;
  }
  const std::string self = std::to_string(getpid());
  const std::string vm = std::to_string(vm_pid);
  std::istringstream pids(procs);
  std::string pid;
  while (pids >> pid) {
    if (pid != self && pid != vm) {
      reason = "the cgroup " + group + " holds other processes than vmtender";
      return ERR_IN_PROGRESS;
    }
  }
  const std::string leaf = group + "/" + kTenderLeaf;
  int rc = 0;
  auto step = [&](const std::string& what, int result) {
    if (rc == 0 && result != 0) {
      rc = result;
      reason = what + ": " + strerror(errno);
    }
  };
  step("cannot make " + leaf, mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST ? 0 : ERR_MKDIR);
  // Moves the whole of vmtender (all its threads).
  step("cannot move vmtender into " + leaf, write_cgroup_file(leaf + "/cgroup.procs", self));
  if (rc == 0) {
    // Set before the steps that may fail, so that restore() puts vmtender back.
    group_ = group;
    vm_group_ = group + "/" + kVmGroup;
  }
  if (rc == 0) step("cannot move the VM into " + vm_group_, add_process(vm_pid));
  step("cannot enable the cpu controller in " + group,
       write_cgroup_file(group + "/cgroup.subtree_control", "+cpu"));
  if (rc != 0 && !vm_group_.empty()) {
    // Undone, so that the cgroup is left as it was found: the VM back beside
    // vmtender, then vmtender back and the two cgroups made here removed.
    write_cgroup_file(group + "/cgroup.procs", vm);
    restore();
  }
  return rc;
}

int CPU_CGROUP::add_process(pid_t pid) {
  if (vm_group_.empty() || pid <= 0) return ERR_NOT_FOUND;
  if (mkdir(vm_group_.c_str(), 0755) != 0 && errno != EEXIST) return ERR_MKDIR;
  return write_cgroup_file(vm_group_ + "/cgroup.procs", std::to_string(pid));
}

int CPU_CGROUP::set_cap(int percent, int cpus) {
  if (vm_group_.empty()) return ERR_NOT_FOUND;
  return write_cgroup_file(vm_group_ + "/cpu.max", cpu_max_text(percent, cpus));
}

void CPU_CGROUP::restore() {
  if (vm_group_.empty()) return;
  rmdir(vm_group_.c_str());
  // In this order: no process may join a cgroup that enables a controller
  // for its children.
  write_cgroup_file(group_ + "/cgroup.subtree_control", "-cpu");
  write_cgroup_file(group_ + "/cgroup.procs", std::to_string(getpid()));
  rmdir((group_ + "/" + kTenderLeaf).c_str());
  vm_group_.clear();
  group_.clear();
}

std::string cpu_max_text(int percent, int cpus) {
  const std::string period = std::to_string(CPU_CGROUP::kPeriodMicroseconds);
  if (percent >= 100) return "max " + period;
  if (percent < 1) percent = 1;
  if (cpus < 1) cpus = 1;
  const long quota = static_cast<long>(CPU_CGROUP::kPeriodMicroseconds) / 100 * percent * cpus;
  return std::to_string(quota) + " " + period;
}
