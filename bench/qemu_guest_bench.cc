// The real test guest under QEMU, through QEMU VM control: time from the
// start to the guest's first heartbeat, snapshot and restore times, a restart
// from a snapshot, power-off, the CPU share a busy guest gets under a cap,
// and the controller's own CPU per poll. While the guest idles and the
// controller polls once a second as the driver does, with and without a CPU
// cap: the controller's wake-ups and own CPU per second, its QMP round trips
// per second, and the host CPU of the task (QEMU and the controller) against
// the same QEMU command line run bare, in rounds that take turns. Then the
// real vmtender under the client: its wake-ups while the guest idles, all
// threads and the main thread alone, and the time from a suspend, resume,
// quit and abort request to its effect in QEMU. Builds the guest's disk first when
// this build directory has none; prints why and stops when QEMU or the disk
// cannot be had. Everything runs in a temporary folder removed afterwards.
//
// Usage: qemu_guest_bench [rounds of task and bare QEMU, default 5]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/process_sample.h"
#include "bench/request_latency.h"
#include "bench/task_bench.h"
#include "floppy/floppy_io.h"
#include "lib/child_process.h"
#include "lib/durable_file.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "lib/unix_socket.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
#include "qemu/qmp_session.h"
#include "records/app_init_data.h"

namespace {

double own_cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

std::unique_ptr<QEMU_CONTROL> controller(const std::string& slot) {
  auto vm = std::make_unique<QEMU_CONTROL>();
  vm->slot_directory = slot;
  vm->vm_base_name = "zorva_bench";
  vm->memory_size_mb = "128";
  vm->enable_floppyio = true;
  vm->floppy_image_file = "vm_floppy.img";
  vm->enable_shared_directory = true;
  vm->watch_vm = true;  // as vmtender runs it, unless told --poll-every-second
  vm->prepare_environment(STOP_TOKEN::never());
  return vm;
}

long last_heartbeat(QEMU_CONTROL& vm, size_t from) {
  std::string log;
  vm.read_vm_log(log, false);
  size_t at = log.rfind("heartbeat ");
  return at == std::string::npos || at < from ? -1 : strtol(log.c_str() + at + 10, nullptr, 10);
}

size_t log_size(QEMU_CONTROL& vm) {
  std::string log;
  vm.read_vm_log(log, false);
  return log.size();
}

// Seconds until a heartbeat line appears after from (polling as the driver
// does, but every 50 ms); -1 after 180 s.
double until_heartbeat(QEMU_CONTROL& vm, size_t from, double start) {
  while (wall_time() - start < 180) {
    vm.poll_state(false, STOP_TOKEN::never());
    if (last_heartbeat(vm, from) >= 0) return wall_time() - start;
    sleep_seconds(0.05);
  }
  return -1;
}

double cpu_share(QEMU_CONTROL& vm, double seconds) {
  double cpu = vm.vm_process_cpu_time();
  double start = wall_time();
  sleep_seconds(seconds);
  return (vm.vm_process_cpu_time() - cpu) / (wall_time() - start);
}

// Per second of a window while the guest idles.
struct QUIET_FIGURES {
  double own_cpu_ms = -1;   // the controller's threads
  double wakeups = -1;      // the controller's context switches, all threads
  double round_trips = -1;  // QMP commands answered
  double qemu_cpu = -1;     // cores
};

const double kQuietWindow = 20;

// The controller polls once a second, as the driver does, for the window.
QUIET_FIGURES quiet_window(QEMU_CONTROL& vm) {
  const PROCESS_SAMPLE own = sample_process(getpid());
  const PROCESS_SAMPLE qemu = sample_process(vm.vm_pid);
  const long trips = qmp_round_trips();
  while (monotonic_seconds() - own.at < kQuietWindow) {
    vm.poll_state(true, STOP_TOKEN::never());
    sleep_seconds(1);
  }
  const PROCESS_SAMPLE own_end = sample_process(getpid());
  const PROCESS_SAMPLE qemu_end = sample_process(vm.vm_pid);
  QUIET_FIGURES figures;
  const double window = own_end.at - own.at;
  figures.own_cpu_ms = (own_end.own_cpu - own.own_cpu) / window * 1000;
  figures.wakeups = static_cast<double>(own_end.wakeups - own.wakeups) / window;
  figures.round_trips = static_cast<double>(qmp_round_trips() - trips) / window;
  figures.qemu_cpu = (qemu_end.own_cpu - qemu.own_cpu) / window;
  return figures;
}

// The cores the same QEMU command line takes alone, once its guest idles
// (its first heartbeat), over the quiet window; -1 when it did not come up.
double bare_qemu_cpu(const std::vector<std::string>& command_line, const std::string& folder) {
  std::vector<std::string> argv;
  for (const std::string& arg : command_line)
    if (arg != "-S") argv.push_back(arg);  // nobody lets it run
  const std::string console = folder + "/console.raw";
  remove(console.c_str());
  UNIQUE_FD output;
  pid_t pid = 0;
  if (spawn_detached(argv, output, pid, folder) != 0) return -1;
  double cores = -1;
  const double start = monotonic_seconds();
  std::string text;
  while (monotonic_seconds() - start < 180 && text.find("heartbeat") == std::string::npos) {
    sleep_seconds(0.2);
    read_file_string(console.c_str(), text);
  }
  if (text.find("heartbeat") != std::string::npos) {
    const PROCESS_SAMPLE before = sample_process(pid);
    sleep_seconds(kQuietWindow);
    const PROCESS_SAMPLE after = sample_process(pid);
    cores = (after.own_cpu - before.own_cpu) / (after.at - before.at);
  }
  int status = 0;
  kill_and_reap(pid, status);
  return cores;
}

// A second monitor on the QEMU of a task that vmtender runs, added by the
// benchmark's wrapper of QEMU: its events, with QEMU's own time stamps, say
// when QEMU stopped and resumed the guest.
class EVENT_MONITOR {
 public:
  bool connected() const { return fd_.get() >= 0; }
  // Connects and leaves the greeting's capability negotiation done.
  void connect(const std::string& socket) {
    if (connect_unix_socket(socket, 1, STOP_TOKEN::never(), fd_) != 0) return;
    const std::string hello = "{\"execute\":\"qmp_capabilities\"}\n";
    if (write(fd_.get(), hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
      fd_.reset();
  }
  // Takes what came, and the STOP and RESUME events in it with their times.
  void read_events() {
    char buffer[4096];
    for (ssize_t n; (n = read(fd_.get(), buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
    for (size_t nl; (nl = text_.find('\n')) != std::string::npos; text_.erase(0, nl + 1)) {
      const std::string line = text_.substr(0, nl);
      for (const char* name : {"STOP", "RESUME"}) {
        if (line.find(std::string("\"event\": \"") + name + "\"") == std::string::npos) continue;
        const double seconds = record_number(line, "\"timestamp\"", "seconds");
        const double microseconds = record_number(line, "\"timestamp\"", "microseconds");
        (name[0] == 'S' ? stops : resumes).push_back(seconds + microseconds / 1e6);
      }
    }
  }
  std::vector<double> stops, resumes;  // wall clock

 private:
  UNIQUE_FD fd_;
  std::string text_;
};

// The first time after sent, -1 when none.
double first_after(const std::vector<double>& times, double sent) {
  for (double t : times)
    if (t >= sent) return t;
  return -1;
}

// A task of the request rounds: vmtender under the client, its QEMU started
// through a wrapper that adds the benchmark's monitor and tells QEMU's pid.
struct REQUEST_TASK {
  std::string root;
  pid_t client = 0;
  pid_t qemu = 0;
  EVENT_MONITOR monitor;
  double qemu_gone = -1;  // wall clock
};

const int kRequestTasks = 8;  // in rounds of four, each a guest booting
const double kFirstRequest = 12;  // client time: the guest has booted by then

// The real vmtender's wake-ups per second while its guest idles.
struct IDLE_WAKEUPS {
  double all = -1;   // all threads
  double main = -1;  // the main thread alone
};

// Samples a task's vmtender over a window of client time that the task
// leaves quiet, from the benchmark's loop, which calls take() often.
class IDLE_WINDOW {
 public:
  IDLE_WINDOW(std::string record, double from, double seconds)
      : record_(std::move(record)), from_(from), seconds_(seconds) {}
  void take() {
    if (client_start_ < 0) {
      pid_ = task_pid(record_);
      if (pid_ != 0) {
        client_start_ = record_number(read_proc_file(record_), "\"event\":\"start\"", "time");
      }
      return;
    }
    const double now = wall_time() - client_start_;
    if (!first_.ok && now >= from_) first_ = sample_process(pid_);
    if (first_.ok && !last_.ok && now >= from_ + seconds_) last_ = sample_process(pid_);
  }
  IDLE_WAKEUPS figures() const {
    IDLE_WAKEUPS w;
    if (!last_.ok) return w;
    w.all = wakeup_rate(first_, last_);
    w.main = (last_.main_wakeups - first_.main_wakeups) / (last_.at - first_.at);
    return w;
  }

 private:
  std::string record_;
  double from_, seconds_;
  pid_t pid_ = 0;
  double client_start_ = -1;  // wall clock
  PROCESS_SAMPLE first_, last_;
};

// The first task of the first round leaves this long quiet before its requests.
const double kIdleWindow = 20;

// The real vmtender under the client, the test guest's disk in each slot:
// from a suspend, a resume and then a quit or an abort of the client to
// QEMU's STOP and RESUME events and to QEMU's process gone; and the first
// task's wake-ups over a quiet window before its requests.
REQUEST_LATENCIES measure_requests(const std::string& disk, const std::string& qemu,
                                   const std::string& root, IDLE_WAKEUPS& idle) {
  REQUEST_LATENCIES latencies;
  IDLE_WINDOW window(root + "/request0/record.jsonl", kFirstRequest, kIdleWindow);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  for (int round = 0; round < kRequestTasks / 4; ++round) {
    std::vector<REQUEST_TASK> list(4);
    for (int i = 0; i < 4; ++i) {
      const int n = round * 4 + i;
      REQUEST_TASK& t = list[i];
      t.root = root + "/request" + std::to_string(n);
      const std::string slot = t.root + "/slot", project = t.root + "/project";
      mkdir(t.root.c_str(), 0755);
      mkdir(slot.c_str(), 0755);
      mkdir(project.c_str(), 0755);
      copy_file(disk.c_str(), (slot + "/vm_image.vdi").c_str());
      write_file_durably(project + "/vbox_job.xml",
                         "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>128"
                         "</memory_size_mb>\n<job_duration>600</job_duration>\n</vbox_job>\n");
      // vmtender's own start of the VM (it has -qmp) gets the second monitor.
      write_file_durably(t.root + "/qemu.sh",
                         "#!/bin/sh\nfor a; do if [ \"$a\" = -qmp ]; then echo $$ > " + t.root +
                             "/qemu.pid; exec " + qemu + " \"$@\" -qmp unix:" + t.root +
                             "/bench.sock,server=on,wait=off; fi; done\nexec " + qemu +
                             " \"$@\"\n");
      chmod((t.root + "/qemu.sh").c_str(), 0755);
      std::vector<std::string> args = {
          ZORVA_CLIENT_PROGRAM, "--slot", slot, "--project", project, "--link",
          "vbox_job.xml=../project/vbox_job.xml", "--init-override", "using_sandbox=0",
          "--init-override", "result_name=bench_request" + std::to_string(n), "--record",
          t.root + "/record.jsonl", "--no-progress", "--limit", "120", "--env",
          "VMTENDER_QEMU=" + t.root + "/qemu.sh"};
      // The quiet task runs without the client's CPU cap, as the controller's
      // first window does.
      if (n == 0) {
        args.insert(args.end(),
                    {"--init-xml", "global_preferences=<cpu_usage_limit>100</cpu_usage_limit>"});
      }
      const double first = n == 0 ? kFirstRequest + kIdleWindow : kFirstRequest;
      const std::vector<std::string> steps =
          request_steps(first, request_offset(n, kRequestTasks), n % 2 == 0 ? "quit" : "abort");
      args.insert(args.end(), steps.begin(), steps.end());
      args.insert(args.end(), {"--", VMTENDER_PROGRAM});
      t.client = spawn_in(args, {"PATH=" + path, "HOME=" + root, "LANG=C"}, slot,
                          t.root + "/client-output.txt");
    }
    const double end = monotonic_seconds() + kFirstRequest + kIdleWindow + 60;
    for (bool waiting = true; waiting && monotonic_seconds() < end; usleep(2000)) {
      waiting = false;
      if (round == 0) window.take();
      for (REQUEST_TASK& t : list) {
        if (t.qemu_gone > 0) continue;
        waiting = true;
        if (t.qemu == 0) t.qemu = atoi(read_proc_file(t.root + "/qemu.pid").c_str());
        if (t.qemu == 0) continue;
        if (!t.monitor.connected()) t.monitor.connect(t.root + "/bench.sock");
        if (t.monitor.connected()) t.monitor.read_events();
        // Ended: gone, or a zombie that vmtender has yet to reap.
        const std::string stat = read_proc_file("/proc/" + std::to_string(t.qemu) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0)
          t.qemu_gone = wall_time();
      }
    }
    for (int i = 0; i < 4; ++i) {
      const int n = round * 4 + i;
      REQUEST_TASK& t = list[i];
      int status = 0;
      waitpid(t.client, &status, 0);
      const std::vector<double> sent = requests_sent(read_proc_file(t.root + "/record.jsonl"));
      if (sent.size() < 3) continue;
      latencies.suspend.add(sent[0], first_after(t.monitor.stops, sent[0]));
      latencies.resume.add(sent[1], first_after(t.monitor.resumes, sent[1]));
      (n % 2 == 0 ? latencies.quit : latencies.abort).add(sent[2], t.qemu_gone);
    }
  }
  idle = window.figures();
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  if (rounds < 1) {
    fprintf(stderr, "usage: %s [rounds of task and bare QEMU, default 5]\n", argv[0]);
    return 2;
  }
  std::string qemu, path;
  if (!find_on_path("qemu-system-x86_64", qemu) || !find_on_path("qemu-img", path)) {
    printf("qemu_guest_bench: skipped: QEMU (qemu-system-x86_64, qemu-img) is not on PATH\n");
    return 0;
  }
  std::string output;
  int rc = run_tool({VMTENDER_GUEST_SCRIPT, VMTENDER_GUEST_DIR, VMTENDER_GUEST_AGENT}, 600, output,
                    STOP_TOKEN::never());
  std::string disk = std::string(VMTENDER_GUEST_DIR) + "/guest.vdi";
  if (rc != 0 || !file_exists(disk.c_str())) {
    printf("qemu_guest_bench: skipped: the guest disk could not be built: %s\n", output.c_str());
    return 0;
  }
  char slot_template[] = "/tmp/vmtender-qemu-bench-XXXXXX";
  if (!mkdtemp(slot_template)) return 1;
  std::string slot = slot_template;
  copy_file(disk.c_str(), (slot + "/vm_image.vdi").c_str());
  mkdir((slot + "/shared").c_str(), 0755);
  // The controller's log lines would drown the figures.
  fflush(stderr);
  int saved_stderr = dup(2);
  freopen((slot + "/bench.log").c_str(), "w", stderr);

  std::unique_ptr<QEMU_CONTROL> vm = controller(slot);
  bool kvm = vm->use_kvm;
  double start = wall_time();
  rc = vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never());
  double started = wall_time() - start;
  double first_heartbeat = rc == 0 ? until_heartbeat(*vm, 0, start) : -1;

  QUIET_FIGURES quiet, quiet_capped;
  double suspend = -1;
  std::vector<std::string> command_line = vm->vm_command_line();
  if (first_heartbeat >= 0) {
    quiet = quiet_window(*vm);
    vm->set_cpu_throttle(30, STOP_TOKEN::never());
    quiet_capped = quiet_window(*vm);
    vm->set_cpu_throttle(100, STOP_TOKEN::never());
    double t = monotonic_seconds();
    if (vm->pause_vm(STOP_TOKEN::never()) == 0) suspend = monotonic_seconds() - t;
    vm->poll_state(false, STOP_TOKEN::never());
    vm->resume_vm(STOP_TOKEN::never());
  }

  std::vector<double> snapshots, restores;
  for (int i = 0; rc == 0 && i < 3; ++i) {
    double t = wall_time();
    if (vm->take_snapshot(100 + i, STOP_TOKEN::never()) != 0) break;
    snapshots.push_back(wall_time() - t);
    // As a checkpoint does once its times are saved.
    vm->delete_stale_snapshots(false, STOP_TOKEN::never());
    sleep_seconds(1);
    t = wall_time();
    if (vm->restore_current_snapshot(STOP_TOKEN::never()) != 0) break;
    restores.push_back(wall_time() - t);
  }

  double poll_cpu = own_cpu_seconds();
  const int polls = 20;
  for (int i = 0; i < polls; ++i) vm->poll_state(true, STOP_TOKEN::never());
  poll_cpu = (own_cpu_seconds() - poll_cpu) / polls;

  double power_off = -1, restart = -1, bare_cpu = -1;
  if (rc == 0) {
    double t = wall_time();
    vm->power_off_vm(STOP_TOKEN::never());
    power_off = wall_time() - t;
    bare_cpu = bare_qemu_cpu(command_line, vm->vm_directory());
    size_t before = log_size(*vm);
    vm = controller(slot);
    t = wall_time();
    if (vm->run_vm(true, APP_INIT_DATA(), STOP_TOKEN::never()) == 0)
      restart = until_heartbeat(*vm, before, t);
  }

  // The task against the same command line run bare, in rounds that take
  // turns (a window of the task, then one of bare QEMU), since an idle QEMU's
  // own CPU varies from one window to the next by more than the goal's margin.
  std::vector<double> ratios;
  auto add_round = [&](const QUIET_FIGURES& task, double bare) {
    if (task.qemu_cpu > 0 && bare > 0) ratios.push_back((task.qemu_cpu + task.own_cpu_ms / 1000) / bare);
  };
  add_round(quiet, bare_cpu);
  for (int round = 1; restart >= 0 && round < rounds; ++round) {
    const QUIET_FIGURES task = quiet_window(*vm);
    vm->power_off_vm(STOP_TOKEN::never());
    add_round(task, bare_qemu_cpu(command_line, vm->vm_directory()));
    size_t before = log_size(*vm);
    vm = controller(slot);
    double t = wall_time();
    if (vm->run_vm(true, APP_INIT_DATA(), STOP_TOKEN::never()) != 0 ||
        until_heartbeat(*vm, before, t) < 0)
      restart = -1;
  }

  // A busy guest under caps.
  std::vector<std::pair<int, double>> caps;
  if (restart >= 0) {
    vm->clean_up_vm(STOP_TOKEN::never());
    copy_file(disk.c_str(), (slot + "/vm_image.vdi").c_str());
    vm = controller(slot);
    if (vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()) == 0 &&
        until_heartbeat(*vm, 0, wall_time()) >= 0) {
      FloppyIO floppy((slot + "/vm_floppy.img").c_str(), F_NOCREATE | F_NOZERO);
      floppy.send("<guest_agent>busy=1</guest_agent>");
      sleep_seconds(3);
      for (int percent : {100, 60, 30, 10}) {
        vm->set_cpu_throttle(percent, STOP_TOKEN::never());
        caps.push_back({percent, cpu_share(*vm, 5)});
      }
    }
  }
  vm->clean_up_vm(STOP_TOKEN::never());
  IDLE_WAKEUPS real_idle;
  const REQUEST_LATENCIES requests = measure_requests(disk, qemu, slot, real_idle);

  fflush(stderr);
  dup2(saved_stderr, 2);
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto line = [](const std::string& label, double value, const char* unit) {
    printf("  %-46s %8.3f %s\n", label.c_str(), value, unit);
  };
  printf("QEMU guest (%s, 128 MiB, one vCPU)\n", kvm ? "KVM" : "TCG software emulation");
  line("run_vm until QMP answers and the VM runs", started, "s");
  line("start to the first heartbeat", first_heartbeat, "s");
  line("take_snapshot (median of " + std::to_string(snapshots.size()) + ")", median(snapshots),
       "s");
  line("restore_current_snapshot (median of " + std::to_string(restores.size()) + ")",
       median(restores), "s");
  line("power_off_vm", power_off, "s");
  line("restart from the snapshot to a heartbeat", restart, "s");
  line("controller CPU per poll_state", poll_cpu * 1000, "ms");
  line("suspend (pause_vm) until the guest is paused", suspend * 1000, "ms");
  line("quit (power_off_vm) until QEMU is gone", power_off * 1000, "ms");
  printf("While the guest idles (%.0f s, a poll a second)       no cap   30 %% cap\n",
         kQuietWindow);
  auto pair = [](const std::string& label, double a, double b, const char* unit) {
    printf("  %-46s %8.3f %8.3f %s\n", label.c_str(), a, b, unit);
  };
  pair("controller wake-ups per second", quiet.wakeups, quiet_capped.wakeups, "");
  printf("  the real vmtender's wake-ups per second while the guest idles (no cap, %.0f s):\n"
         "  %-46s %8s / %s\n",
         kIdleWindow, "  all threads / main thread", cell(real_idle.all, 3).c_str(),
         cell(real_idle.main, 3).c_str());
  pair("controller own CPU per second", quiet.own_cpu_ms, quiet_capped.own_cpu_ms, "ms");
  pair("QMP round trips per second", quiet.round_trips, quiet_capped.round_trips, "");
  pair("QEMU's CPU", quiet.qemu_cpu, quiet_capped.qemu_cpu, "cores");
  if (bare_cpu > 0) line("the same QEMU command line run bare", bare_cpu, "cores");
  if (!ratios.empty()) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::string each;
    for (double r : ratios) each += " " + cell(r, 3);
    line("task / bare QEMU, median of " + std::to_string(ratios.size()) + " rounds",
         median(ratios), "");
    printf("  %-46s %8.3f %8.3f  (rounds:%s)\n", "  lowest, highest", sorted.front(),
           sorted.back(), each.c_str());
  }
  for (const auto& cap : caps)
    line("busy guest under a cap of " + std::to_string(cap.first) + " %", cap.second, "cores");
  printf("The real vmtender under the client, %d tasks in rounds of four: request to QEMU's\n"
         "STOP and RESUME events and to QEMU's process gone, median / worst (goal 0.6 / 1.1)\n",
         kRequestTasks);
  const struct {
    const char* label;
    const LATENCY& latency;
  } request_rows[] = {{"suspend to QEMU's STOP event", requests.suspend},
                      {"resume to QEMU's RESUME event", requests.resume},
                      {"quit to QEMU's process gone", requests.quit},
                      {"abort to QEMU's process gone", requests.abort}};
  for (const auto& row : request_rows) {
    printf("  %-46s %8s / %s s (%zu)\n", row.label, cell(row.latency.median(), 3).c_str(),
           cell(row.latency.worst(), 3).c_str(), row.latency.delays.size());
  }
  return remove_tree(slot) ? 0 : 1;
}
