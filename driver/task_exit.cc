#include "driver/task_exit.h"

#include <stdio.h>

#include <string>

#include "driver/checkpoint.h"
#include "driver/failure_policy.h"
#include "hypervisor/hypervisor_control.h"
#include "hypervisor/slot_state.h"
#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"
#include "runtime/runtime.h"

namespace {

constexpr double kPauseBeforeTemporaryExit = 5;
// Pauses between attempts at a file of the task's end that could not be
// written (a full disk, mostly): short at first, then every five minutes.
constexpr double kFirstMarkerRetryPause = 5;
constexpr double kLongestMarkerRetryPause = 300;
// Codes below this are a hypervisor's result codes, not the system's own.
constexpr int kLowestSystemCode = -0xffff;
constexpr int kSecondsPerDay = 86400;
constexpr char kCleanUpPendingReason[] = "The task's VM could not be removed yet.";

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
// The saved times are written again by any run, and a finish that only
// writes them (--register_only) leaves no record that would end the next run.
bool touches_the_vm(EXIT_STEP step) {
  switch (step) {
    case EXIT_STEP::LOG:
    case EXIT_STEP::RESTORE_PRIORITY:
    case EXIT_STEP::REPORT_VM_PID:
    case EXIT_STEP::PAUSE:
    case EXIT_STEP::SAVE_TIMES:
      return false;
    default:
      return true;
  }
}

// In the slot's state record, then in the finish record that older versions
// read: a state record that cannot be written is removed, and the finish
// record answers.
void record_finish(const OUTCOME& outcome, const HYPERVISOR_CONTROL& vm) {
  FINISH_RECORD record;
  record.vm_name = vm.vm_base_name;
  record.end = outcome.end;
  record.status = outcome.status;
  SLOT_STATE slot = slot_state_of(vm.hypervisor, vm.vm_base_name);
  slot.finish = finish_fact(record);
  update_slot_state(slot);
  if (int retval = write_finish_record(record)) {
    driver_log("ERROR: Could not record the end of the task in %s: %s\n", FINISH_RECORD_FILENAME,
               describe_code(retval).c_str());
  }
}

// The finish an earlier run decided for the task's VM. The slot's state
// record holds it; one that does not know (a slot of an older version, or a
// damaged record begun anew) leaves it to the finish record.
bool recorded_finish(const VM_JOB& vm, FINISH_RECORD& record) {
  const SLOT_STATE slot = slot_state_of(vm.hypervisor, vm.vm_base_name);
  if (slot.finish) {
    record.vm_name = vm.vm_base_name;
    if (slot.finish->empty()) return false;
    if (parse_finish_fact(*slot.finish, record)) return true;
  }
  return read_finish_record(record) && record.vm_name == vm.vm_base_name;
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

// A finish status as the closing line names it: its name and its number, a
// hypervisor's result code also in hexadecimal, as its documentation lists it.
std::string status_words(int status) {
  std::string number = std::to_string(status);
  if (status < kLowestSystemCode) {
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(status));
    number = std::string(hex) + ", " + number;
  }
  const char* name = status == 0 ? nullptr : error_code_name(status);
  return name ? std::string(name) + " (" + number + ")" : number;
}

std::string delay_words(int delay) {
  std::string words = std::to_string(delay) + " s";
  if (delay > 0 && delay % kSecondsPerDay == 0) {
    const int days = delay / kSecondsPerDay;
    words = std::to_string(days) + (days == 1 ? " day (" : " days (") + words + ")";
  }
  return words;
}

// The last line of the driver: how the task ended, in words, with what the
// client sees of it and how long it ran; after a temporary exit, why and
// when the client runs the task again.
void log_closing_line(const OUTCOME& outcome, int status, const DRIVER_STATE& state) {
  std::string line = words_of(outcome.end);
  if (!outcome.detail.empty()) line += ": " + outcome.detail;
  switch (outcome.kind) {
    case OUTCOME::FINISH:
      line += "; status " + status_words(status);
      break;
    case OUTCOME::POSTPONE:
      line += outcome.reason.empty() ? std::string("; no reason given to the client")
                                     : "; reason given to the client: \"" + outcome.reason + "\"";
      line += "; the client runs the task again after " + delay_words(outcome.delay);
      break;
    default:
      break;
  }
  const int exit_status = outcome.kind == OUTCOME::POSTPONE ? 0 : status & 0xff;
  char times[96];
  snprintf(times, sizeof(times), "; exit status %d; job time %.0f s", exit_status,
           state.elapsed_time);
  line += times;
  if (state.run_started > 0) {
    snprintf(times, sizeof(times), "; wall time %.0f s", wall_time() - state.run_started);
    line += times;
  }
  driver_log("%s\n", line.c_str());
}

// How long the clean-up of an exit may take in all. Each of its hypervisor
// calls is bounded, and a hung one is tried again, so a VirtualBox that
// hangs would hold a finish for about ten minutes a step, a dozen steps in
// all. Past the bound the call under way is stopped and none is tried
// again: the task exits temporarily, keeping its finish record, and its next
// run completes the clean-up.
constexpr double kCleanUpTimeBound = 600;

// The clean-up's token: cancelled by its time bound alone, never by a request.
STOP_TOKEN clean_up_time_bound() {
  const double deadline = monotonic_time() + kCleanUpTimeBound;
  return STOP_TOKEN([deadline] { return monotonic_time() >= deadline; });
}

int clean_up(HYPERVISOR_CONTROL& vm) {
  const STOP_TOKEN bound = clean_up_time_bound();
  const int retval = vm.clean_up_vm(bound);
  if (retval == 0 || !bound.stop_requested()) return retval;
  driver_log("ERROR: The clean-up of the VM took longer than %.0f seconds and was stopped.\n",
             kCleanUpTimeBound);
  return ERR_TIMEOUT;
}

// Carries out one step; 0, or the code of a clean-up that left the VM. The
// exit's hypervisor calls take no token that a request cancels: a request
// that arrives meanwhile cannot break them off, they run to their time
// limits (the clean-up to its own bound), so the exit always gets done.
int carry_out_step(EXIT_STEP step, const OUTCOME& outcome, DRIVER_STATE& state,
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
      vm.power_off_vm(STOP_TOKEN::never());
      break;
    case EXIT_STEP::CLEAN_UP:
      return clean_up(vm);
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
      if (vm.enable_plix_dataformat) write_output_marker();
      break;
  }
  return 0;
}

