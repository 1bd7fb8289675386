// Cost of watching one VM job: runs vmtender on a job of a few minutes under
// the VBoxManage stand-in, playing a minimal client itself (segment,
// heartbeats, status messages taken), and side by side a bare shell loop that
// makes one `VBoxManage showvminfo` call per second, the least any wrapper
// must do. Prints vmtender's wake-ups and own CPU time per second of job, its
// total with the VBoxManage runs it starts, the loop's total, and vmtender's
// peak resident memory, then where its own time goes, and last how long the
// VM takes to follow a client's suspend, quit and abort.
//
// Usage: driver_job_bench [job seconds, default 150]
// The programs are looked up beside this one in the build tree
// (../driver/vmtender, ../tools/vboxmanage/VBoxManage); VMTENDER_BIN and
// VBOXMANAGE_BIN override them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_sample.h"
#include "lib/md5.h"
#include "lib/process_utils.h"
#include "runtime/channel.h"
#include "runtime/process_tree.h"
#include "runtime/runtime.h"
#include "runtime/shmem.h"

namespace {

// Goals a wrapper of one VM job should meet.
constexpr double kWakeupsGoalPerSecond = 5;
constexpr double kOwnCpuGoalMsPerSecond = 0.6;
constexpr double kTotalVersusLoopGoal = 1.10;
constexpr double kPeakMemoryGoalKiB = 8 * 1024;

double now() { return monotonic_seconds(); }

double seconds_of(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dir_of(buf);
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) { return read_proc_file(path); }

pid_t start(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(127);
  if (!log.empty()) {
    FILE* out = freopen(log.c_str(), "a", stderr);
    if (!out) _exit(127);
  }
  if (!freopen("/dev/null", "r", stdin)) _exit(127);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

int run_quietly(const std::string& command) { return system(command.c_str()); }

// Lines of the call log that do (with) or do not name the word.
size_t count_lines_with(const std::string& text, const std::string& word, bool with) {
  size_t n = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    bool has = text.substr(start, end - start).find(word) != std::string::npos;
    if (has == with && end > start) ++n;
    start = end + 1;
  }
  return n;
}

// One task the benchmark serves as its client, and what it measured.
struct TaskWatch {
  pid_t pid = 0;
  PROCESS_SAMPLE first, last;  // the control-loop window: progress above 0, below 1
  rusage usage{};
  int status = 0;
  bool done = false;
  bool measured() const { return first.ok && last.ok && last.at - first.at >= 5; }
  double own_rate() const { return cpu_rate(first, last); }
};

// The client's side of a task: a heartbeat at most every 0.25 s and every
// message taken, the last fraction done noted.
struct ClientLoop {
  SHM_SEGMENT& seg;
  double fraction = 0;
  double last_heartbeat = -1;

