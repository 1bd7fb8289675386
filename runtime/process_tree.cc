// Process table, tree totals and descendant control.
#include "runtime/process_tree.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "lib/dir_lister.h"
#include "lib/process_utils.h"

namespace {

// Values after the command in a stat line that we need: state and 36 numbers
// up to the processor, which makes 39 with the pid and the command.
const int kNumbersAfterState = 36;

// Index into the numbers after the state of the stat field with number n
// (fields counted from 1: pid is 1, command 2, state 3).
constexpr int field(int n) { return n - 4; }

bool contains_no_case(const char* haystack, const char* needle) {
  size_t n = strlen(needle);
  for (const char* p = haystack; *p; p++) {
    if (strncasecmp(p, needle, n) == 0) return true;
  }
  return false;
}

// Reads one integer token (decimal, optional sign) at *p, skipping blanks
// before it. Values too large for long long wrap like the C library's
// unsigned conversion; the fields we use are far below that.
bool next_number(const char*& p, long long& value) {
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  if (*p == 0) return false;
  const char* start = p;
  char* end = nullptr;
  errno = 0;
  if (*p == '-') {
    value = strtoll(p, &end, 10);
  } else {
    value = static_cast<long long>(strtoull(p, &end, 10));
  }
  // ERANGE: a value beyond 64 bits; not a stat line we know.
  if (end == start || errno == ERANGE) return false;
  if (*end != 0 && *end != ' ' && *end != '\t' && *end != '\n') return false;
  p = end;
  return true;
}

// Signals one process; never a process group or every process, whatever id
// a caller or a stale table passes.
void signal_process(int pid, int sig) {
  if (pid > 0) kill(pid, sig);
}

void add_cpu(PROCINFO& totals, const PROCINFO& p) {
  totals.kernel_time += p.kernel_time;
  totals.user_time += p.user_time;
}

// Adds the CPU times of every descendant of top, and raises the memory
// figures to the largest descendant's. Walks with its own stack, so a deep
// chain of processes cannot exhaust the call stack.
void add_descendants_totals(PROCINFO& totals, PROC_MAP& map, const PROCINFO& top) {
  std::vector<const std::vector<int>*> pending;
  pending.push_back(&top.children);
  while (!pending.empty()) {
    const std::vector<int>* children = pending.back();
    pending.pop_back();
    for (int child_id : *children) {
      auto it = map.find(child_id);
      if (it == map.end()) continue;
      PROCINFO& child = it->second;
      // Cycle guard: an entry already counted is not counted again, but its
      // siblings still are.
      if (child.scanned) continue;
      child.scanned = true;
      add_cpu(totals, child);
      if (child.swap_size > totals.swap_size) totals.swap_size = child.swap_size;
      if (child.working_set_size > totals.working_set_size) {
        totals.working_set_size = child.working_set_size;
      }
      child.is_zorva_app = true;
      pending.push_back(&child.children);
    }
  }
}

}  // namespace

bool parse_proc_stat(const char* line, int self_pid, long page_size, PROCINFO& out) {
  if (line == nullptr) return false;
  const char* p = line;
  long long pid = 0;
  if (!next_number(p, pid)) return false;
  while (*p == ' ') p++;
  if (*p != '(') return false;
  const char* name_start = p + 1;
  const char* name_end = strrchr(name_start, ')');
  if (name_end == nullptr) return false;

  p = name_end + 1;
  while (*p == ' ') p++;
  if (*p == 0 || *p == '\n') return false;  // no state
  p++;                                      // the state character
  if (*p != ' ' && *p != '\t') return false;

  long long v[kNumbersAfterState];
  for (int i = 0; i < kNumbersAfterState; i++) {
    if (!next_number(p, v[i])) return false;
  }

  PROCINFO info;
  info.id = static_cast<int>(pid);
  size_t name_length = static_cast<size_t>(name_end - name_start);
  if (name_length > sizeof(info.command) - 1) name_length = sizeof(info.command) - 1;
  memcpy(info.command, name_start, name_length);
  info.command[name_length] = 0;

  info.parent_id = static_cast<int>(v[field(4)]);
  info.swap_size = static_cast<double>(static_cast<unsigned long long>(v[field(23)]));
  info.working_set_size = static_cast<double>(v[field(24)]) * static_cast<double>(page_size);
  long long faults = v[field(10)] + v[field(12)];
  if (faults > INT_MAX || faults < 0) faults = INT_MAX;
  info.page_fault_count = static_cast<int>(faults);
  info.user_time = static_cast<double>(v[field(14)]) / 100;
  info.kernel_time = static_cast<double>(v[field(15)]) / 100;
  info.is_low_priority = v[field(18)] == 39;
  info.is_zorva_app = info.id == self_pid || contains_no_case(info.command, "zorva");
  out = std::move(info);
  return true;
}

