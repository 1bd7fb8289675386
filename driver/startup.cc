#include "driver/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "driver/announcements.h"
#include "driver/checkpoint.h"
#include "driver/control_loop.h"
#include "driver/driver.h"
#include "driver/failure_policy.h"
#include "driver/hypervisor_choice.h"
#include "driver/job_check.h"
#include "driver/job_file.h"
#include "driver/shared_files.h"
#include "driver/task_exit.h"
#include "driver/termination.h"
#include "hypervisor/slot_state.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "lib/version.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "vm/vm_control.h"

namespace {

constexpr double kOnlineWaitSeconds = 300;
constexpr int kTimeUsedUpStatus = 197;

// Without init data there is no client: an administrator tries the job by
// hand. The terminal hears it before the run starts, the log says it too.
void announce_standalone_run(int terminal) {
  const char what[] =
      "Standalone run: no init_data.xml here, so no ZORVA client. The job runs in the VM "
      "zorva_standalone with its window shown; at the end the VM is removed and the disk "
      "image is kept.";
  if (terminal >= 0) {
    std::string line = std::string("vmtender: ") + what + " The log is in stderr.txt.\n";
    write_all(terminal, line.data(), line.size());
  }
  driver_log("%s\n", what);
}

// Seeds rand() from the disk image's age and the time, then draws the
// first checkpoint's offset.
void draw_checkpoint_offset(DRIVER_STATE& state) {
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  struct stat st;
  uint32_t seed = now;
  if (stat("vm_image.vdi", &st) == 0) seed = static_cast<uint32_t>(st.st_mtime) * now;
  srand(seed);
  state.checkpoint_offset = checkpoint_offset_from(rand() / 2147483647.0);
  driver_log("Feature: Checkpoint interval offset (%d seconds)\n",
             static_cast<int>(state.checkpoint_offset));
}

void prepare_shared_directory(const VM_JOB& vm) {
  if (!vm.enable_shared_directory) return;
  if (file_exists("shared")) {
    if (!is_dir("shared")) driver_log("'shared' exists but is not a directory.\n");
  } else if (int retval = make_dir("shared")) {
    driver_log("couldn't created shared directory: %s.\n", error_text(retval));
  }
  if (!vm.copy_to_shared.empty()) copy_files_to_shared(vm);
}

// The VM's name, description and files. Under a client the name comes from
// the result name, which must not be empty: every task without one would
// drive and delete the same VM.
OUTCOME derive_names(VM_JOB& vm, const DRIVER_STATE& state, const APP_INIT_DATA& aid) {
  if (!zorva_is_standalone() && aid.result_name[0] == '\0') {
    return finish(END_KIND::JOB_REFUSED, ERR_BAD_FORMAT)
        .logging(
            "ERROR: The client's init data names no result, so the task's VM cannot be "
            "named. Refusing to run.\n");
  }
  derive_vm_names(vm, state, aid, zorva_is_standalone());
  // run_vm names the VM so too; an exit taken before it then acts on this VM.
  vm.vm_name = vm.vm_base_name;
  return go_on();
}

// The next run of the task looks up which hypervisor its VM is made with:
// the record is written before the VM is made. It holds that no finish is
// recorded (start-up has just looked), and keeps what an earlier record of
// this VM knew of its creation.
void record_slot_state(const HYPERVISOR_CONTROL& vm) {
  SLOT_STATE now = slot_state_of(vm.hypervisor, vm.vm_base_name);
  if (now.finish && now.finish->empty()) return;
  now.finish = std::string();
  if (int retval = write_slot_state(now)) {
    driver_log("WARNING: Could not record the task's hypervisor in %s: %s\n", SLOT_STATE_FILENAME,
               describe_code(retval).c_str());
  }
}

// Under any, QEMU runs the job only because VirtualBox is not usable here. A
// job that VirtualBox would run and only QEMU refuses is not broken: this
// host cannot run it now. Then the job's problems are logged as a job for
// any has them (QEMU's refusals as warnings), and true is returned.
bool only_qemu_refuses(const HYPERVISOR_CONTROL& vm, const JOB_FILE_READING& reading) {
  if (!qemu_cannot_run(vm)) return false;
  char cwd[4096];
  VM_JOB as_any = vm;
  as_any.hypervisor = "any";
  std::vector<JOB_PROBLEM> problems =
      check_job(as_any, reading, get_current_dir(cwd) ? std::string(cwd) : std::string("."));
  if (std::any_of(problems.begin(), problems.end(), stops_run)) return false;
  log_job_problems(problems, reading.path);
  return true;
}

OUTCOME no_usable_hypervisor_outcome(const std::string& virtualbox_unusable) {
  return postpone(END_KIND::HOST_UNSUITABLE, "No hypervisor of this host can run the job.")
      .logging(
          "No hypervisor of this host can run the job: VirtualBox is not usable on this "
          "host (" +
          virtualbox_unusable +
          "), and QEMU cannot run it (the warning above says why). Rescheduling execution "
          "for a later date.\n");
}

// A task run again says where its work goes on from: the job time its
// restored checkpoint holds, or from zero when no checkpoint was taken.
void log_restart(const DRIVER_STATE& state, bool restored) {
  if (restored) {
    driver_log("Restart: the VM goes on from its checkpoint, which holds %d seconds of job time.\n",
               clamp_to_int(state.elapsed_time, 0, INT_MAX));
  } else {
    driver_log(
        "Restart: an earlier run of the task took no checkpoint; the work starts from "
        "zero.\n");
  }
}

// The VM was created in this run (the hypervisor had lost the earlier one),
// so it holds none of the work the saved times count: the job starts over.
void start_over(DRIVER_STATE& state) {
  driver_log(
      "Restart: the task's VM was created afresh in this run and holds no checkpoint, so the job "
      "starts over from zero (the saved %d seconds of job time and %d seconds of CPU time are "
      "not counted).\n",
      clamp_to_int(state.elapsed_time, 0, INT_MAX),
      clamp_to_int(state.current_cpu_time, 0, INT_MAX));
  state.elapsed_time = 0;
  state.current_cpu_time = 0;
  state.starting_cpu_time = 0;
  state.last_checkpoint_time = 0;
}

void report_vm_pid(const DRIVER_STATE& state, const HYPERVISOR_CONTROL& vm) {
  zorva_report_app_status_ex(state.current_cpu_time, state.last_checkpoint_time,
                             state.fraction_done, vm.vm_pid, state.bytes_sent,
                             state.bytes_received);
}

// Everything from the choice of the hypervisor and its host checks to the VM
// online and announced; GO_ON hands over to the control loop.
OUTCOME start_task(DRIVER_STATE& state, std::unique_ptr<HYPERVISOR_CONTROL>& controller,
                   APP_INIT_DATA& aid, bool register_only) {
  // The job is read once: it chooses the hypervisor, and its names let an end
  // during the host checks act on the VM an earlier run left.
  VM_JOB job;
  JOB_FILE_READING job_reading;
  const int parse_result = parse_job_file(job, "vbox_job.xml", &job_reading);
  OUTCOME outcome = derive_names(job, state, aid);
  if (outcome.ends()) return outcome;
  // What an earlier run of this task left in the slot.
  SLOT_STATE earlier;
  if (!read_slot_state(earlier) || earlier.vm_name != job.vm_base_name) earlier = SLOT_STATE();
  HYPERVISOR_CHOICE hypervisor;
  outcome = choose_hypervisor(controller, job, job_reading, earlier, aid, hypervisor);
  if (outcome.ends()) return outcome;
  HYPERVISOR_CONTROL& vm = *controller;
  vm.register_only = register_only;
  vm.watch_vm = !state.poll_every_second;

  if (parse_result) {
    log_job_problems(job_reading.problems, job_reading.path);
    return finish(END_KIND::JOB_REFUSED, parse_result)
        .logging("can't parse job file: " + std::to_string(parse_result) + "\n");
  }
  driver_log("Detected: Minimum checkpoint interval (%f seconds)\n",
             vm.minimum_checkpoint_interval);
  prepare_shared_directory(vm);
  vm.vm_cpu_count = vm_cpu_count_for(aid.ncpus, state.nthreads);

  // A slot of an older version has no state record, but its checkpoint file.
  const bool restart = !earlier.vm_name.empty() || file_exists(CHECKPOINT_FILENAME);
  read_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
  state.starting_cpu_time = state.current_cpu_time;
  state.last_checkpoint_time = state.current_cpu_time;
  outcome = recorded_finish_outcome(vm);
  if (outcome.ends()) {
    vm.poll_state(false, stop_on_request());  // the VM as the earlier run left it, for its clean-up
    return outcome;
  }
  // A job file that cannot be used stops the task before its VM is created;
  // a negative duration keeps the exit of a job whose time is up.
  const bool host_cannot_run =
      !hypervisor.virtualbox_unusable.empty() && only_qemu_refuses(vm, job_reading);
  bool unusable_job = !host_cannot_run && job_unusable(vm, job_reading);
  if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) {
    return end_of(END_KIND::TIME_USED_UP, kTimeUsedUpStatus);
  }
  if (host_cannot_run) return no_usable_hypervisor_outcome(hypervisor.virtualbox_unusable);
  if (unusable_job) {
    return finish(END_KIND::JOB_REFUSED, ERR_XML_PARSE)
        .logging("can't parse job file: " + std::to_string(ERR_XML_PARSE) + "\n");
  }