  void step() {
    if (now() - last_heartbeat >= 0.25) {
      channel_send(seg.heartbeat, "<heartbeat/>");
      last_heartbeat = now();
    }
    char msg[CHANNEL_MSG_SIZE];
    if (channel_receive(seg.app_status, msg)) {
      const char* f = strstr(msg, "<fraction_done>");
      if (f) fraction = atof(f + strlen("<fraction_done>"));
    }
    channel_receive(seg.graphics_info, msg);
    channel_receive(seg.trickle_up, msg);
  }
  // Serves until done() holds, looking every 10 ms; the seconds that took,
  // or -1 after timeout seconds.
  double until(const std::function<bool()>& done, double timeout) {
    double start = now();
    while (now() - start < timeout) {
      step();
      if (done()) return now() - start;
      usleep(10000);
    }
    return -1;
  }
};

// Plays the client until the task (and the other child, if any) ended, the
// task sampled four times a second while it reports progress (the clean-up
// after the job counts only in the totals).
void serve(SHM_SEGMENT& seg, TaskWatch& task, TaskWatch* other, double deadline) {
  ClientLoop client{seg};
  while ((!task.done || (other && !other->done)) && now() < deadline) {
    client.step();
    if (!task.done) {
      PROCESS_SAMPLE s = sample_process(task.pid);
      if (s.ok && client.fraction > 0) {
        if (!task.first.ok) task.first = s;
        if (client.fraction < 0.999) task.last = s;
      }
      if (wait4(task.pid, &task.status, WNOHANG, &task.usage) == task.pid) task.done = true;
    }
    if (other && !other->done &&
        wait4(other->pid, &other->status, WNOHANG, &other->usage) == other->pid)
      other->done = true;
    usleep(250000);
  }
  for (TaskWatch* w : {&task, other}) {
    if (!w || w->done) continue;
    kill(w->pid, SIGKILL);
    wait4(w->pid, &w->status, 0, &w->usage);
    w->done = true;
  }
}

// The child of the runtime-alone phase: the runtime started as vmtender
// starts it, one status report a second, then the finish path.
[[noreturn]] void run_runtime_alone(double seconds) {
  RUNTIME_OPTIONS options;
  options.primary_process = 1;
  options.watch_heartbeat = 1;
  options.handle_control_msgs = 1;
  options.tick_seconds = 1;
  zorva_init_with_options(options);
  int passes = static_cast<int>(seconds);
  for (int i = 1; i <= passes; ++i) {
    zorva_report_app_status(0, 0, static_cast<double>(i) / passes);
    sleep_seconds(1);
  }
  zorva_finish(0);
}

// The state the stand-in's registry gives the named VM ("" when it is not
// registered).
std::string vm_state(const std::string& vbox_home, const std::string& vm) {
  std::istringstream registry(read_file(vbox_home + "/standin-state.txt"));
  bool in_vm = false;
  for (std::string line; std::getline(registry, line);) {
    if (line.compare(0, 1, "[") == 0) in_vm = false;
    if (line == "name=" + vm) in_vm = true;
    if (in_vm && line.compare(0, 6, "state=") == 0) return line.substr(6);
  }
  return "";
}

// Seconds from a client's control messages to what the VM does about them.
struct Latencies {
  std::vector<double> suspend, quit, abort;
};

// Runs vmtender a few times, each time in a fresh slot made from the given
// init data and job, and times from the moment the message is on the
// channel: suspend to a paused VM (then resume), quit to a powered-off one,
// abort (in the task restarted in that slot) to a VM no longer registered.
// The messages go at different points of a second.
Latencies measure_latencies(SHM_SEGMENT& seg, const std::string& root, const std::string& init,
                            const std::string& job, const std::string& vbox_home,
                            const std::string& vm, const std::string& vmtender,
                            const std::vector<std::string>& env) {
  Latencies lat;
  ClientLoop client{seg};
  auto state_is = [&](const char* state) {
    return [&, state] { return vm_state(vbox_home, vm) == state; };
  };
  auto send = [&](const char* msg) {
    client.until([&] { return channel_send(seg.control_request, msg); }, 10);
  };
  auto record = [](std::vector<double>& into, double seconds) {
    if (seconds >= 0) into.push_back(seconds);
  };
  for (int cycle = 0; cycle < 3; ++cycle) {
    const std::string slot = root + "/latency_slot_" + std::to_string(cycle);
    mkdir(slot.c_str(), 0755);
    write_file(slot + "/init_data.xml", init);
    write_file(slot + "/vbox_job.xml", job);
    write_file(slot + "/vm_image.vdi", std::string(65536, '\0'));
    for (const char* end : {"<quit/>", "<abort/>"}) {
      segment_clear(seg);
      client.fraction = 0;
      pid_t task = start(slot, {vmtender}, env, "");
      client.until([&] { return client.fraction > 0 && vm_state(vbox_home, vm) == "running"; }, 60);
      if (end[1] == 'q') {
        for (int i = 0; i < 3; ++i) {
          client.until([] { return false; }, 0.35 + 0.33 * i + 0.11 * cycle);
          send("<suspend/>");
          record(lat.suspend, client.until(state_is("paused"), 30));
          send("<resume/>");
          client.until(state_is("running"), 30);
        }
      }
      client.until([] { return false; }, 0.4 + 0.3 * cycle);
      send(end);
      if (end[1] == 'q') {
        record(lat.quit, client.until(state_is("poweroff"), 30));
      } else {
        record(lat.abort, client.until(state_is(""), 60));
      }
      int status = 0;
      client.until([&] { return waitpid(task, &status, WNOHANG) == task; }, 60);
      kill(task, SIGKILL);
      waitpid(task, &status, 0);
    }
  }
  return lat;
}

std::string mean_and_max(const std::vector<double>& values) {
  if (values.empty()) return "no sample";
  double sum = 0;
  for (double v : values) sum += v;
  char text[64];
  snprintf(text, sizeof text, "%.2f s mean, %.2f s max (%zu)", sum / values.size(),
           *std::max_element(values.begin(), values.end()), values.size());
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  double job_seconds = argc > 1 ? atof(argv[1]) : 150;
  if (job_seconds < 10) {
    fprintf(stderr, "usage: %s [job seconds, at least 10; default 150]\n", argv[0]);
    return 2;
  }
  std::string here = self_dir();
  const char* vmtender_env = getenv("VMTENDER_BIN");
  const char* vbox_env = getenv("VBOXMANAGE_BIN");
  std::string vmtender = vmtender_env ? vmtender_env : here + "/../driver/vmtender";
  std::string vboxmanage = vbox_env ? vbox_env : here + "/../tools/vboxmanage/VBoxManage";
  if (access(vmtender.c_str(), X_OK) != 0 || access(vboxmanage.c_str(), X_OK) != 0) {
    fprintf(stderr, "need %s and %s (build the release tree first)\n", vmtender.c_str(),
            vboxmanage.c_str());
    return 2;
  }

  char dir_template[] = "/tmp/driver_job_bench.XXXXXX";
  if (!mkdtemp(dir_template)) {
    perror("mkdtemp");
    return 1;
  }
  std::string root = dir_template;
  std::string slot = root + "/slot", home = root + "/vbox", bin = root + "/bin";
  mkdir(slot.c_str(), 0755);
  mkdir(home.c_str(), 0755);
  mkdir(bin.c_str(), 0755);
  mkdir((root + "/project").c_str(), 0755);
  if (symlink(vboxmanage.c_str(), (bin + "/VBoxManage").c_str()) != 0) {
    perror("symlink");
    return 1;
  }

  key_t key = static_cast<key_t>(0x56540000 + (getpid() & 0xffff));
  std::ostringstream init;
  init << "<app_init_data>\n<project_dir>" << root << "/project</project_dir>\n"
       << "<result_name>driver_job_bench_" << getpid() << "</result_name>\n"
       << "<slot>0</slot>\n<client_pid>" << getpid() << "</client_pid>\n"
       << "<shm_key>" << key << "</shm_key>\n<checkpoint_period>600</checkpoint_period>\n"
       << "<ncpus>1</ncpus>\n</app_init_data>\n";
  std::ostringstream job;
  job << "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
      << "<job_duration>" << job_seconds << "</job_duration>\n</vbox_job>\n";
  if (!write_file(slot + "/init_data.xml", init.str()) ||
      !write_file(slot + "/vbox_job.xml", job.str()) ||
      !write_file(slot + "/vm_image.vdi", std::string(65536, '\0'))) {
    fprintf(stderr, "cannot write the slot files in %s\n", slot.c_str());
    return 1;
  }

  void* p = nullptr;
  if (create_shmem(key, sizeof(SHM_SEGMENT), 0, &p) != 0) {
    fprintf(stderr, "cannot create the shared segment %d\n", static_cast<int>(key));
    return 1;
  }
  SHM_SEGMENT& seg = *static_cast<SHM_SEGMENT*>(p);
  segment_clear(seg);

  std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "VBOX_USER_HOME=" + home,
                                  "HOME=" + root, "LANG=C"};
  // The bare loop polls a VM of its own, registered beforehand.
  std::string setup = "env PATH=" + bin + ":/usr/bin:/bin VBOX_USER_HOME=" + home +
                      " VBoxManage -q createvm --name bare_loop --register >/dev/null 2>&1";
  if (run_quietly(setup) != 0) {
    fprintf(stderr, "the stand-in cannot register a VM\n");
    destroy_shmem(key);
    return 1;
  }
  char loop_seconds[32];
  snprintf(loop_seconds, sizeof loop_seconds, "%d", static_cast<int>(job_seconds));
  // read -t on a descriptor that never delivers waits without a child process.
  std::string loop =
      "exec 3<> <(:); end=$((SECONDS + $1)); n=0; "
      "while ((SECONDS < end)); do VBoxManage -q showvminfo bare_loop --machinereadable "
      ">/dev/null 2>&1; n=$((n+1)); read -t 1 -u 3; done; echo $n >&2";