int procinfo_setup(PROC_MAP& map) { return procinfo_setup(map, "/proc"); }

int procinfo_setup(PROC_MAP& map, const char* proc_dir) {
  int self = static_cast<int>(getpid());
  DIR_LISTER dir(proc_dir);
  if (!dir.is_open()) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) page_size = 4096;

  std::string name;
  std::string path;
  while (dir.next(name)) {
    if (name[0] < '0' || name[0] > '9') continue;
    path.assign(proc_dir).append("/").append(name).append("/stat");
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char line[1024];
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (got == nullptr) continue;
    PROCINFO info;
    if (!parse_proc_stat(line, self, page_size, info)) continue;
    int id = info.id;
    map[id] = std::move(info);
  }
  find_children(map);
  return 0;
}

void find_children(PROC_MAP& map) {
  for (auto& entry : map) {
    auto parent = map.find(entry.second.parent_id);
    if (parent != map.end()) parent->second.children.push_back(entry.first);
  }
}

void procinfo_app(PROCINFO& totals, const std::vector<int>* pids, PROC_MAP& map,
                  const char* graphics_app) {
  for (auto& entry : map) {
    PROCINFO& p = entry.second;
    bool listed = p.id == totals.id;
    if (!listed && pids != nullptr) {
      for (int pid : *pids) {
        if (pid == p.id) {
          listed = true;
          break;
        }
      }
    }
    // A listed process already counted as the descendant of an earlier one
    // is not counted twice.
    if (listed && !p.scanned) {
      p.is_zorva_app = true;
      p.scanned = true;
      add_cpu(totals, p);
      totals.swap_size += p.swap_size;
      totals.working_set_size += p.working_set_size;
      add_descendants_totals(totals, map, p);
    }
    if (graphics_app != nullptr && strcmp(graphics_app, p.command) == 0) {
      p.is_zorva_app = true;
    }
  }
}

void procinfo_other(PROCINFO& totals, PROC_MAP& map) {
  totals = PROCINFO();
  for (auto& entry : map) {
    const PROCINFO& p = entry.second;
    if (p.is_zorva_app || p.is_low_priority) continue;
    if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
    add_cpu(totals, p);
    totals.swap_size += p.swap_size;
    totals.working_set_size += p.working_set_size;
  }
}

double process_tree_cpu_time(int pid) {
  PROC_MAP map;
  procinfo_setup(map);
  PROCINFO totals;
  totals.id = pid;
  procinfo_app(totals, nullptr, map, nullptr);
  return totals.user_time + totals.kernel_time;
}

void collect_descendants(PROC_MAP& map, int pid, std::vector<int>& out) {
  out.clear();
  auto top = map.find(pid);
  if (top == map.end()) return;
  top->second.scanned = true;
  // Depth first with an explicit stack of (process, next child index).
  std::vector<std::pair<PROCINFO*, size_t>> stack;
  stack.emplace_back(&top->second, 0);
  while (!stack.empty()) {
    PROCINFO* p = stack.back().first;
    size_t& next = stack.back().second;
    if (next >= p->children.size()) {
      stack.pop_back();
      continue;
    }
    int child_id = p->children[next++];
    out.push_back(child_id);
    auto it = map.find(child_id);
    if (it == map.end() || it->second.scanned) continue;
    it->second.scanned = true;
    stack.emplace_back(&it->second, 0);
  }
}

void get_descendants(int pid, std::vector<int>& out) {
  out.clear();
  PROC_MAP map;
  procinfo_setup(map);
  collect_descendants(map, pid, out);
}

void suspend_or_resume_descendants(bool resume) {
  std::vector<int> descendants;
  get_descendants(static_cast<int>(getpid()), descendants);
  for (int pid : descendants) signal_process(pid, resume ? SIGCONT : SIGSTOP);
}

void kill_descendants(int child_pid) {
  std::vector<int> descendants;
  get_descendants(static_cast<int>(getpid()), descendants);
  if (child_pid == 0) {
    for (int pid : descendants) signal_process(pid, SIGTERM);
    return;
  }
  signal_process(child_pid, SIGTERM);
  for (int i = 0; i < 10; i++) {
    if (!any_process_exists(descendants)) return;
    sleep_seconds(1);
  }
  for (int pid : descendants) signal_process(pid, SIGTERM);
  get_descendants(static_cast<int>(getpid()), descendants);
  for (int pid : descendants) signal_process(pid, SIGTERM);
}

void suspend_or_resume_process(int pid, bool resume) {
  signal_process(pid, resume ? SIGCONT : SIGSTOP);
}

bool any_process_exists(const std::vector<int>& pids) {
  for (int pid : pids) {
    // 0 or a negative id would wait for (and reap) some other child.
    if (pid <= 0) continue;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) >= 0) return true;
  }
  return false;
}
