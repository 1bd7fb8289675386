// Time of one process_tree_cpu_time() call with this machine's process count:
// the control loop makes one every tenth pass on the VM process. Compares the
// walk down the tree of the process asked about with a reading of the whole
// table, on this program alone and on a small tree of its children.
//
// Usage: process_tree_bench [calls per figure, default 200]
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "runtime/process_tree.h"

extern char** environ;

namespace {

// The tree totals the way process_tree_cpu_time takes them, from a map
// filled by the given reading.
template <typename Fill>
double tree_cpu(int pid, Fill fill) {
  PROC_MAP map;
  fill(map);
  PROCINFO totals;
  totals.id = pid;
  procinfo_app(totals, nullptr, map, nullptr);
  return totals.user_time + totals.kernel_time;
}

template <typename Call>
double ms_per_call(int rounds, Call call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) call();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() * 1000 / rounds;
}

void report(const char* what, int pid, int rounds) {
  size_t tree_size = 0;
  {
    PROC_MAP map;
    procinfo_setup_tree(map, pid);
    tree_size = map.size();
  }
  double walk = ms_per_call(rounds, [&] { process_tree_cpu_time(pid); });
  double full =
      ms_per_call(rounds, [&] { tree_cpu(pid, [](PROC_MAP& map) { procinfo_setup(map); }); });
  printf("%-34s %5zu   %8.3f   %8.3f   %5.1fx\n", what, tree_size, walk, full, full / walk);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 200;
  if (rounds <= 0) rounds = 200;

  PROC_MAP all;
  procinfo_setup(all);
  printf("processes on this host: %zu; %d calls per figure\n\n", all.size(), rounds);
  printf("%-34s %5s   %8s   %8s   %6s\n", "process_tree_cpu_time of", "tree", "walk ms", "table ms",
         "gain");
  report("this program (no children)", getpid(), rounds);

  // A shell with two children and a grandchild, like a VM process and what
  // it starts.
  const char* script = "/bin/sleep 600 & /bin/sh -c '/bin/sleep 600 & wait' & wait";
  char* child_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>(script), nullptr};
  pid_t shell = 0;
  if (posix_spawn(&shell, "/bin/sh", nullptr, nullptr, child_argv, environ) != 0) shell = 0;
  usleep(200000);  // lets the shells start their children

  if (shell > 0) report("a shell with a small tree", shell, rounds);
  report("pid 1 (all but kernel threads)", 1, rounds / 10 > 0 ? rounds / 10 : 1);

  if (shell > 0) {
    std::vector<int> descendants;
    get_descendants(shell, descendants);
    kill(shell, SIGKILL);
    for (int pid : descendants) kill(pid, SIGKILL);
    waitpid(shell, nullptr, 0);
  }
  return 0;
}
