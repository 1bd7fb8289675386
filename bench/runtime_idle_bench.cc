// CPU and wake-ups that an idle runtime costs, with a client attached through
// a mapped segment that sends a heartbeat every second and takes the status
// messages: with vmtender's options (a tick of a second), with the same
// options at the default tick of 0.1 s, and with the default options (the
// runtime carries out control itself and reports status every second).
// Prints CPU milliseconds per minute (goal for vmtender's options: under 15)
// and wake-ups per second.
//
// Usage: runtime_idle_bench [seconds per setting]   (default 20; figures are scaled)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/process_sample.h"
#include "lib/process_utils.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/shmem.h"

namespace {

constexpr double kIdleGoalMsPerMinute = 15;

struct SETTING {
  const char* name;
  RUNTIME_OPTIONS options;
};

RUNTIME_OPTIONS vmtender_options(double tick_seconds) {
  RUNTIME_OPTIONS o;
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.handle_control_msgs = 1;
  o.tick_seconds = tick_seconds;
  return o;
}

// Runs the runtime with the options in a child in a slot directory of its
// own, plays the client for the given time and returns the child's CPU
// milliseconds per minute and wake-ups per second once start-up is over.
bool measure(const RUNTIME_OPTIONS& options, double seconds, double& ms_per_minute,
             double& wakeups) {
  char dir_template[] = "/tmp/runtime_idle_bench.XXXXXX";
  if (!mkdtemp(dir_template)) return false;
  std::string dir = dir_template;
  std::string init = dir + "/init_data.xml";
  FILE* f = fopen(init.c_str(), "w");
  if (!f) return false;
  fputs("<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", f);
  fclose(f);
  void* p = nullptr;
  std::string segment = dir + "/zorva_mmap_file";
  if (create_shmem_mmap(segment.c_str(), sizeof(SHM_SEGMENT), &p)) return false;
  auto* client = static_cast<SHM_SEGMENT*>(p);

  fflush(nullptr);
  pid_t task = fork();
  if (task == 0) {
    if (chdir(dir.c_str()) != 0 || zorva_init_with_options(options) != 0) _exit(1);
    for (;;) pause();
  }
  // The client's side: a heartbeat a second, status messages taken.
  char buf[CHANNEL_MSG_SIZE];
  PROCESS_SAMPLE first, last;
  double start = monotonic_seconds();
  while (monotonic_seconds() - start < seconds + 2) {
    channel_send(client->heartbeat, "<heartbeat/>");
    channel_receive(client->app_status, buf);
    if (!first.ok && monotonic_seconds() - start >= 2) first = sample_process(task);
    sleep_seconds(1);
  }
  last = sample_process(task);
  kill(task, SIGKILL);
  waitpid(task, nullptr, 0);
  detach_shmem_mmap(p, sizeof(SHM_SEGMENT));
  for (const char* name : {"init_data.xml", "zorva_mmap_file", "stderr.txt", "zorva_lockfile"})
    unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  if (!first.ok || !last.ok) return false;
  ms_per_minute = cpu_rate(first, last) * 1000 * 60;
  wakeups = wakeup_rate(first, last);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 20;
  if (seconds <= 0) seconds = 20;
  const SETTING settings[] = {
      {"vmtender's options, 1 s tick", vmtender_options(1)},
      {"vmtender's options, 0.1 s tick", vmtender_options(0)},
      {"default options, 0.1 s tick", zorva_default_options()},
  };
  printf("idle runtime with a client, %.0f s each\n", seconds);
  printf("%-36s %14s %14s\n", "", "ms CPU/minute", "wake-ups/s");
  double vmtender_rate = -1;
  for (const SETTING& s : settings) {
    double rate = 0, wakeups = 0;
    if (!measure(s.options, seconds, rate, wakeups)) {
      printf("%-36s %14s\n", s.name, "failed");
      continue;
    }
    if (vmtender_rate < 0) vmtender_rate = rate;
    printf("%-36s %14.2f %14.2f\n", s.name, rate, wakeups);
    fflush(stdout);
  }
  printf("goal: vmtender's options under %.0f ms CPU per minute: %s\n", kIdleGoalMsPerMinute,
         vmtender_rate >= 0 && vmtender_rate < kIdleGoalMsPerMinute ? "met" : "MISSED");
  return 0;
}
