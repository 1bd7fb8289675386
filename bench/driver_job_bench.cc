// Cost of watching one VM job: runs vmtender on a job of a few minutes under
// the VBoxManage stand-in, playing a minimal client itself (segment,
// heartbeats, status messages taken), and side by side a bare shell loop that
// makes one `VBoxManage showvminfo` call per second, the least any wrapper
// must do. Prints vmtender's own CPU time per second of job, its total with
// the VBoxManage runs it starts, the loop's total, and vmtender's peak
// resident memory, and then where its own time goes.
//
// Usage: driver_job_bench [job seconds, default 150]
// The programs are looked up beside this one in the build tree
// (../driver/vmtender, ../tools/vboxmanage/VBoxManage); VMTENDER_BIN and
// VBOXMANAGE_BIN override them.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/process_utils.h"
#include "runtime/channel.h"
#include "runtime/process_tree.h"
#include "runtime/runtime.h"
#include "runtime/shmem.h"

namespace {

// Goals a wrapper of one VM job should meet.
constexpr double kOwnCpuGoalMsPerSecond = 1.0;
constexpr double kTotalVersusLoopGoal = 1.10;
constexpr double kPeakMemoryGoalKiB = 8 * 1024;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One reading of a live process from /proc.
struct Sample {
  bool ok = false;
  double own_cpu = 0;        // its threads' run time (schedstat), seconds
  double own_cpu_ticks = 0;  // utime + stime, seconds
  double children_cpu = 0;   // cutime + cstime: the children it has reaped
  long peak_rss_kib = 0;     // VmHWM
  double at = 0;
};

Sample sample_process(pid_t pid) {
  Sample s;
  s.at = now();
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the command: state is field 3, utime field 14 ... cstime field 17.
  if (f.size() < 15) return s;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.own_cpu_ticks = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
  s.children_cpu = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t hwm = status.find("VmHWM:");
  if (hwm != std::string::npos) s.peak_rss_kib = atol(status.c_str() + hwm + 6);
  // Exact run time per thread; the two threads of vmtender live until exit.
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  double run_ns = 0;
  bool have_schedstat = false;
  if (DIR* dir = opendir(task_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string sched = read_file(task_dir + "/" + entry->d_name + "/schedstat");
      if (sched.empty()) continue;
      run_ns += atof(sched.c_str());
      have_schedstat = true;
    }
    closedir(dir);
  }
  s.own_cpu = have_schedstat ? run_ns / 1e9 : s.own_cpu_ticks;
  s.ok = true;
  return s;
}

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
  Sample first, last;  // the control-loop window: progress above 0, below 1
  rusage usage{};
  int status = 0;
  bool done = false;
  bool measured() const { return first.ok && last.ok && last.at - first.at >= 5; }
  double own_rate() const { return (last.own_cpu - first.own_cpu) / (last.at - first.at); }
};

