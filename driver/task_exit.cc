#include "driver/task_exit.h"

#include "driver/checkpoint.h"
#include "driver/failure_policy.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"
#include "runtime/runtime.h"

namespace {

constexpr double kPauseBeforeTemporaryExit = 5;
// Pauses between attempts at a file of the task's end that could not be
// written (a full disk, mostly): short at first, then every five minutes.
constexpr double kFirstMarkerRetryPause = 5;
constexpr double kLongestMarkerRetryPause = 300;

// Makes attempts until one returns 0 (the runtime's exits do not return
// when they succeed), logging each failure and pausing between them.
template <typename ATTEMPT>
void until_written(const char* what, ATTEMPT attempt) {
  double pause = kFirstMarkerRetryPause;
  for (int n = 1;; ++n) {
    int retval = attempt();
    if (retval == 0) return;
    driver_log("ERROR: Could not write the %s (attempt %d: %s); trying again in %.0f seconds.\n",
               what, n, describe_code(retval).c_str(), pause);
    sleep_seconds(pause);
    pause = pause * 2 < kLongestMarkerRetryPause ? pause * 2 : kLongestMarkerRetryPause;
  }
}

// Steps that act on the VM or the slot: a finish that has one is recorded
// first, so that a run killed while they run is finished by the next run.
bool touches_the_vm(EXIT_STEP step) {
  switch (step) {
    case EXIT_STEP::LOG:
    case EXIT_STEP::RESTORE_PRIORITY:
    case EXIT_STEP::REPORT_VM_PID:
    case EXIT_STEP::PAUSE:
      return false;
    default:
      return true;
  }
}

void record_finish(const OUTCOME& outcome, const HYPERVISOR_CONTROL& vm) {
  FINISH_RECORD record;
  record.vm_name = vm.vm_base_name;
  record.status = outcome.status;
  for (EXIT_STEP step : outcome.steps) {
    if (step != EXIT_STEP::LOG) record.steps.push_back(step);
  }
  if (int retval = write_finish_record(record)) {
    driver_log("ERROR: Could not record the end of the task in %s: %s\n", FINISH_RECORD_FILENAME,
               describe_code(retval).c_str());
  }
}

void write_log(const OUTCOME& outcome) {
  if (outcome.log.empty()) return;
  switch (outcome.log_form) {
    case LOG_FORM::LINE:
      driver_log("%s", outcome.log.c_str());
      break;
    case LOG_FORM::LINES:
      driver_log_lines("%s", outcome.log.c_str());
      break;
    case LOG_FORM::NOTE:
      driver_log_note(outcome.log);
      break;
  }
}

// The job's result in the plix data format: written whole, and waited for,
// since a task that finishes with 0 and no result has lost its work.
void write_output_marker() {
  until_written("output file",
                [] { return write_file_durably("output", "Work Unit completed!\n"); });
}

void carry_out_step(EXIT_STEP step, const OUTCOME& outcome, DRIVER_STATE& state,
                    HYPERVISOR_CONTROL& vm) {
  switch (step) {
    case EXIT_STEP::LOG:
      write_log(outcome);
      break;
    case EXIT_STEP::RESTORE_PRIORITY:
      vm.restore_priority();
      break;
    case EXIT_STEP::REPORT_VM_PID:
      if (vm.vm_pid) {
        zorva_report_app_status_ex(state.current_cpu_time, state.last_checkpoint_time,
                                   state.fraction_done, vm.vm_pid, state.bytes_sent,
                                   state.bytes_received);
      }
      break;
    case EXIT_STEP::PAUSE:
      sleep_seconds(kPauseBeforeTemporaryExit);
      break;
    case EXIT_STEP::POWER_OFF:
      vm.power_off_vm();
      break;
    case EXIT_STEP::CLEAN_UP:
      vm.clean_up_vm();
      break;
    case EXIT_STEP::SAVE_TIMES:
      write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
      break;
    case EXIT_STEP::DUMP_LOGS:
      vm.report_hypervisor_logs(true);
      break;
    case EXIT_STEP::REPORT_EXIT_CODE:
      vm.report_hypervisor_logs(false);
      break;
    case EXIT_STEP::OUTPUT_MARKER:
      write_output_marker();
      break;
  }
}

}  // namespace

TASK_EXIT_CALLS runtime_exit_calls() { return {zorva_try_finish, zorva_temporary_exit}; }

int carry_out(const OUTCOME& outcome, DRIVER_STATE& state, HYPERVISOR_CONTROL& vm,
              const TASK_EXIT_CALLS& calls) {
  if (outcome.kind == OUTCOME::RETURN || outcome.kind == OUTCOME::GO_ON) return outcome.status;
  // The exit's own VirtualBox calls are not broken off by a request that
  // arrives meanwhile: they run to the runner's time limits, so the exit
  // always gets done.
  vm.stop_requested = nullptr;
  if (outcome.kind == OUTCOME::FINISH) {
    for (EXIT_STEP step : outcome.steps) {
      if (!touches_the_vm(step)) continue;
      record_finish(outcome, vm);
      break;
    }
  }
  for (EXIT_STEP step : outcome.steps) carry_out_step(step, outcome, state, vm);

  const int status = outcome.status;
  const char* reason = outcome.reason.empty() ? nullptr : outcome.reason.c_str();
  const bool finishing = outcome.kind == OUTCOME::FINISH;
  until_written(finishing ? "finish marker" : "temporary-exit file", [&] {
    return finishing ? calls.finish(status)
                     : calls.temporary_exit(outcome.delay, reason, outcome.notice);
  });
  return status;
}

OUTCOME recorded_finish_outcome(const VM_JOB& vm) {
  FINISH_RECORD record;
  if (!read_finish_record(record) || record.vm_name != vm.vm_base_name) return go_on();
  return finish(record.status, record.steps)
      .logging(
      "The task ended in an earlier run that could not complete its end: completing it now.\n");
}
