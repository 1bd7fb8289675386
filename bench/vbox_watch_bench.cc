// VirtualBox stand-in tasks, one or many on one VirtualBox user home, in the
// two ways vmtender can follow a VM (watching it, and --poll-every-second)
// beside the bare loop that runs one showvminfo a second per VM (the VMs the
// tasks made, their vmtender stopped meanwhile): the host CPU
// of each (vmtender and the tools it runs, the VM processes left out), the
// VBoxManage runs and vmtender's wake-ups per second, vmtender's own CPU, the
// time from a request of the client (suspend, resume, quit, abort) to the
// VBoxManage command that carries it out, and from the VM process's death to
// vmtender noticing it.
//
// Usage: vbox_watch_bench [tasks, default 1] [seconds measured, default 30]
//                         [seconds over which the tasks start, default 1]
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

#include "bench/cpu_group.h"
#include "bench/process_sample.h"
#include "bench/request_latency.h"
#include "bench/task_bench.h"
#include "driver/driver.h"
#include "lib/durable_file.h"
#include "lib/process_utils.h"

namespace {

struct FIGURES {
  double host_cpu_ms = -1;  // per second of job, per task: vmtender and its tools
  double own_cpu_ms = -1;   // per second of job, per task: vmtender alone
  double vboxmanage_runs = -1;  // per second, per task
  double wakeups = -1;          // per second, per task
  double death = -1;  // VM process killed to vmtender's line (task 0)
  bool exact_host_cpu = false;  // from a CPU group, not reaped children's clock ticks
  // Request to the VirtualBox command that carries it out (pause, resume,
  // and the power-off of a quit or an abort), of the request tasks.
  REQUEST_LATENCIES requests;
};

// The request tasks: run beside the measured ones once their window is over,
// each a suspend, a resume and then a quit (even ones) or an abort (odd ones),
// at offsets spread over a second.
const int kRequestTasks = 8;
const double kFirstRequest = 10;  // client time: the task's VM is up by then

int lines_of(const std::string& path) {
  std::string text = read_proc_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The lines added to a file since the last look, each with the wall clock at
// which it was seen (looked at every few milliseconds by the caller).
class LINE_FOLLOWER {
 public:
  explicit LINE_FOLLOWER(const std::string& path) : path_(path) {
    offset_ = static_cast<off_t>(read_proc_file(path).size());
  }
  std::vector<std::string> new_lines() {
    std::vector<std::string> lines;
    std::string text = read_proc_file(path_);
    if (static_cast<off_t>(text.size()) <= offset_) return lines;
    partial_ += text.substr(static_cast<size_t>(offset_));
    offset_ = static_cast<off_t>(text.size());
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
      lines.push_back(partial_.substr(0, nl));
    return lines;
  }

 private:
  std::string path_;
  off_t offset_ = 0;
  std::string partial_;
};

struct TASK {
  std::string root, slot;
  std::string vm;  // its VM's name in VirtualBox
  pid_t client = 0;
  pid_t task = 0;  // vmtender
};

// vmtender under the client in root/name, its job lasting past limit (when
// the client ends it), given the client's script steps.
TASK start_task(const std::string& root, const std::string& name,
                const std::vector<std::string>& env, const std::string& mode,
                const std::string& program, double limit,
                const std::vector<std::string>& steps) {
  TASK t;
  t.root = root + "/" + name;
  t.slot = t.root + "/slot";
  mkdir(t.root.c_str(), 0755);
  mkdir(t.slot.c_str(), 0755);
  mkdir((t.root + "/project").c_str(), 0755);
  const std::string result_name = "bench_" + name;
  t.vm = vm_base_name_for(result_name.c_str());
  write_file_durably(t.slot + "/vm_image.vdi", std::string(65536, '\0'));
  write_file_durably(t.root + "/project/vbox_job.xml",
                     "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>"
                     "\n<job_duration>" +
                         std::to_string(static_cast<int>(limit + 60)) +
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
                                   "result_name=" + result_name,
                                   "--record",
                                   t.root + "/record.jsonl",
                                   "--no-progress",
                                   "--limit",
                                   std::to_string(static_cast<int>(limit))};
  args.insert(args.end(), steps.begin(), steps.end());
  args.push_back("--");
  args.push_back(program);
  if (mode == "poll") args.push_back("--poll-every-second");
  t.client = spawn_in(args, env, t.slot, t.root + "/client-output.txt");
  return t;
}

// Starts the request tasks, follows calls.log until each request's command
// came (or a minute passed), and waits for the tasks to end.
REQUEST_LATENCIES measure_requests(const std::string& root, const std::vector<std::string>& env,
                                   const std::string& mode, const std::string& program) {
  const std::string home = root + "/vbox";
  LINE_FOLLOWER calls(home + "/calls.log");
  std::vector<TASK> list;
  for (int i = 0; i < kRequestTasks; ++i) {
    const char* ending = i % 2 == 0 ? "quit" : "abort";
    list.push_back(start_task(
        root, "request" + std::to_string(i), env, mode, program, 120,
        request_steps(kFirstRequest, request_offset(i, kRequestTasks), ending)));
  }
  // The command each request of each task waits for, in the order sent.
  const char* commands[] = {" pause", " resume", " poweroff"};
  std::vector<std::vector<double>> effects(list.size(), std::vector<double>(3, -1));
  const double end = wall_time() + kFirstRequest + 60;
  size_t pending = list.size() * 3;
  while (pending > 0 && wall_time() < end) {
    for (const std::string& line : calls.new_lines()) {
      const double seen = wall_time();
      for (size_t i = 0; i < list.size(); ++i) {
        if (line.find("controlvm " + list[i].vm + " ") == std::string::npos) continue;
        for (int k = 0; k < 3; ++k) {
          if (effects[i][k] < 0 && line.find(commands[k]) != std::string::npos) {
            effects[i][k] = seen;
            --pending;
          }
        }
      }
    }
    usleep(2000);
  }
  REQUEST_LATENCIES latencies;
  for (size_t i = 0; i < list.size(); ++i) {
    int status = 0;
    waitpid(list[i].client, &status, 0);
    const std::vector<double> sent = requests_sent(read_proc_file(list[i].root + "/record.jsonl"));
    if (sent.size() < 3) continue;
    latencies.suspend.add(sent[0], effects[i][0]);
    latencies.resume.add(sent[1], effects[i][1]);
    (i % 2 == 0 ? latencies.quit : latencies.abort).add(sent[2], effects[i][2]);
  }
  return latencies;
}

// mode: "watch", "poll" (--poll-every-second) or "bare" (the shell loop, on
// the VMs of tasks started as "watch" and then stopped).
FIGURES measure(const std::string& root, const std::string& mode, int tasks, double seconds,
                double spread, const std::string& program) {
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
  // The measured tasks run on while the request tasks do their part.
  const double limit = window_start + seconds + kFirstRequest + 120;
  // Everything the measured tasks run, the VM processes taken out.
  CPU_GROUP group;
  figures.exact_host_cpu =
      group.make("vmtender-bench-" + std::to_string(getpid()) + "-" + mode);
  std::vector<TASK> list(tasks);
  for (int i = 0; i < tasks; ++i) {
    // Tasks a host runs were started at different times, and do their
    // once-a-second work (and their safety queries) at different moments.
    if (i > 0) usleep(static_cast<useconds_t>(spread / tasks * 1e6));
    list[i] = start_task(root, "task" + std::to_string(i), env, mode == "bare" ? "watch" : mode,
                         program, limit, {});
  }
  const double started = monotonic_seconds();
  for (TASK& t : list) {
    while (t.task == 0 && monotonic_seconds() - started < 20) {
      t.task = task_pid(t.root + "/record.jsonl");
      // Before its VM starts, which it does after a few VBoxManage calls.
      if (t.task != 0 && mode != "bare" && group.made()) group.add(t.task);
      usleep(20000);
    }
  }
  while (monotonic_seconds() - started < window_start) usleep(50000);
  // The bare loop asks for the state of the very VMs the tasks made, in the
  // same registry (the stand-in reads it whole at each call, so its cost
  // grows with what the registry holds): vmtender is stopped meanwhile, and
  // a shell per VM asks once a second.
  std::vector<pid_t> measured(tasks);
  for (int i = 0; i < tasks; ++i) {
    measured[i] = list[i].task;
    if (mode != "bare") continue;
    if (i > 0) usleep(static_cast<useconds_t>(spread / tasks * 1e6));
    kill(list[i].task, SIGSTOP);
    measured[i] = spawn_in({"/bin/sh", "-c",
                            "while :; do VBoxManage -q showvminfo " + list[i].vm +
                                " --machinereadable >/dev/null; sleep 1; done"},
                           env, list[i].slot, list[i].root + "/bare-output.txt");
    if (group.made()) group.add(measured[i]);
  }
  if (mode == "bare") sleep_seconds(1.5);  // each shell's first call made in its group
  for (pid_t pid : group.processes()) {
    if (read_proc_file("/proc/" + std::to_string(pid) + "/comm") == "VBoxHeadless\n")
      group.take_out(pid);
  }
  std::vector<PROCESS_SAMPLE> first(tasks), last(tasks);
  const double window_started = monotonic_seconds();
  for (int i = 0; i < tasks; ++i) first[i] = sample_process(measured[i]);
  const double group_before = figures.exact_host_cpu ? group.cpu_seconds() : 0;
  const int calls_before = lines_of(home + "/calls.log");
  while (monotonic_seconds() - window_started < seconds) usleep(50000);
  for (int i = 0; i < tasks; ++i) last[i] = sample_process(measured[i]);
  const double group_after = figures.exact_host_cpu ? group.cpu_seconds() : 0;
  const int calls_after = lines_of(home + "/calls.log");
  double own = 0, host = 0, wakeups = 0, window = 0;
  for (int i = 0; i < tasks; ++i) {
    window = last[i].at - first[i].at;
    own += last[i].own_cpu - first[i].own_cpu;
    host += last[i].own_cpu - first[i].own_cpu + last[i].children_cpu - first[i].children_cpu;
    wakeups += last[i].wakeups - first[i].wakeups;
  }
  if (figures.exact_host_cpu) host = group_after - group_before;
  figures.own_cpu_ms = own / window / tasks * 1e3;
  figures.host_cpu_ms = host / window / tasks * 1e3;
  figures.wakeups = wakeups / window / tasks;
  figures.vboxmanage_runs = (calls_after - calls_before) / window / tasks;

  if (mode != "bare") {
    figures.requests = measure_requests(root, env, mode, program);
    const TASK& t = list[0];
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
  for (int i = 0; i < tasks && mode == "bare"; ++i) {
    int status = 0;
    kill(measured[i], SIGTERM);
    waitpid(measured[i], &status, 0);
    kill(list[i].task, SIGCONT);
  }
  for (TASK& t : list) kill(t.client, SIGTERM);
  for (TASK& t : list) {
    int status = 0;
    waitpid(t.client, &status, 0);
  }
  // Whatever VM process is left.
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
  const double spread = argc > 3 ? atof(argv[3]) : 1;
  if (tasks < 1 || seconds < 5 || spread < 0 || spread > 10) {
    fprintf(stderr,
            "usage: %s [tasks, default 1] [seconds measured, at least 5; default 30] [seconds "
            "over which the tasks start, at most 10; default 1]\n",
            argv[0]);
    return 2;
  }
  const char* other = getenv("VMTENDER_BENCH_PROGRAM");
  const std::string program = other && *other ? other : VMTENDER_PROGRAM;
  char root_template[] = "/tmp/vbox-watch-bench-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  const std::string root = root_template;
  FIGURES bare = measure(root + "/bare", "bare", tasks, seconds, spread, program);
  FIGURES poll = measure(root + "/poll", "poll", tasks, seconds, spread, program);
  FIGURES watch = measure(root + "/watch", "watch", tasks, seconds, spread, program);

  printf("VirtualBox stand-in, %d task(s) on one VirtualBox home, started over %.1f s, %.0f s "
         "measured, per task\n",
         tasks, spread, seconds);
  printf("vmtender: %s\n\n", program.c_str());
  printf("%-52s %12s %12s %12s\n", "", "bare loop", "every second", "watching");
  struct ROW {
    const char* label;
    double FIGURES::*value;
    int decimals;
  } rows[] = {
      {"host CPU, vmtender and its tools (ms/s)", &FIGURES::host_cpu_ms, 3},
      {"vmtender's own CPU (ms/s)", &FIGURES::own_cpu_ms, 3},
      {"VBoxManage runs (/s)", &FIGURES::vboxmanage_runs, 3},
      {"vmtender's wake-ups (/s)", &FIGURES::wakeups, 2},
      {"VM process killed to vmtender noticing (s)", &FIGURES::death, 3},
  };
  for (const ROW& row : rows) {
    printf("%-52s %12s %12s %12s\n", row.label, cell(bare.*row.value, row.decimals).c_str(),
           cell(poll.*row.value, row.decimals).c_str(),
           cell(watch.*row.value, row.decimals).c_str());
  }
  if (bare.host_cpu_ms > 0) {
    printf("%-52s %12s %12.3f %12.3f\n", "host CPU against the bare loop", "1",
           poll.host_cpu_ms / bare.host_cpu_ms, watch.host_cpu_ms / bare.host_cpu_ms);
  }
  printf("(host CPU: %s)\n",
         bare.exact_host_cpu && poll.exact_host_cpu && watch.exact_host_cpu
             ? "exact, from a CPU group of the tasks' processes"
             : "vmtender's run time and its reaped children's clock ticks (10 ms each): "
               "no CPU group could be made");
  struct REQUEST_ROW {
    const char* label;
    LATENCY REQUEST_LATENCIES::*kind;
  } requests[] = {
      {"suspend to controlvm pause", &REQUEST_LATENCIES::suspend},
      {"resume to controlvm resume", &REQUEST_LATENCIES::resume},
      {"quit to controlvm poweroff", &REQUEST_LATENCIES::quit},
      {"abort to controlvm poweroff", &REQUEST_LATENCIES::abort},
  };
  printf("\nRequest to its command in calls.log, median / worst (s), from %d tasks started\n"
         "beside the measured ones, requests spread over a second; goal: 0.6 / 1.1\n",
         kRequestTasks);
  printf("%-32s %9s %19s %19s\n", "", "requests", "every second", "watching");
  for (const REQUEST_ROW& row : requests) {
    const LATENCY& p = poll.requests.*row.kind;
    const LATENCY& w = watch.requests.*row.kind;
    printf("%-32s %9zu %19s %19s\n", row.label, w.delays.size(),
           (cell(p.median(), 3) + " / " + cell(p.worst(), 3)).c_str(),
           (cell(w.median(), 3) + " / " + cell(w.worst(), 3)).c_str());
  }
  return remove_tree(root) ? 0 : 1;
}
