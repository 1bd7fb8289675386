/*
 * Turns each way a task can end into an OUTCOME: postponed, so that the VM serves a later run, or
 * finished with a status, together with the exit steps and the log text. The functions only
 * decide; they neither touch the VM nor write to the log. Stop requests are read from the shared
 * runtime flags and the termination signal into one STOP_REQUESTS value, and stop_request_outcome
 * judges that copy.
 */
#include "driver/failure_policy.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "driver/log_predicates.h"
#include "driver/start_failure.h"
#include "driver/termination.h"
#include "hypervisor/hypervisor_control.h"
#include "runtime/runtime.h"

namespace {

constexpr char kTemporaryProblem[] =
    "  This might be a temporary problem and so this job will be rescheduled for another time.\n";
constexpr char kUnmanageable[] = "VM job unmanageable, restarting later.";

std::string signal_name(int sig) {
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "signal " + std::to_string(sig);
}

}  // namespace

STOP_REQUESTS pending_stop_requests() {
  STOP_REQUESTS requests;
  // The flags are read one by one while the timer thread may raise them, so a flag raised after
  // its line has run is seen by the next call, not by this one.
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
  // The order ranks the causes, and abort comes last: with quit and abort both pending, why is
  // set, the task is postponed and the VM is kept.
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

OUTCOME start_failure_outcome(const START_FAILURE_VERDICT& verdict) {
  OUTCOME outcome;
  if (verdict.fatal) {
    // Steps are appended in a fixed order: a verdict with clean_up and full_logs gives CLEAN_UP,
    // SAVE_TIMES, LOG, DUMP_LOGS. Without either, the times and the log step still remain.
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
  // This test must come before the one for an early stop: a VM that ran out of host memory usually
  // has time left too, and would then finish as lost instead of being tried again.
  if (log_shows_no_memory(vm.vm_log)) {
    return postpone("VM Hypervisor was unable to allocate enough memory.",
                    {EXIT_STEP::RESTORE_PRIORITY, EXIT_STEP::POWER_OFF})
        .logging(std::string("NOTE: VirtualBox has failed to allocate enough memory to "
                             "continue.\n") +
                     kTemporaryProblem,
                 LOG_FORM::LINES);
  }
  // The clean-up's power-off keeps the crashed flag, so deciding before it
  // is deciding after it.
  if (vm.crashed || vm.job_duration > state.elapsed_time) {
    // With a job_duration of 3600 and 1200 seconds elapsed the stop is early. With a job_duration
    // of 0 the comparison cannot hold, so only the crashed flag leads here.
    OUTCOME outcome =
        finish(kAbortedStatus, {EXIT_STEP::CLEAN_UP, EXIT_STEP::LOG, EXIT_STEP::DUMP_LOGS});
    // Marks the 194 above as provisional: the status is to come from how the VM's process ended.
    outcome.status_from_vm = true;
    return outcome.logging("VM Premature Shutdown Detected.\n");
  }
  return finish(0, {EXIT_STEP::CLEAN_UP, EXIT_STEP::LOG, EXIT_STEP::REPORT_EXIT_CODE})
      .logging("Virtual machine exited.\n");
}

OUTCOME guest_out_of_memory_outcome() {
  // A shortage inside the guest ends the task for good, unlike the host's shortage in
  // stop_diagnosis, which postpones it.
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

int premature_shutdown_status(int wait_status) {
  int code = 0;
  // The raw status must be decoded before use: exit code 3 gives 3, and death by signal 9 gives
  // 128 + 9 = 137. A status of neither form leaves code at 0.
  if (WIFEXITED(wait_status)) {
    code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    code = 128 + WTERMSIG(wait_status);
  }
  // A 0 would make a VM that stopped early look like a success, so it becomes 194.
  return code ? code : kAbortedStatus;
}
