// CPU that an idle runtime costs: the timer thread's 0.1 s ticks and the
// interval timer's signal, with a client attached through a mapped segment
// that sends a heartbeat every second. Prints CPU milliseconds per minute
// (goal: under 50).
//
// Usage: runtime_idle_bench [seconds]   (default 20; the figure is scaled)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/process_utils.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer_thread.h"

namespace {

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 20;
  if (seconds <= 0) seconds = 20;

  char dir_template[] = "/tmp/runtime_idle_bench.XXXXXX";
  if (!mkdtemp(dir_template) || chdir(dir_template) != 0) {
    perror("slot directory");
    return 1;
  }
  FILE* f = fopen("init_data.xml", "w");
  if (!f) return 1;
  fputs("<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", f);
  fclose(f);
  void* p = nullptr;
  if (create_shmem_mmap("zorva_mmap_file", sizeof(SHM_SEGMENT), &p)) {
    fprintf(stdout, "cannot create the segment\n");
    return 1;
  }
  auto* client = static_cast<SHM_SEGMENT*>(p);

  RUNTIME_OPTIONS o;
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.handle_control_msgs = 1;
  if (zorva_init_with_options(o) != 0 || zorva_is_standalone()) {
    fprintf(stdout, "runtime start-up failed (see %s/stderr.txt)\n", dir_template);
    return 1;
  }

  // The client's side: a heartbeat a second, status messages taken.
  double start_cpu = cpu_seconds();
  double start = wall_time();
  char buf[CHANNEL_MSG_SIZE];
  while (wall_time() - start < seconds) {
    channel_send(client->heartbeat, "<heartbeat/>");
    channel_receive(client->app_status, buf);
    sleep_seconds(1);
  }
  double cpu = cpu_seconds() - start_cpu;
  double wall = wall_time() - start;

  stop_interval_timer();
  stop_timer_thread();
  printf(
      "idle runtime with a client: %.1f ms CPU in %.1f s = %.2f ms CPU per minute"
      " (goal < 50), %d ticks\n",
      cpu * 1000, wall, cpu * 1000 * 60 / wall, runtime_state.tick_count.load());
  unlink("init_data.xml");
  unlink("zorva_mmap_file");
  unlink("stderr.txt");
  unlink("zorva_lockfile");
  if (chdir("/") == 0) rmdir(dir_template);
  return 0;
}