  record_slot_state(vm);
  outcome = stop_request_outcome(pending_stop_requests());
  if (outcome.ends()) return outcome;
  const bool restore = state.current_cpu_time > 0;
  if (int retval = vm.run_vm(restore, aid, stop_on_request())) {
    // A start broken off for a quit or an abort is no start failure.
    outcome = stop_request_outcome(pending_stop_requests());
    if (outcome.ends()) return outcome;
    outcome = start_failure_outcome(retval, vm);
    if (outcome.ends()) return outcome;
  }
  if (vm.created_afresh && (state.elapsed_time > 0 || state.current_cpu_time > 0)) {
    start_over(state);
  } else if (restart) {
    log_restart(state, restore);
  }
  driver_log("Reporting VM Process ID to ZORVA.\n");
  report_vm_pid(state, vm);
  outcome = wait_until_online(vm);
  if (outcome.ends()) return outcome;

  write_init_data_to_floppy(aid, vm);
  set_web_graphics_url(vm);
  set_remote_desktop_info(vm);
  write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
  return go_on();
}

}  // namespace

OUTCOME wait_until_online(HYPERVISOR_CONTROL& vm) {
  double deadline = monotonic_time() + kOnlineWaitSeconds;
  do {
    vm.poll_state(false, stop_on_request());
    if (vm.online && !vm.restoring) break;
    OUTCOME request = stop_request_outcome(pending_stop_requests());
    if (request.ends()) return request;
    sleep_seconds(1);
  } while (monotonic_time() < deadline);
  vm.lower_priority();
  vm.poll_state(true, stop_on_request());
  if (monotonic_time() >= deadline) return online_timeout_outcome();
  return go_on();
}

