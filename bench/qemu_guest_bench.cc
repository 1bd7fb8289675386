// The real test guest under QEMU, through QEMU VM control: time from the
// start to the guest's first heartbeat, snapshot and restore times, a restart
// from a snapshot, power-off, the CPU share a busy guest gets under a cap,
// and the controller's own CPU per poll. Builds the guest's disk first when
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

#include "floppy/floppy_io.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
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
  vm->prepare_environment();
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

  double power_off = -1, restart = -1;
  if (rc == 0) {
    double t = wall_time();
    vm->power_off_vm(STOP_TOKEN::never());
    power_off = wall_time() - t;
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
  for (const auto& cap : caps)
    line("busy guest under a cap of " + std::to_string(cap.first) + " %", cap.second, "cores");
  return nftw(slot.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : 1;
}
