// Time of one process_tree_cpu_time() call with this machine's process count:
// the control loop makes one every tenth pass, each reading all of /proc.
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "runtime/process_tree.h"

int main() {
  PROC_MAP map;
  procinfo_setup(map);
  const int rounds = 200;
  double total = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) total += process_tree_cpu_time(getpid());
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  printf("processes: %zu\n", map.size());
  printf("process_tree_cpu_time: %.3f ms per call (%d calls, mean result %.2f s)\n",
         elapsed.count() * 1000 / rounds, rounds, total / rounds);
  return 0;
}