int run_driver(int argc, const char* const* argv) {
  // VirtualBox's controller until the job file chooses: an end before the
  // choice acts on no VM.
  std::unique_ptr<HYPERVISOR_CONTROL> vm = std::make_unique<VM_CONTROL>();
  APP_INIT_DATA aid;
  DRIVER_STATE state;
  state.run_started = wall_time();
  bool register_only = false;

  install_termination_handlers();
  std::vector<std::string> argument_notes;
  scan_command_line(argc, argv, state, register_only, &argument_notes);

  // Standard error is still where the task was started from (a terminal, when
  // an administrator runs it by hand); the runtime sends it to stderr.txt.
  UNIQUE_FD terminal(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  RUNTIME_OPTIONS options;
  options.primary_process = 1;
  options.watch_heartbeat = 1;
  options.handle_control_msgs = 1;
  options.tick_seconds = 1;  // the control loop reads runtime_status once a second
  options.return_when_slot_busy = 1;
  if (zorva_init_with_options(options) == ERR_ALREADY_RUNNING) {
    return carry_out(slot_in_use_outcome(), state, *vm);
  }
  zorva_get_init_data(aid);

  driver_log("vmtender (%d.%d.%d): starting\n", VMTENDER_VERSION_MAJOR, VMTENDER_VERSION_MINOR,
             VMTENDER_VERSION_RELEASE);
  driver_log("%s\n", time_zone_line(static_cast<time_t>(wall_time())).c_str());
  if (zorva_is_standalone()) announce_standalone_run(terminal.get());
  terminal.reset();
  for (const std::string& note : argument_notes) driver_log("%s\n", note.c_str());
  draw_checkpoint_offset(state);
  if (state.trickle_period > 0) {
    driver_log("Feature: Enabling trickle-ups (Interval: %f)\n", state.trickle_period);
  }
  OUTCOME outcome = start_task(state, vm, aid, register_only);
  if (!outcome.ends()) {
    // The first pass of the loop applies the user's preferences.
    runtime_status.reread_init_data = 1;
    outcome = run_control_loop(state, *vm, aid);
  }
  return carry_out(outcome, state, *vm);
}
