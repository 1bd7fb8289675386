// The same VM task with QEMU (the real test guest) and with the VirtualBox
// stand-in, side by side: through each controller behind the one VM-control
// interface, the time from the start to the guest's first heartbeat, a
// snapshot and a restart from it; and the real vmtender under the ZORVA
// client stand-in, its own CPU time per second of job (and with the tools it
// runs). The QEMU column is left out, with the reason, where QEMU or the
// guest's disk cannot be had.
//
// Usage: hypervisor_compare_bench [job seconds, default 60]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_sample.h"
#include "bench/task_bench.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/durable_file.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
#include "records/app_init_data.h"
#include "vm/vm_control.h"

namespace {

const int kSnapshots = 3;

struct FIGURES {
  std::string name;
  std::string skipped;  // why the column is empty
  double first_heartbeat = -1;
  double snapshot = -1;  // median
  double restart = -1;   // run_vm with the snapshot restored
  double restart_heartbeat = -1;
  double own_cpu = -1;     // ms per second of job
  double with_tools = -1;  // the same with the children vmtender reaped
};

// A slot of its own for one hypervisor, and what the task's environment needs.
struct BENCH_SLOT {
  std::string root, slot, project;
  std::vector<std::string> env;  // NAME=value
  void apply_env() const {
    for (const std::string& entry : env) {
      size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
};

bool make_slot(const std::string& root, const std::string& disk, BENCH_SLOT& out) {
  out.root = root;
  out.slot = root + "/slot";
  out.project = root + "/project";
  return mkdir(root.c_str(), 0755) == 0 && mkdir(out.slot.c_str(), 0755) == 0 &&
         mkdir(out.project.c_str(), 0755) == 0 &&
         mkdir((out.slot + "/shared").c_str(), 0755) == 0 &&
         (disk.empty() ? write_file_durably(out.slot + "/vm_image.vdi", std::string(65536, '\0'))
                       : copy_file(disk.c_str(), (out.slot + "/vm_image.vdi").c_str())) == 0;
}

// The VM log holds a guest line written after from.
bool guest_line_after(const HYPERVISOR_CONTROL& vm, size_t from, const std::string& full_log) {
  return vm.vm_pid != 0 && full_log.size() > from &&
         full_log.find("Guest Log:", from) != std::string::npos;
}

// Seconds from start until the guest writes a line after from (polling every
// 50 ms); -1 after 180 s.
double until_guest_line(HYPERVISOR_CONTROL& vm, const std::function<std::string()>& full_log,
                        size_t from, double start) {
  while (wall_time() - start < 180) {
    vm.poll_state(false, STOP_TOKEN::never());
    if (guest_line_after(vm, from, full_log())) return wall_time() - start;
    sleep_seconds(0.05);
  }
  return -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Start, snapshots and a restart through the interface, as the driver makes them.
void measure_controller(const std::function<std::unique_ptr<HYPERVISOR_CONTROL>()>& make,
                        const std::function<std::string()>& full_log, FIGURES& figures) {
  APP_INIT_DATA aid;
  std::unique_ptr<HYPERVISOR_CONTROL> vm = make();
  double start = wall_time();
  if (int rc = vm->run_vm(false, aid, STOP_TOKEN::never())) {
    figures.skipped = "its VM did not start (" + std::to_string(rc) + ")";
    vm->clean_up_vm(STOP_TOKEN::never());
    return;
  }
  figures.first_heartbeat = until_guest_line(*vm, full_log, 0, start);
  std::vector<double> snapshots;
  for (int i = 0; i < kSnapshots; ++i) {
    double t = wall_time();
    if (vm->take_snapshot(100 + i, STOP_TOKEN::never()) != 0) break;
    snapshots.push_back(wall_time() - t);
    vm->delete_stale_snapshots(false, STOP_TOKEN::never());
    sleep_seconds(1);
  }
  figures.snapshot = median(snapshots);
  vm->power_off_vm(STOP_TOKEN::never());
  size_t before = full_log().size();
  vm = make();
  start = wall_time();
  if (vm->run_vm(true, aid, STOP_TOKEN::never()) == 0) {
    figures.restart = wall_time() - start;
    figures.restart_heartbeat = until_guest_line(*vm, full_log, before, start);
  }
  vm->clean_up_vm(STOP_TOKEN::never());
}

// vmtender under the client stand-in for a job of job_seconds; its CPU
// between 5 s in and 3 s before the job's end (the control loop's window).
void measure_task(const BENCH_SLOT& bench, const std::string& job, double job_seconds,
                  FIGURES& figures) {
  write_file_durably(bench.project + "/vbox_job.xml", job);
  const std::string record = bench.root + "/record.jsonl";
  pid_t client = spawn_in({ZORVA_CLIENT_PROGRAM,
                        "--slot",
                        bench.slot,
                        "--project",
                        bench.project,
                        "--link",
                        "vbox_job.xml=../project/vbox_job.xml",
                        "--init-override",
                        "using_sandbox=0",
                        "--init-override",
                        "ncpus=1",
                        "--init-xml",
                        "global_preferences=<cpu_usage_limit>100</cpu_usage_limit>",
                        "--record",
                        record,
                        "--no-progress",
                        "--limit",
                        std::to_string(static_cast<int>(job_seconds) + 180),
                        "--",
                        VMTENDER_PROGRAM},
                       bench.env, bench.slot, bench.root + "/client-output.txt");
  double started = monotonic_seconds();
  pid_t task = 0;
  while (task == 0 && monotonic_seconds() - started < 10) {
    task = task_pid(record);
    usleep(20000);
  }
  PROCESS_SAMPLE first, last;
  while (task != 0 && monotonic_seconds() - started < job_seconds - 3) {
    PROCESS_SAMPLE s = sample_process(task);
    if (monotonic_seconds() - started >= 5 && s.ok) (first.ok ? last : first) = s;
    usleep(250000);
  }
  int status = 0;
  waitpid(client, &status, 0);
  if (!first.ok || !last.ok || last.at - first.at < 5) return;
  double window = last.at - first.at;
  figures.own_cpu = (last.own_cpu - first.own_cpu) / window * 1e3;
  figures.with_tools = figures.own_cpu + (last.children_cpu - first.children_cpu) / window * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  double job_seconds = argc > 1 ? atof(argv[1]) : 60;
  if (job_seconds < 20) {
    fprintf(stderr, "usage: %s [job seconds, at least 20; default 60]\n", argv[0]);
    return 2;
  }
  char root_template[] = "/tmp/vmtender-compare-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  const std::string root = root_template;
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const std::string job_tail = "<memory_size_mb>128</memory_size_mb>\n<job_duration>" +
                               std::to_string(static_cast<int>(job_seconds)) +
                               "</job_duration>\n</vbox_job>\n";

  FIGURES qemu_figures;
  qemu_figures.name = "QEMU, test guest";
  FIGURES vbox_figures;
  vbox_figures.name = "VirtualBox stand-in";

  // The VirtualBox stand-in: its own user home, a guest line every second.
  BENCH_SLOT vbox;
  if (!make_slot(root + "/virtualbox", "", vbox)) return 1;
  mkdir((vbox.root + "/home").c_str(), 0755);
  write_file_durably(vbox.root + "/scenario.txt", "[vm]\nguest_log_interval = 1\nlifetime = 600\n");
  vbox.env = {"PATH=" VBOXMANAGE_DIR ":" + path, "HOME=" + vbox.root + "/home",
              "VBOX_USER_HOME=" + vbox.root + "/vbox",
              "VBOX_STANDIN_SCENARIO=" + vbox.root + "/scenario.txt", "LANG=C"};

  // QEMU: the test guest's disk, built once per build tree.
  BENCH_SLOT qemu;
  std::string tool;
  std::string disk = std::string(VMTENDER_GUEST_DIR) + "/guest.vdi";
  if (!find_on_path("qemu-system-x86_64", tool) || !find_on_path("qemu-img", tool)) {
    qemu_figures.skipped = "QEMU (qemu-system-x86_64, qemu-img) is not on PATH";
  } else {
    std::string output;
    if (run_tool({VMTENDER_GUEST_SCRIPT, VMTENDER_GUEST_DIR, VMTENDER_GUEST_AGENT}, 600, output,
                 STOP_TOKEN::never()) != 0 ||
        !file_exists(disk.c_str())) {
      qemu_figures.skipped = "the guest's disk could not be built: " + output;
    } else if (!make_slot(root + "/qemu", disk, qemu)) {
      return 1;
    }
  }
  qemu.env = {"PATH=" + path, "HOME=" + root, "LANG=C"};

  // The controllers' log lines would drown the figures.
  fflush(stderr);
  int saved_stderr = dup(STDERR_FILENO);
  if (!freopen((root + "/controllers.log").c_str(), "w", stderr)) return 1;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;

  if (qemu_figures.skipped.empty()) {
    auto make = [&]() -> std::unique_ptr<HYPERVISOR_CONTROL> {
      auto vm = std::make_unique<QEMU_CONTROL>();
      vm->slot_directory = qemu.slot;
      vm->vm_base_name = "zorva_bench";
      vm->memory_size_mb = "128";
      vm->vm_cpu_count = "1";
      vm->prepare_environment(STOP_TOKEN::never());
      return vm;
    };
    measure_controller(
        make, [&] { return read_proc_file(qemu.slot + "/vm_console.log"); }, qemu_figures);
    copy_file(disk.c_str(), (qemu.slot + "/vm_image.vdi").c_str());  // the clean-up took it
    measure_task(qemu, "<vbox_job>\n<hypervisor>qemu</hypervisor>\n" + job_tail, job_seconds,
                 qemu_figures);
  }

  vbox.apply_env();
  if (chdir(vbox.slot.c_str()) != 0) return 1;
  {
    APP_INIT_DATA aid;
    auto make = [&]() -> std::unique_ptr<HYPERVISOR_CONTROL> {
      auto vm = std::make_unique<VM_CONTROL>();
      vm->vm_base_name = "zorva_bench";
      vm->memory_size_mb = "128";
      vm->vm_cpu_count = "1";
      vm->os_name = "Linux26";
      vm->prepare_environment(aid, STOP_TOKEN::never());
      return vm;
    };
    // A new VM process moves the last VM log aside to VBox.log.1.
    const std::string logs = vbox.slot + "/zorva_bench/Logs/VBox.log";
    measure_controller(
        make, [&] { return read_proc_file(logs + ".1") + read_proc_file(logs); }, vbox_figures);
  }
  if (chdir(cwd) != 0) return 1;
  write_file_durably(vbox.slot + "/vm_image.vdi", std::string(65536, '\0'));
  measure_task(vbox, "<vbox_job>\n<os_name>Linux26</os_name>\n" + job_tail, job_seconds,
               vbox_figures);

  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  printf(
      "The same VM task under QEMU and the VirtualBox stand-in (job of %.0f s, 128 MiB, one "
      "vCPU)\n",
      job_seconds);
  printf("\n%-46s %20s %20s\n", "", qemu_figures.name.c_str(), vbox_figures.name.c_str());
  struct ROW {
    const char* label;
    double FIGURES::*value;
    int decimals;
  } rows[] = {
      {"start to the guest's first heartbeat (s)", &FIGURES::first_heartbeat, 2},
      {"take_snapshot, median of 3 (s)", &FIGURES::snapshot, 3},
      {"restart from the snapshot: run_vm (s)", &FIGURES::restart, 3},
      {"restart to the guest's next line (s)", &FIGURES::restart_heartbeat, 2},
      {"vmtender's own CPU per second of job (ms/s)", &FIGURES::own_cpu, 3},
      {"  with the tools it runs (ms/s)", &FIGURES::with_tools, 3},
  };
  for (const ROW& row : rows) {
    printf("%-46s %20s %20s\n", row.label, cell(qemu_figures.*row.value, row.decimals).c_str(),
           cell(vbox_figures.*row.value, row.decimals).c_str());
  }
  for (const FIGURES* figures : {&qemu_figures, &vbox_figures}) {
    if (!figures->skipped.empty())
      printf("\n%s left out: %s\n", figures->name.c_str(), figures->skipped.c_str());
  }
  printf("\nQEMU %s; the stand-in's guest writes a line a second and its VM process sleeps.\n",
         qemu_figures.skipped.empty() && kvm_usable(tool) ? "with KVM" : "in software emulation");
  return remove_tree(root) ? 0 : 1;
}
