// A control group of the benchmark's own that only accounts CPU: the exact
// CPU time of the processes put in it and of every process they start, the
// short-lived ones included, as it is spent. The CPU of reaped children that
// /proc/<pid>/stat gives is in clock ticks (10 ms), more than a task's ten
// VBoxManage runs a window of 30 s cost in all, and counted only once reaped.
//
// Made under cgroup v1's cpuacct hierarchy, else under the benchmark's own
// cgroup v2; where neither may be written (not root, no delegation), nothing
// is made and the caller falls back to the reaped children's clock ticks.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_sample.h"

class CPU_GROUP {
 public:
  CPU_GROUP() = default;
  CPU_GROUP(const CPU_GROUP&) = delete;
  CPU_GROUP& operator=(const CPU_GROUP&) = delete;
  ~CPU_GROUP() { remove(); }

  // False, making nothing, when no hierarchy lets the benchmark make a group.
  bool make(const std::string& name) {
    std::string v1, v2;
    bool have_v1 = false, have_v2 = false;
    std::istringstream lines(read_proc_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      // hierarchy-ID:controllers:path
      const size_t first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      std::string path = line.substr(second + 1);
      if (path == "/") path.clear();
      if (controllers.find(",cpuacct,") != std::string::npos) {
        v1 = path;
        have_v1 = true;
      } else if (line.compare(0, first + 1, "0:") == 0 && second == first + 1) {
        v2 = path;
        have_v2 = true;
      }
    }
    if (have_v1 && make_under("/sys/fs/cgroup/cpuacct" + v1, name)) {
      usage_file_ = "cpuacct.usage";
      return true;
    }
    for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      if (have_v2 && make_under(root + v2, name)) {
        usage_file_ = "cpu.stat";
        return true;
      }
    }
    return false;
  }
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Moves pid into the group, or out of it to its parent; its later
  // children start where it is.
  bool add(pid_t pid) const { return move(pid, path_); }
  bool take_out(pid_t pid) const { return move(pid, parent_); }

  std::vector<pid_t> processes() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_proc_file(path_ + "/cgroup.procs"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // The CPU seconds the group's processes spent since it was made.
  double cpu_seconds() const {
    const std::string usage = read_proc_file(path_ + "/" + usage_file_);
    if (usage_file_ == "cpu.stat") return status_value(usage, "usage_usec") / 1e6;
    return atof(usage.c_str()) / 1e9;
  }

  // Once its processes ended (waited for a few seconds, then moved out).
  void remove() {
    if (path_.empty()) return;
    for (int tries = 0; rmdir(path_.c_str()) != 0 && errno == EBUSY; ++tries) {
      if (tries == 50) {
        for (pid_t pid : processes()) take_out(pid);
      }
      if (tries == 100) break;
      usleep(100000);
    }
    path_.clear();
  }

 private:
  bool make_under(const std::string& parent, const std::string& name) {
    const std::string path = parent + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0) return false;
    // A group whose processes cannot be moved in is of no use.
    if (!move(getpid(), path) || !move(getpid(), parent)) {
      rmdir(path.c_str());
      return false;
    }
    path_ = path;
    parent_ = parent;
    return true;
  }
  static bool move(pid_t pid, const std::string& group) {
    std::ofstream procs(group + "/cgroup.procs");
    procs << pid << std::endl;
    return static_cast<bool>(procs);
  }

  std::string path_, parent_, usage_file_;
};