  printf("job of %.0f s under the stand-ins in %s\n", job_seconds, root.c_str());
  fflush(stdout);
  double t_start = now();
  pid_t task = start(slot, {vmtender}, env, "");
  pid_t bare = start(root, {"/bin/bash", "-c", loop, "bare_loop", loop_seconds}, env,
                     root + "/bare_loop.txt");

  TaskWatch task_watch, bare_watch;
  task_watch.pid = task;
  bare_watch.pid = bare;
  serve(seg, task_watch, &bare_watch, t_start + job_seconds + 600);
  double t_end = now();
  // No VM process may outlive the run: power off whatever is still running.
  run_quietly("env PATH=" + bin + ":/usr/bin:/bin VBOX_USER_HOME=" + home +
              " VBoxManage -q controlvm bare_loop poweroff >/dev/null 2>&1");

  // Where vmtender's own time goes: the runtime alone (timer thread, one
  // status report a second) in a slot of its own, and one process-tree
  // reading of the VM's CPU time, which the loop makes every tenth pass.
  double alone_seconds = job_seconds < 60 ? job_seconds / 2 : 30;
  std::string alone_slot = root + "/runtime_alone";
  mkdir(alone_slot.c_str(), 0755);
  write_file(alone_slot + "/init_data.xml", init.str());
  segment_clear(seg);
  TaskWatch alone_watch;
  alone_watch.pid = fork();
  if (alone_watch.pid == 0) {
    if (chdir(alone_slot.c_str()) != 0) _exit(127);
    run_runtime_alone(alone_seconds);
  }
  serve(seg, alone_watch, nullptr, now() + alone_seconds + 60);
  const int scans = 20;
  double scan_start = now();
  for (int i = 0; i < scans; ++i) process_tree_cpu_time(getpid());
  double scan_ms = (now() - scan_start) / scans * 1e3;

