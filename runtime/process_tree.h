// The host's process table read from /proc, linked into parent/child trees:
// CPU time and memory of a process tree (VM control reports the VM process's
// tree as the task's CPU time) and the current process's descendants, which
// the runtime suspends, resumes and terminates.
#pragma once

#include <map>
#include <string>
#include <vector>

// One process, from the line of its /proc/<pid>/stat file.
struct PROCINFO {
  int id = 0;
  int parent_id = 0;
  double swap_size = 0;          // virtual size, bytes
  double working_set_size = 0;   // resident pages x page size, bytes
  int page_fault_count = 0;      // minor + major faults
  double user_time = 0;          // seconds
  double kernel_time = 0;        // seconds
  bool is_zorva_app = false;     // this process, a "zorva" command, or part of an application tree
  bool is_low_priority = false;  // priority 39
  char command[256] = {0};
  bool scanned = false;  // already counted in the current tree walk
  double page_fault_rate = 0;
  std::vector<int> children;  // direct children's ids
};

// Process id -> process, iterated in ascending id.
typedef std::map<int, PROCINFO> PROC_MAP;

// Parses one stat line ("pid (command) state ppid ..."; 39 values at least)
// into out. The command may hold blanks and parentheses: it runs to the last
// ')' of the line. self_pid marks the current process as an application
// process. False when a value is missing or not a number.
bool parse_proc_stat(const char* line, int self_pid, long page_size, PROCINFO& out);

// Fills the map from /proc (or another directory laid out like it); always 0.
// Unreadable entries are skipped; an unreadable directory leaves the map as
// it was.
int procinfo_setup(PROC_MAP& map);
int procinfo_setup(PROC_MAP& map, const char* proc_dir);

// Fills the map with pid and its descendants only, linked as procinfo_setup
// links them: the walk goes from pid down through the children files of every
// thread (<proc>/<pid>/task/<tid>/children), reading just those processes'
// stat files. Where a children file is missing (a kernel without them) or
// cannot be read, it reads the whole table with procinfo_setup instead. The
// tree of pid comes out as a full reading gives it; an unknown pid leaves the
// map empty. Replaces what the map held; always 0.
int procinfo_setup_tree(PROC_MAP& map, int pid);
int procinfo_setup_tree(PROC_MAP& map, int pid, const char* proc_dir);

// Fills every entry's children from the parent ids.
void find_children(PROC_MAP& map);

// Adds an application's processes into totals: the process totals.id, those
// in pids (may be null), and all their descendants (CPU times add up; memory
// adds up over the top processes and counts by maximum over descendants).
// A process whose command equals graphics_app (may be null) is marked an
// application process too.
void procinfo_app(PROCINFO& totals, const std::vector<int>* pids, PROC_MAP& map,
                  const char* graphics_app);

// Totals of every process that is not part of an application, not of low
// priority and not a VirtualBox service process.
void procinfo_other(PROCINFO& totals, PROC_MAP& map);

// User + kernel seconds of pid and all its descendants; 0 if pid is unknown.
// Reads only pid's tree from /proc where the kernel lists children.
double process_tree_cpu_time(int pid);

// Descendants of pid in the map, depth first, each before its own
// descendants; empty when pid is not in the map. Marks the walked entries.
void collect_descendants(PROC_MAP& map, int pid, std::vector<int>& out);

// All descendants of pid, from a fresh reading of pid's tree in /proc.
void get_descendants(int pid, std::vector<int>& out);

// SIGCONT (resume) or SIGSTOP to every descendant of the current process.
void suspend_or_resume_descendants(bool resume);

// SIGTERM to the current process's descendants. With a child pid: that child
// first, up to 10 seconds for the descendants to end, then all of them.
void kill_descendants(int child_pid = 0);

// SIGCONT if resume, else SIGSTOP, to one process.
void suspend_or_resume_process(int pid, bool resume);

// True if a non-blocking wait on any listed process succeeds (a child of this
// process still running or just ended; an ended one is reaped).
bool any_process_exists(const std::vector<int>& pids);
