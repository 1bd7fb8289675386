// Readings of a live process from /proc for the benchmarks: the exact run
// time of its threads, their wake-ups (context switches), the CPU of the
// children it has reaped and its peak memory. Two readings give rates.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after "key:" in a /proc status text, 0 when absent.
inline long status_value(const std::string& status, const char* key) {
  size_t at = status.find(key);
  return at == std::string::npos ? 0 : atol(status.c_str() + at + strlen(key));
}

struct PROCESS_SAMPLE {
  bool ok = false;
  double at = 0;             // monotonic seconds
  double own_cpu = 0;        // its threads' run time (schedstat), seconds
  double own_cpu_ticks = 0;  // utime + stime, seconds
  double children_cpu = 0;   // cutime + cstime: the children it has reaped
  long wakeups = 0;          // voluntary and involuntary context switches, all threads
  long main_wakeups = 0;     // the same of the main thread alone
  long peak_rss_kib = 0;     // VmHWM
};

// Threads that ended before a reading no longer count in it: compare readings
// of processes whose threads live from start to end.
inline PROCESS_SAMPLE sample_process(pid_t pid) {
  PROCESS_SAMPLE s;
  s.at = monotonic_seconds();
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = read_proc_file(dir + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the command: state is field 3, utime field 14 ... cstime field 17.
  if (f.size() < 15) return s;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.own_cpu_ticks = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
  s.children_cpu = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
  s.peak_rss_kib = status_value(read_proc_file(dir + "/status"), "VmHWM:");
  double run_ns = 0;
  bool have_schedstat = false;
  if (DIR* tasks = opendir((dir + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = dir + "/task/" + entry->d_name;
      std::string sched = read_proc_file(task + "/schedstat");
      if (!sched.empty()) {
        run_ns += atof(sched.c_str());
        have_schedstat = true;
      }
      std::string status = read_proc_file(task + "/status");
      long switches = status_value(status, "\nvoluntary_ctxt_switches:") +
                      status_value(status, "\nnonvoluntary_ctxt_switches:");
      s.wakeups += switches;
      if (atol(entry->d_name) == pid) s.main_wakeups = switches;
    }
    closedir(tasks);
  }
  s.own_cpu = have_schedstat ? run_ns / 1e9 : s.own_cpu_ticks;
  s.ok = true;
  return s;
}

// Own CPU seconds and wake-ups per second between two readings.
inline double cpu_rate(const PROCESS_SAMPLE& first, const PROCESS_SAMPLE& last) {
  return (last.own_cpu - first.own_cpu) / (last.at - first.at);
}
inline double wakeup_rate(const PROCESS_SAMPLE& first, const PROCESS_SAMPLE& last) {
  return (last.wakeups - first.wakeups) / (last.at - first.at);
}
