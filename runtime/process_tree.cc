// Process table, tree totals and descendant control.
#include "runtime/process_tree.h"

#include <errno.h>
#include <fcntl.h>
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
#include "lib/unique_fd.h"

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

// The process in a stat file: its first line (up to 1024 bytes), parsed.
// False if the file cannot be opened or read or the line not parsed.
bool read_stat_file(const std::string& path, int self_pid, long page_size, PROCINFO& out) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char line[1024];
  char* got = fgets(line, sizeof(line), f);
  fclose(f);
  if (got == nullptr) return false;
  return parse_proc_stat(line, self_pid, page_size, out);
}

long system_page_size() {
  long page_size = sysconf(_SC_PAGESIZE);
  return page_size > 0 ? page_size : 4096;
}

// Most processes one tree walk takes in; a larger tree is read as part of the
// whole table.
const size_t kMaxTreeProcesses = 1 << 16;

// Reads the whole of a small file; 0, or the errno of the failed open or read.
int read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Appends the process ids of a children file ("12 345 "). False on anything
// but blank-separated positive ids.
bool parse_children_list(const std::string& text, std::vector<int>& out) {
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\n') p++;
    if (*p == 0) return true;
    long long id = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9') {
      id = id * 10 + (*p - '0');
      if (id > INT_MAX) return false;
      p++;
    }
    if (p == start || id == 0) return false;
    if (*p != 0 && *p != ' ' && *p != '\n') return false;
    out.push_back(static_cast<int>(id));
  }
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The children of process pid, from the children files of all its threads.
// A thread or process that ends while it is read has no children left to
// list; false when a file of a living one is missing or unreadable.
bool read_process_children(const std::string& process_dir, std::vector<int>& out) {
  out.clear();
  std::string task_dir = process_dir + "/task";
  DIR_LISTER tasks(task_dir.c_str());
  if (!tasks.is_open()) return !exists(process_dir + "/stat");
  std::string tid;
  std::string path;
  std::string text;
  while (tasks.next(tid)) {
    if (tid[0] < '0' || tid[0] > '9') continue;
    path.assign(task_dir).append("/").append(tid);
    size_t thread_dir_length = path.size();
    path.append("/children");
    int error = read_whole_file(path, text);
    if (error != 0) {
      path.resize(thread_dir_length);
      if (error == ENOENT && !exists(path)) continue;  // the thread has ended
      return false;
    }
    if (!parse_children_list(text, out)) return false;
  }
  return true;
}

// Whether the id of a directory of /proc is that of a process (1) or not
// (0: a further thread of a process, or nothing), or whether that cannot be
// told (-1). The table lists processes only, though a thread's id opens like
// one.
int is_process_dir(const std::string& process_dir, int pid) {
  std::string text;
  int error = read_whole_file(process_dir + "/status", text);
  if (error == ENOENT) return 0;
  if (error != 0) return -1;
  size_t at = text.find("\nTgid:");
  if (at == std::string::npos) return -1;
  long tgid = strtol(text.c_str() + at + 6, nullptr, 10);
  return tgid == pid ? 1 : 0;
}

// Reads pid's tree into the map; false when the children files cannot be
// relied on and the whole table must be read instead.
bool read_tree(PROC_MAP& map, int pid, const std::string& proc_dir) {
  int self = static_cast<int>(getpid());
  long page_size = system_page_size();
  std::string process_dir = proc_dir + "/" + std::to_string(pid);
  // Children files list processes only; the top one is checked here.
  int kind = is_process_dir(process_dir, pid);
  if (kind < 0) return false;
  if (kind == 0) return true;
  std::vector<int> pending{pid};
  std::vector<int> children;
  while (!pending.empty()) {
    int id = pending.back();
    pending.pop_back();
    if (map.find(id) != map.end()) continue;  // listed twice
    process_dir.assign(proc_dir).append("/").append(std::to_string(id));
    PROCINFO info;
    // A process gone or unreadable is left out, as a full reading leaves it.
    if (!read_stat_file(process_dir + "/stat", self, page_size, info)) continue;
    if (!read_process_children(process_dir, children)) return false;
    map[info.id] = std::move(info);
    if (map.size() > kMaxTreeProcesses) return false;
    for (int child : children) {
      // Each process once, whatever the files list: no walk can loop.
      if (map.find(child) == map.end()) pending.push_back(child);
    }
  }
  return true;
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
  long long faults = 0;
  if (__builtin_add_overflow(v[field(10)], v[field(12)], &faults) || faults > INT_MAX ||
      faults < 0) {
    faults = INT_MAX;
  }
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
  long page_size = system_page_size();

  std::string name;
  std::string path;
  while (dir.next(name)) {
    if (name[0] < '0' || name[0] > '9') continue;
    path.assign(proc_dir).append("/").append(name).append("/stat");
    PROCINFO info;
    if (!read_stat_file(path, self, page_size, info)) continue;
    int id = info.id;
    map[id] = std::move(info);
  }
  find_children(map);
  return 0;
}

int procinfo_setup_tree(PROC_MAP& map, int pid) { return procinfo_setup_tree(map, pid, "/proc"); }

int procinfo_setup_tree(PROC_MAP& map, int pid, const char* proc_dir) {
  map.clear();
  // No process has an id below 1.
  if (pid <= 0 || read_tree(map, pid, proc_dir)) {
    if (map.empty()) {
      // An unknown pid; say so if the table itself cannot be read.
      DIR_LISTER dir(proc_dir);
      if (!dir.is_open()) fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    }
    find_children(map);
    return 0;
  }
  map.clear();
  return procinfo_setup(map, proc_dir);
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
  procinfo_setup_tree(map, pid);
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
  procinfo_setup_tree(map, pid);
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