  std::string calls = read_file(home + "/calls.log");
  size_t loop_calls = count_lines_with(calls, "bare_loop", true);
  size_t task_calls = count_lines_with(calls, "bare_loop", false);
  double loop_count = atof(read_file(root + "/bare_loop.txt").c_str());

  // The client's control messages, with a long job in slots of their own (a
  // slot remembers that its job ended).
  std::ostringstream long_job;
  long_job << "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           << "<job_duration>3600</job_duration>\n</vbox_job>\n";
  std::string vm =
      "zorva_" + md5_string("driver_job_bench_" + std::to_string(getpid())).substr(0, 16);
  Latencies latencies =
      measure_latencies(seg, root, init.str(), long_job.str(), home, vm, vmtender, env);
  destroy_shmem(key);

  const PROCESS_SAMPLE& first = task_watch.first;
  const PROCESS_SAMPLE& last = task_watch.last;
  int task_status = task_watch.status;
  if (!task_watch.measured()) {
    fprintf(stderr, "vmtender did not run its control loop long enough (exit %d); see %s\n",
            WIFEXITED(task_status) ? WEXITSTATUS(task_status) : -1, slot.c_str());
    return 1;
  }
  double window = last.at - first.at;
  double own_rate = task_watch.own_rate();
  double wakeups = wakeup_rate(first, last);
  double child_rate = (last.children_cpu - first.children_cpu) / window;
  double task_total = seconds_of(task_watch.usage.ru_utime) + seconds_of(task_watch.usage.ru_stime);
  double bare_total = seconds_of(bare_watch.usage.ru_utime) + seconds_of(bare_watch.usage.ru_stime);
  double bare_rate = bare_total / job_seconds;
  double loop_rate = own_rate + child_rate;

