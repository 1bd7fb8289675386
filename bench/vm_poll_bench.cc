// The wrapper's own CPU time per once-a-second state poll (the VBoxManage
// child excluded), with a 1 MiB and a 512 MiB VBox.log that grows by one
// line before every poll. Uses a throw-away VBoxManage script and temporary
// directory; everything is deleted afterwards.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/process_utils.h"
#include "vm/vm_control.h"

namespace {

// Compares the process's own CPU time and the wall time of a state poll for a small and a large VM
// log, and prints their ratio. A temporary slot is built first, with a script in place of
// VBoxManage at the head of PATH, and the process enters that slot before it measures. Each
// measurement writes a log, polls once untimed, then times a loop that appends one line before
// every poll. The clean-up comes last and goes from the files up to the slot, since a directory
// must be empty to be removed.
const char kVm[] = "zorva_bench";

// RUSAGE_SELF leaves child processes out, so the script's time is not counted. User and system
// time are added, with the microseconds divided by 1e6.
double own_cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

bool write_file(const std::string& path, const std::string& text, bool append = false) {
  FILE* f = fopen(path.c_str(), append ? "a" : "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Writes whole 1 MiB blocks, so other sizes are rounded up: 1.5 MiB gives a 2 MiB file.
bool write_log(const std::string& path, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const std::string line =
      "00:00:01.234567 VMMDev: Guest Additions capability report: (0x0 -> 0x0) seamless: no\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  // The loop overshoots by part of a line; the cut makes the block exactly 1 MiB, so the file size
  // comes out exact.
  block.resize(1u << 20);
  bool ok = true;
  for (size_t written = 0; written < size && ok; written += block.size()) {
    ok = fwrite(block.data(), 1, block.size(), f) == block.size();
  }
  return fclose(f) == 0 && ok;
}

struct FIGURES {
  double cpu_ms_per_poll;
  double wall_ms_per_poll;
};

FIGURES measure(const std::string& slot, size_t log_size, int polls) {
  const std::string logs = slot + "/" + kVm + "/Logs";
  const std::string live = logs + "/VBox.log";
  write_log(live, log_size);
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vm_name = kVm;
  vm.poll_state(false, STOP_TOKEN::never());  // the first poll copies the whole log once
  double cpu_start = own_cpu_seconds();
  double wall_start = wall_time();
  for (int i = 0; i < polls; ++i) {
    // The append lies inside the timed span, so both figures include its cost.
    write_file(live, "00:00:02.000000 VMMDev: Guest Log: tick " + std::to_string(i) + "\n", true);
    vm.poll_state(true, STOP_TOKEN::never());
  }
  FIGURES figures;
  // Seconds to milliseconds per poll: 0.5 s over 1000 polls gives 0.5 ms.
  figures.cpu_ms_per_poll = (own_cpu_seconds() - cpu_start) * 1000 / polls;
  figures.wall_ms_per_poll = (wall_time() - wall_start) * 1000 / polls;
  unlink(live.c_str());
  // Left in place, this file would make the final rmdir of the slot fail.
  unlink((slot + "/VBox.log").c_str());
  return figures;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vm_poll_bench_XXXXXX";
  if (!mkdtemp(pattern)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string slot = pattern;
  const std::string bin = slot + "/bin";
  mkdir(bin.c_str(), 0755);
  write_file(bin + "/VBoxManage",
             "#!/bin/sh\necho 'name=\"zorva_bench\"'\necho 'VMState=\"running\"'\n");
  chmod((bin + "/VBoxManage").c_str(), 0755);
  const char* path = getenv("PATH");
  // Lookup goes from left to right, so the script is found before an installed VBoxManage.
  setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);
  mkdir((slot + "/" + kVm).c_str(), 0755);
  mkdir((slot + "/" + kVm + "/Logs").c_str(), 0755);
  if (chdir(slot.c_str()) != 0) return 1;
  // The guest lines the poll echoes would drown the figures.
  if (!freopen("/dev/null", "w", stderr)) return 1;

  const int polls = 1000;
  FIGURES small = measure(slot, 1u << 20, polls);
  FIGURES large = measure(slot, 512u << 20, polls);
  printf("poll_state, %d polls each, VBoxManage child excluded from CPU time\n", polls);
  printf("  VBox.log   1 MiB: %.3f ms CPU per poll (%.3f ms wall)\n", small.cpu_ms_per_poll,
         small.wall_ms_per_poll);
  printf("  VBox.log 512 MiB: %.3f ms CPU per poll (%.3f ms wall)\n", large.cpu_ms_per_poll,
         large.wall_ms_per_poll);
  // A ratio near 1 means that the cost of a poll does not grow with the log.
  printf("  ratio large/small: %.2f\n", large.cpu_ms_per_poll / small.cpu_ms_per_poll);

  unlink((bin + "/VBoxManage").c_str());
  rmdir(bin.c_str());
  rmdir((slot + "/" + kVm + "/Logs").c_str());
  rmdir((slot + "/" + kVm).c_str());
  rmdir(slot.c_str());
  return 0;
}
