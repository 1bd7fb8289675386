// The real test guest under QEMU, through QEMU VM control: time from the
// start to the guest's first heartbeat, snapshot and restore times, a restart
// from a snapshot, power-off, the CPU share a busy guest gets under a cap,
// and the controller's own CPU per poll. While the guest idles and the
// controller polls once a second as the driver does, with and without a CPU
// cap: the controller's wake-ups and own CPU per second, its QMP round trips
// per second, and the host CPU of the task (QEMU and the controller) against
// the same QEMU command line run bare; and the latency of a suspend and of a
// quit. Builds the guest's disk first when
// this build directory has none; prints why and stops when QEMU or the disk
// cannot be had. Everything runs in a temporary slot removed afterwards.
#include <ftw.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_sample.h"
#include "floppy/floppy_io.h"
#include "lib/child_process.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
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

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main() {
  std::string path;
  if (!find_on_path("qemu-system-x86_64", path) || !find_on_path("qemu-img", path)) {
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
  pair("controller own CPU per second", quiet.own_cpu_ms, quiet_capped.own_cpu_ms, "ms");
  pair("QMP round trips per second", quiet.round_trips, quiet_capped.round_trips, "");
  pair("QEMU's CPU", quiet.qemu_cpu, quiet_capped.qemu_cpu, "cores");
  if (bare_cpu > 0) {
    line("the same QEMU command line run bare", bare_cpu, "cores");
    line("task (QEMU and controller) / bare QEMU", (quiet.qemu_cpu + quiet.own_cpu_ms / 1000) / bare_cpu, "");
  }
  for (const auto& cap : caps)
    line("busy guest under a cap of " + std::to_string(cap.first) + " %", cap.second, "cores");
  return nftw(slot.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : 1;
}
