#include "driver/failure_policy.h"

#include <string>

#include "driver/termination.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "runtime/runtime.h"

namespace {

constexpr char kTemporaryProblem[] =
    "  This might be a temporary problem and so this job will be rescheduled for another time.\n";
constexpr char kUnmanageable[] = "VM job unmanageable, restarting later.";

}  // namespace

STOP_REQUESTS pending_stop_requests() {
  STOP_REQUESTS requests;
  requests.quit = runtime_status.quit_requested != 0;
  requests.client_lost = runtime_status.client_lost != 0;
  requests.abort = runtime_status.abort_requested != 0;
  requests.signal = termination_signal();
  return requests;
}

bool stop_requested() { return pending_stop_requests().any(); }

OUTCOME stop_request_outcome(const STOP_REQUESTS& requests) {
  // The VM stays registered: the next run finds it again and restores its
  // current snapshot when the saved CPU time is above 0.
  const char* const kept = ": powering off the VM, which is kept for the task's next run.\n";
  std::string why;
  if (requests.quit) {
    why = "Quit requested by the client";
  } else if (requests.client_lost) {
    why = "Lost contact with the client";
  } else if (requests.signal != 0) {
    why = "Received " + signal_name(requests.signal);
  }
  if (!why.empty()) {
    return postpone("", {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::POWER_OFF}).logging(why + kept);
  }
  if (requests.abort) {
    return finish(kAbortedStatus,
                  {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::CLEAN_UP, EXIT_STEP::DUMP_LOGS})
        .logging("Abort requested by the client: removing the VM and ending the task.\n");
  }
  return go_on();
}

OUTCOME start_failure_outcome(int code, HYPERVISOR_CONTROL& vm) {
  if (vm.register_only && code == ERR_FOPEN) {
    START_FAILURE_VERDICT verdict = lost_start(
        code, "   NOTE: The VM is registered and, as --register_only asks, not started.\n");
    verdict.clean_up = false;
    return start_failure_outcome(verdict);
  }
  return start_failure_outcome(vm.start_failure_verdict(code));
}

OUTCOME start_failure_outcome(const START_FAILURE_VERDICT& verdict) {
  OUTCOME outcome;
  if (verdict.fatal) {
    outcome = finish(verdict.status);
    if (verdict.clean_up) outcome.steps.push_back(EXIT_STEP::CLEAN_UP);
    outcome.steps.push_back(EXIT_STEP::SAVE_TIMES);
    outcome.steps.push_back(EXIT_STEP::LOG);
    if (verdict.full_logs) outcome.steps.push_back(EXIT_STEP::DUMP_LOGS);
  } else {
    // The VM is neither cleaned up nor powered off: the next run meets it.
    outcome =
        postpone(verdict.reason, {EXIT_STEP::REPORT_VM_PID, EXIT_STEP::PAUSE, EXIT_STEP::LOG});
  }
  outcome.logging(verdict.message, LOG_FORM::NOTE);
  return outcome;
}

OUTCOME online_timeout_outcome() {
  return postpone("VM Hypervisor failed to enter an online state in a timely fashion.",
                  {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::POWER_OFF})
      .logging(std::string("NOTE: VM failed to enter an online state within the timeout "
                           "period.\n") +
                   kTemporaryProblem,
               LOG_FORM::LINES);
}

OUTCOME stop_diagnosis(const DRIVER_STATE& state, const HYPERVISOR_CONTROL& vm) {
  const VM_END& end = vm.vm_end;
  if (end.reason == VM_END_REASON::HOST_OUT_OF_MEMORY) {
    return postpone("VM Hypervisor was unable to allocate enough memory.",
                    {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::POWER_OFF})
        .logging(std::string("NOTE: VirtualBox has failed to allocate enough memory to "
                             "continue.\n") +
                     kTemporaryProblem,
                 LOG_FORM::LINES);
  }
  // A VM seen to end by its own power-off or with its guest's exit code ran
  // to its end, unless the job's time was not yet up. Any other end (a crash,
  // a kill, an end that cannot be read) is never a success.
  const bool orderly =
      end.reason == VM_END_REASON::POWERED_OFF || end.reason == VM_END_REASON::GUEST_EXIT_CODE;
  if (!orderly || vm.job_duration > state.elapsed_time) {
    const int status = orderly && end.exit_code != 0 ? end.exit_code : kAbortedStatus;
    std::string seen = end.detail.empty() ? "" : " (" + end.detail + ")";
    return finish(status, {EXIT_STEP::CLEAN_UP, EXIT_STEP::LOG, EXIT_STEP::DUMP_LOGS})
        .logging("VM Premature Shutdown Detected." + seen + "\n");
  }
  return finish(0, {EXIT_STEP::CLEAN_UP, EXIT_STEP::LOG, EXIT_STEP::REPORT_EXIT_CODE})
      .logging("Virtual machine exited.\n");
}

OUTCOME guest_out_of_memory_outcome() {
  return finish(kGuestOutOfMemoryStatus,
                {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::DUMP_LOGS, EXIT_STEP::POWER_OFF})
      .logging("ERROR: VM reports there is not enough memory to finish the task.\n");
}

OUTCOME unmanageable_outcome(const std::string& error_line) {
  return postpone(kUnmanageable, {EXIT_STEP::POWER_OFF}).logging(error_line);
}

OUTCOME timed_completion_outcome(const VM_JOB& vm) {
  OUTCOME outcome = finish(0, {EXIT_STEP::CLEAN_UP});
  if (vm.enable_plix_dataformat) outcome.steps.push_back(EXIT_STEP::OUTPUT_MARKER);
  return outcome;
}

OUTCOME completion_trigger_outcome() {
  return finish(0, {EXIT_STEP::CLEAN_UP, EXIT_STEP::DUMP_LOGS});
}
