// VirtualBox stand-in tasks, one or many on one VirtualBox user home, in the
// two ways vmtender can follow a VM (watching it, and --poll-every-second)
// beside the bare loop that runs one showvminfo a second per VM: the host CPU
// of each (vmtender and the tools it runs, the VM processes left out), the
// VBoxManage runs and vmtender's wake-ups per second, vmtender's own CPU, the
// time from a request of the client to vmtender's command (suspend, resume)
// and from the VM process's death to vmtender noticing it.
//
// Usage: vbox_watch_bench [tasks, default 1] [seconds measured, default 30]
// VMTENDER_BENCH_PROGRAM names another vmtender to measure (an older build).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/process_sample.h"
#include "bench/task_bench.h"
#include "lib/durable_file.h"
#include "lib/process_utils.h"

namespace {

struct FIGURES {
  double host_cpu_ms = -1;  // per second of job, per task: vmtender and its tools
  double own_cpu_ms = -1;   // per second of job, per task: vmtender alone
  double vboxmanage_runs = -1;  // per second, per task
  double wakeups = -1;          // per second, per task
  // Request to command, seconds (task 0): median and worst of requests
  // sent at four phases of vmtender's second.
  double request_median = -1;
  double request_worst = -1;
  double death = -1;  // VM process killed to vmtender's line (task 0)
};

int lines_of(const std::string& path) {
  std::string text = read_proc_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A JSON number after "key": in the first record line that holds marker.
double record_number(const std::string& record, const std::string& marker, const char* key) {
  size_t at = record.find(marker);
  if (at == std::string::npos) return -1;
  size_t line = record.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  size_t field = record.find(std::string("\"") + key + "\":", line);
  return field == std::string::npos ? -1 : atof(record.c_str() + field + strlen(key) + 3);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The wall clock at which text shows in the file for the count-th time,
// watched every 2 ms for up to limit seconds; -1 when it does not.
double when_seen(const std::string& path, const std::string& text, double limit, int count = 1) {
  const double end = wall_time() + limit;
  while (wall_time() < end) {
    if (occurrences(read_proc_file(path), text) >= count) return wall_time();
    usleep(2000);
  }
  return -1;
}

// The client times (t) of every record line that holds marker.
std::vector<double> record_times(const std::string& record, const std::string& marker) {
  std::vector<double> times;
  for (size_t at = record.find(marker); at != std::string::npos;
       at = record.find(marker, at + 1)) {
    size_t line = record.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    size_t field = record.find("\"t\":", line);
    if (field != std::string::npos) times.push_back(atof(record.c_str() + field + 4));
  }
  return times;
}

struct TASK {
  std::string root, slot;
  pid_t client = 0;
  pid_t task = 0;  // vmtender, or the bare loop's shell
};

// mode: "watch", "poll" (--poll-every-second) or "bare" (the shell loop).
FIGURES measure(const std::string& root, const std::string& mode, int tasks, double seconds,
                const std::string& program) {
  FIGURES figures;
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const std::string home = root + "/vbox";
  mkdir(root.c_str(), 0755);
  write_file_durably(root + "/scenario.txt", "[vm]\nguest_log_interval = 1\nlifetime = 900\n");
  const std::vector<std::string> env = {"PATH=" VBOXMANAGE_DIR ":" + path, "HOME=" + root,
                                        "VBOX_USER_HOME=" + home,
                                        "VBOX_STANDIN_SCENARIO=" + root + "/scenario.txt",
                                        "LANG=C"};
  const double window_start = 12;  // client time: every VM is up by then
  const double suspend_at = window_start + seconds + 1;  // then three more requests
  std::vector<TASK> list(tasks);
  for (int i = 0; i < tasks; ++i) {
    TASK& t = list[i];
    t.root = root + "/task" + std::to_string(i);
    t.slot = t.root + "/slot";
    mkdir(t.root.c_str(), 0755);
    mkdir(t.slot.c_str(), 0755);
    mkdir((t.root + "/project").c_str(), 0755);
    if (mode == "bare") {
      // A VM of its own, started as VirtualBox starts one, and a shell that
      // asks for its state once a second.
      const std::string vm = "bare_" + std::to_string(i);
      t.task = spawn_in({"/bin/sh", "-c",
                      "VBoxManage -q createvm --name " + vm + " --basefolder " + t.slot +
                          " --ostype Linux26 --register >/dev/null && VBoxManage -q startvm " +
                          vm + " --type headless >/dev/null && while :; do VBoxManage -q "
                          "showvminfo " + vm + " --machinereadable >/dev/null; sleep 1; done"},
                     env, t.slot, t.root + "/bare-output.txt");
      continue;
    }
    write_file_durably(t.slot + "/vm_image.vdi", std::string(65536, '\0'));
    write_file_durably(t.root + "/project/vbox_job.xml",
                       "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>"
                       "\n<job_duration>" +
                           std::to_string(static_cast<int>(suspend_at + 40)) +
                           "</job_duration>\n</vbox_job>\n");
    std::vector<std::string> args = {ZORVA_CLIENT_PROGRAM,
                                     "--slot",
                                     t.slot,
                                     "--project",
                                     t.root + "/project",
                                     "--link",
                                     "vbox_job.xml=../project/vbox_job.xml",
                                     "--init-override",
                                     "using_sandbox=0",
                                     "--init-override",
                                     "result_name=bench_" + std::to_string(i),
                                     "--record",
                                     t.root + "/record.jsonl",
                                     "--no-progress",
                                     "--limit",
                                     std::to_string(static_cast<int>(suspend_at + 120))};
    if (i == 0) {
      // Four requests, each a quarter of a second later in the second.
      for (int k = 0; k < 4; ++k) {
        const std::vector<std::string> step = {"--at", std::to_string(suspend_at + 3.25 * k),
                                               k % 2 == 0 ? "suspend" : "resume"};
        args.insert(args.end(), step.begin(), step.end());
      }
    }
    args.push_back("--");
    args.push_back(program);
    if (mode == "poll") args.push_back("--poll-every-second");
    t.client = spawn_in(args, env, t.slot, t.root + "/client-output.txt");
  }
  const double started = monotonic_seconds();
  for (TASK& t : list) {
    while (t.task == 0 && monotonic_seconds() - started < 20) {
      t.task = task_pid(t.root + "/record.jsonl");
      usleep(20000);
    }
  }
  while (monotonic_seconds() - started < window_start) usleep(50000);
  std::vector<PROCESS_SAMPLE> first(tasks), last(tasks);
  for (int i = 0; i < tasks; ++i) first[i] = sample_process(list[i].task);
  const int calls_before = lines_of(home + "/calls.log");
  while (monotonic_seconds() - started < window_start + seconds) usleep(50000);
  for (int i = 0; i < tasks; ++i) last[i] = sample_process(list[i].task);
  const int calls_after = lines_of(home + "/calls.log");
  double own = 0, host = 0, wakeups = 0, window = 0;
  for (int i = 0; i < tasks; ++i) {
    window = last[i].at - first[i].at;
    own += last[i].own_cpu - first[i].own_cpu;
    host += last[i].own_cpu - first[i].own_cpu + last[i].children_cpu - first[i].children_cpu;
    wakeups += last[i].wakeups - first[i].wakeups;
  }
  figures.own_cpu_ms = own / window / tasks * 1e3;
  figures.host_cpu_ms = host / window / tasks * 1e3;
  figures.wakeups = wakeups / window / tasks;
  figures.vboxmanage_runs = (calls_after - calls_before) / window / tasks;

  if (mode != "bare") {
    const TASK& t = list[0];
    std::vector<double> carried_out;
    for (int k = 0; k < 4; ++k) {
      carried_out.push_back(
          when_seen(home + "/calls.log", k % 2 == 0 ? " pause" : " resume", 10, k / 2 + 1));
    }
    const std::string record = read_proc_file(t.root + "/record.jsonl");
    const double client_start = record_number(record, "\"event\":\"start\"", "time");
    const std::vector<double> sent = record_times(record, "\"channel\":\"control_request\"");
    std::vector<double> delays;
    for (size_t k = 0; k < carried_out.size() && k < sent.size(); ++k) {
      if (carried_out[k] > 0) delays.push_back(carried_out[k] - (client_start + sent[k]));
    }
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      figures.request_median = (delays[(delays.size() - 1) / 2] + delays[delays.size() / 2]) / 2;
      figures.request_worst = delays.back();
    }
    usleep(2370000);  // not on a whole second after the last request's pass
    // The VM process of task 0, as vmtender found it.
    std::string log = read_proc_file(t.slot + "/stderr.txt");
    size_t at = log.find("Successfully started VM. (PID = '");
    if (at != std::string::npos) {
      pid_t vm_pid = atoi(log.c_str() + at + 33);
      const double killed = wall_time();
      if (vm_pid > 0 && kill(vm_pid, SIGKILL) == 0) {
        // Both ways say so when the state shows it; watching also says at
        // once that the process is gone.
        double seen = -1;
        while (seen < 0 && wall_time() - killed < 15) {
          const std::string text = read_proc_file(t.slot + "/stderr.txt");
          if (text.find("new = 'aborted'") != std::string::npos ||
              text.find("is no longer running") != std::string::npos) {
            seen = wall_time();
          }
          usleep(2000);
        }
        if (seen > 0) figures.death = seen - killed;
      }
    }
  }
  for (TASK& t : list) kill(mode == "bare" ? t.task : t.client, SIGTERM);
  for (TASK& t : list) {
    int status = 0;
    waitpid(mode == "bare" ? t.task : t.client, &status, 0);
  }
  // Whatever VM process is left (the bare loop's).
  std::string run = "VBOX_USER_HOME=" + home + " PATH=" VBOXMANAGE_DIR ":" + path +
                    " sh -c 'for vm in $(VBoxManage -q list runningvms | cut -d\\\" -f2); do "
                    "VBoxManage -q controlvm $vm poweroff; done' >/dev/null 2>&1";
  if (system(run.c_str()) != 0) fprintf(stderr, "the VMs left could not all be powered off\n");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? atoi(argv[1]) : 1;
  const double seconds = argc > 2 ? atof(argv[2]) : 30;
  if (tasks < 1 || seconds < 5) {
    fprintf(stderr, "usage: %s [tasks, default 1] [seconds measured, at least 5; default 30]\n",
            argv[0]);
    return 2;
  }
  const char* other = getenv("VMTENDER_BENCH_PROGRAM");
  const std::string program = other && *other ? other : VMTENDER_PROGRAM;
  char root_template[] = "/tmp/vbox-watch-bench-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  const std::string root = root_template;
  FIGURES bare = measure(root + "/bare", "bare", tasks, seconds, program);
  FIGURES poll = measure(root + "/poll", "poll", tasks, seconds, program);
  FIGURES watch = measure(root + "/watch", "watch", tasks, seconds, program);

  printf("VirtualBox stand-in, %d task(s) on one VirtualBox home, %.0f s measured, per task\n",
         tasks, seconds);
  printf("vmtender: %s\n\n", program.c_str());
  printf("%-48s %12s %12s %12s\n", "", "bare loop", "every second", "watching");
  struct ROW {
    const char* label;
    double FIGURES::*value;
    int decimals;
  } rows[] = {
      {"host CPU, vmtender and its tools (ms/s)", &FIGURES::host_cpu_ms, 3},
      {"vmtender's own CPU (ms/s)", &FIGURES::own_cpu_ms, 3},
      {"VBoxManage runs (/s)", &FIGURES::vboxmanage_runs, 3},
      {"vmtender's wake-ups (/s)", &FIGURES::wakeups, 2},
      {"suspend, resume: request to command, median (s)", &FIGURES::request_median, 3},
      {"suspend, resume: request to command, worst (s)", &FIGURES::request_worst, 3},
      {"VM process killed to vmtender noticing (s)", &FIGURES::death, 3},
  };
  for (const ROW& row : rows) {
    printf("%-48s %12s %12s %12s\n", row.label, cell(bare.*row.value, row.decimals).c_str(),
           cell(poll.*row.value, row.decimals).c_str(),
           cell(watch.*row.value, row.decimals).c_str());
  }
  if (bare.host_cpu_ms > 0) {
    printf("%-48s %12s %12.3f %12.3f\n", "host CPU against the bare loop", "1",
           poll.host_cpu_ms / bare.host_cpu_ms, watch.host_cpu_ms / bare.host_cpu_ms);
  }
  return remove_tree(root) ? 0 : 1;
}