  printf(
      "vmtender exit status %d after %.1f s; %zu VBoxManage calls; bare loop %zu calls "
      "(%.0f passes)\n",
      WIFEXITED(task_status) ? WEXITSTATUS(task_status) : -1, t_end - t_start, task_calls,
      loop_calls, loop_count);
  printf("\n%-44s %12s %12s\n", "per second of job (control loop window)", "vmtender", "bare loop");
  printf("%-44s %12.2f %12s\n", "  wake-ups (context switches, all threads)", wakeups, "-");
  printf("%-44s %12.2f %12s\n", "    of the main thread",
         (last.main_wakeups - first.main_wakeups) / window, "-");
  printf("%-44s %12.3f %12s\n", "  own CPU (ms)", own_rate * 1e3, "-");
  printf("%-44s %12.3f %12s\n", "  VBoxManage runs' CPU (ms)", child_rate * 1e3, "-");
  printf("%-44s %12.3f %12.3f\n", "  total CPU (ms; the loop: its whole run)", loop_rate * 1e3,
         bare_rate * 1e3);
  printf("%-44s %12.3f %12s\n", "  total CPU of the whole run incl. start, clean-up",
         task_total / job_seconds * 1e3, "-");
  printf("%-44s %12.3f\n", "  own CPU by ticks (ms, cross-check)",
         (last.own_cpu_ticks - first.own_cpu_ticks) / window * 1e3);
  printf("%-44s %12ld KiB\n", "peak resident memory of vmtender", last.peak_rss_kib);
  if (alone_watch.measured()) {
    double runtime_rate = alone_watch.own_rate();
    double scan_rate = scan_ms / 10 / 1e3;
    printf("\nwhere vmtender's own %.3f ms/s go:\n", own_rate * 1e3);
    printf("%-44s %12.3f   (%.2f wake-ups/s)\n", "  runtime alone (timer thread, status)",
           runtime_rate * 1e3, wakeup_rate(alone_watch.first, alone_watch.last));
    printf("%-44s %12.3f   (%.2f ms per reading of a small process tree)\n",
           "  VM CPU time from the process tree, 1 in 10", scan_rate * 1e3, scan_ms);
    printf("%-44s %12.3f\n", "  the rest of the passes (VBoxManage, VM log)",
           (own_rate - runtime_rate - scan_rate) * 1e3);
  }
  printf("\nfrom the client's message to the VM's answer:\n");
  printf("  %-12s %s\n", "suspend", mean_and_max(latencies.suspend).c_str());
  printf("  %-12s %s\n", "quit", mean_and_max(latencies.quit).c_str());
  printf("  %-12s %s\n", "abort", mean_and_max(latencies.abort).c_str());
  printf(
      "\ngoals: wake-ups <= %.0f/s: %s; own CPU < %.1f ms/s: %s; total within %.0f %% of the "
      "bare loop (%.2fx): %s; peak memory < %.0f MiB: %s\n",
      kWakeupsGoalPerSecond, verdict(wakeups <= kWakeupsGoalPerSecond), kOwnCpuGoalMsPerSecond,
      verdict(own_rate * 1e3 < kOwnCpuGoalMsPerSecond), (kTotalVersusLoopGoal - 1) * 100,
      bare_rate > 0 ? loop_rate / bare_rate : 0,
      verdict(loop_rate <= bare_rate * kTotalVersusLoopGoal), kPeakMemoryGoalKiB / 1024,
      verdict(last.peak_rss_kib < kPeakMemoryGoalKiB));
  printf("slot, logs and calls: %s\n", root.c_str());
  return 0;
}