// Plays the client until the task (and the other child, if any) ended: a
// heartbeat four times a second, every message taken, the task sampled while
// it reports progress (the clean-up after the job counts only in the totals).
void serve(SHM_SEGMENT& seg, TaskWatch& task, TaskWatch* other, double deadline) {
  double fraction = 0;
  while ((!task.done || (other && !other->done)) && now() < deadline) {
    channel_send(seg.heartbeat, "<heartbeat/>");
    char msg[CHANNEL_MSG_SIZE];
    if (channel_receive(seg.app_status, msg)) {
      const char* f = strstr(msg, "<fraction_done>");
      if (f) fraction = atof(f + strlen("<fraction_done>"));
    }
    channel_receive(seg.graphics_info, msg);
    channel_receive(seg.trickle_up, msg);
    if (!task.done) {
      Sample s = sample_process(task.pid);
      if (s.ok && fraction > 0) {
        if (!task.first.ok) task.first = s;
        if (fraction < 0.999) task.last = s;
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
  zorva_init_with_options(options);
  int passes = static_cast<int>(seconds);
  for (int i = 1; i <= passes; ++i) {
    zorva_report_app_status(0, 0, static_cast<double>(i) / passes);
    sleep_seconds(1);
  }
  zorva_finish(0);
}

// The host's floor under the runtime's design: one thread waking ten times a
// second and a ten-per-second alarm signal interrupting the main thread's
// sleep, doing nothing else. Returns the CPU seconds per second it used.
double wakeup_floor(double seconds) {
  pid_t child = fork();
  if (child == 0) {
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          for (;;) usleep(100000);
        },
        nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval tick{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    double end = now() + seconds;
    while (now() < end) usleep(1000000);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  return (seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)) / seconds;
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

  // Where vmtender's own time goes: the runtime alone (timer thread, alarm
  // signal, one status report a second) in a slot of its own, and one
  // process-tree reading of the VM's CPU time, which the loop makes every
  // tenth pass.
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
  destroy_shmem(key);
  const int scans = 20;
  double scan_start = now();
  for (int i = 0; i < scans; ++i) process_tree_cpu_time(getpid());
  double scan_ms = (now() - scan_start) / scans * 1e3;
  double floor_rate = wakeup_floor(10);

  std::string calls = read_file(home + "/calls.log");
  size_t loop_calls = count_lines_with(calls, "bare_loop", true);
  size_t task_calls = count_lines_with(calls, "bare_loop", false);
  double loop_count = atof(read_file(root + "/bare_loop.txt").c_str());

  const Sample& first = task_watch.first;
  const Sample& last = task_watch.last;
  int task_status = task_watch.status;
  if (!task_watch.measured()) {
    fprintf(stderr, "vmtender did not run its control loop long enough (exit %d); see %s\n",
            WIFEXITED(task_status) ? WEXITSTATUS(task_status) : -1, slot.c_str());
    return 1;
  }
  double window = last.at - first.at;
  double own_rate = task_watch.own_rate();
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
  printf("\n%-44s %12s %12s\n", "CPU time per second of job (ms/s)", "vmtender", "bare loop");
  printf("%-44s %12.3f %12s\n", "  own process (control loop window)", own_rate * 1e3, "-");
  printf("%-44s %12.3f %12s\n", "  VBoxManage runs (control loop window)", child_rate * 1e3, "-");
  printf("%-44s %12.3f %12.3f\n", "  total (control loop window / whole loop)", loop_rate * 1e3,
         bare_rate * 1e3);
  printf("%-44s %12.3f %12s\n", "  total of the whole run incl. start, clean-up",
         task_total / job_seconds * 1e3, "-");
  printf("%-44s %12.3f\n", "  own CPU by ticks (cross-check)",
         (last.own_cpu_ticks - first.own_cpu_ticks) / window * 1e3);
  printf("%-44s %12ld KiB\n", "peak resident memory of vmtender", last.peak_rss_kib);
  if (alone_watch.measured()) {
    double runtime_rate = alone_watch.own_rate();
    double scan_rate = scan_ms / 10 / 1e3;
    printf("\nwhere vmtender's own %.3f ms/s go:\n", own_rate * 1e3);
    printf("%-44s %12.3f\n", "  runtime alone (timer thread, alarms, status)", runtime_rate * 1e3);
    printf("%-44s %12.3f   (%.2f ms per reading of a small process tree)\n",
           "  VM CPU time from the process tree, 1 in 10", scan_rate * 1e3, scan_ms);
    printf("%-44s %12.3f\n", "  the rest of the passes (VBoxManage, VM log)",
           (own_rate - runtime_rate - scan_rate) * 1e3);
    printf("%-44s %12.3f   (a 10 Hz thread and a 10 Hz alarm, idle)\n",
           "  of the runtime's part, this host's wake-ups", floor_rate * 1e3);
  }
  printf(
      "\ngoals: own CPU < %.1f ms/s: %s; total within %.0f %% of the bare loop (%.2fx): %s; "
      "peak memory < %.0f MiB: %s\n",
      kOwnCpuGoalMsPerSecond, verdict(own_rate * 1e3 < kOwnCpuGoalMsPerSecond),
      (kTotalVersusLoopGoal - 1) * 100, bare_rate > 0 ? loop_rate / bare_rate : 0,
      verdict(loop_rate <= bare_rate * kTotalVersusLoopGoal), kPeakMemoryGoalKiB / 1024,
      verdict(last.peak_rss_kib < kPeakMemoryGoalKiB));
  printf("slot, logs and calls: %s\n", root.c_str());
  return 0;
}