// A finish is complete only when its VM is gone. When the clean-up cannot
// remove it now, the rest of the steps wait and the task exits temporarily,
// keeping its finish record: the next run completes the same end.
OUTCOME clean_up_pending(const OUTCOME& decided, int retval) {
  OUTCOME pending = postpone(END_KIND::CLEAN_UP_PENDING, kCleanUpPendingReason);
  pending.detail = std::string(words_of(decided.end)) + ", but the clean-up failed with " +
                   describe_code(retval);
  return pending.logging("ERROR: The VM could not be removed (" + describe_code(retval) +
                         "): the task exits temporarily, and its next run completes its end.\n");
}

// The steps of the outcome, in order; what the task then leaves with: the
// outcome, or a temporary exit when its clean-up left the VM.
OUTCOME carry_out_steps(const OUTCOME& outcome, DRIVER_STATE& state, HYPERVISOR_CONTROL& vm) {
  for (EXIT_STEP step : outcome.steps) {
    int retval = carry_out_step(step, outcome, state, vm);
    if (retval == 0) continue;
    OUTCOME pending = clean_up_pending(outcome, retval);
    carry_out_step(EXIT_STEP::LOG, pending, state, vm);
    return pending;
  }
  return outcome;
}

}  // namespace

TASK_EXIT_CALLS runtime_exit_calls() { return {zorva_try_finish, zorva_temporary_exit}; }

int carry_out(const OUTCOME& outcome, DRIVER_STATE& state, HYPERVISOR_CONTROL& vm,
              const TASK_EXIT_CALLS& calls) {
  if (outcome.kind == OUTCOME::GO_ON) return outcome.status;
  if (outcome.kind == OUTCOME::RETURN) {
    carry_out_step(EXIT_STEP::LOG, outcome, state, vm);
    log_closing_line(outcome, outcome.status, state);
    return outcome.status;
  }
  if (outcome.kind == OUTCOME::FINISH) {
    for (EXIT_STEP step : outcome.steps) {
      if (!touches_the_vm(step)) continue;
      record_finish(outcome, vm);
      break;
    }
  }
  const OUTCOME ending = carry_out_steps(outcome, state, vm);
  const int status = ending.status;
  log_closing_line(ending, status, state);
  const char* reason = ending.reason.empty() ? nullptr : ending.reason.c_str();
  const bool finishing = ending.kind == OUTCOME::FINISH;
  until_written(finishing ? "finish marker" : "temporary-exit file", [&] {
    return finishing ? calls.finish(status)
                     : calls.temporary_exit(ending.delay, reason, ending.notice);
  });
  return status;
}

OUTCOME recorded_finish_outcome(const VM_JOB& vm) {
  FINISH_RECORD record;
  if (!recorded_finish(vm, record)) return go_on();
  OUTCOME outcome = finish(record.end, record.status);
  outcome.detail = "it ended in an earlier run";
  return outcome.logging(
      "The task ended in an earlier run that could not complete its end: completing it now.\n");
}
