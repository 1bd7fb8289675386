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
constexpr int kSlotInUseDelay = 600;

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

const STOP_TOKEN& stop_on_request() {
  static const STOP_TOKEN token([] { return pending_stop_requests().any(); });
  return token;
}

OUTCOME stop_request_outcome(const STOP_REQUESTS& requests) {
  // An abort goes first: the client is about to discard the slot, so a VM
  // kept for a next run would stay behind for good.
  if (requests.abort) {
    return finish(END_KIND::ABORT, kAbortedStatus)
        .logging("Abort requested by the client: removing the VM and ending the task.\n");
  }
  // The VM stays registered: the next run finds it again and restores its
  // current snapshot when the saved CPU time is above 0.
  const char* const kept = ": powering off the VM, which is kept for the task's next run.\n";
  OUTCOME outcome;
  std::string why;
  if (requests.quit) {
    outcome = postpone(END_KIND::QUIT, "");
    why = "Quit requested by the client";
  } else if (requests.client_lost) {
    outcome = postpone(END_KIND::CLIENT_LOST, "");
    why = "Lost contact with the client";
  } else if (requests.signal != 0) {
    outcome = postpone(END_KIND::SIGNALLED, "");
    outcome.detail = signal_name(requests.signal);
    why = "Received " + outcome.detail;
  } else {
    return go_on();
  }
  return outcome.logging(why + kept);
}

OUTCOME start_failure_outcome(int code, HYPERVISOR_CONTROL& vm) {
  if (vm.register_only && code == ERR_FOPEN) {
    return finish(END_KIND::REGISTERED_ONLY, code)
        .logging("   NOTE: The VM is registered and, as --register_only asks, not started.\n",
                 LOG_FORM::NOTE);
  }
  return start_failure_outcome(vm.start_failure_verdict(code));
}

OUTCOME start_failure_outcome(const START_FAILURE_VERDICT& verdict) {
  OUTCOME outcome;
  if (!verdict.fatal) {
    outcome = postpone(END_KIND::START_FAILURE_POSTPONED, verdict.reason);
  } else {
    // A lost start removes the VM whatever the cause, also after the
    // hypervisor's service crashed: the slot is about to go, and the VM
    // with it would stay registered for good.
    outcome =
        finish(verdict.full_logs ? END_KIND::START_FAILURE_UNKNOWN : END_KIND::START_FAILURE_LOST,
               verdict.status);
  }
  return outcome.logging(verdict.message, LOG_FORM::NOTE);
}

OUTCOME online_timeout_outcome() {
  return postpone(END_KIND::ONLINE_TIMEOUT,
                  "VM Hypervisor failed to enter an online state in a timely fashion.")
      .logging(std::string("NOTE: VM failed to enter an online state within the timeout "
                           "period.\n") +
                   kTemporaryProblem,
               LOG_FORM::LINES);
}

OUTCOME stop_diagnosis(const DRIVER_STATE& state, const HYPERVISOR_CONTROL& vm) {
  const VM_END& end = vm.vm_end;
  if (end.reason == VM_END_REASON::HOST_OUT_OF_MEMORY) {
    return postpone(END_KIND::HOST_OUT_OF_MEMORY,
                    "VM Hypervisor was unable to allocate enough memory.")
        .logging("NOTE: " +
                     (end.detail.empty() ? std::string("The hypervisor could not get the host's "
                                                       "memory to go on.")
                                         : end.detail) +
                     "\n" + kTemporaryProblem,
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
    OUTCOME outcome = finish(END_KIND::PREMATURE_STOP, status);
    outcome.detail = end.detail;
    return outcome.logging("VM Premature Shutdown Detected." + seen + "\n");
  }
  return finish(END_KIND::VM_EXITED, 0).logging("Virtual machine exited.\n");
}

OUTCOME guest_out_of_memory_outcome() {
  return finish(END_KIND::GUEST_OUT_OF_MEMORY, kGuestOutOfMemoryStatus)
      .logging("ERROR: VM reports there is not enough memory to finish the task.\n");
}

OUTCOME unmanageable_outcome(const std::string& error_line) {
  return postpone(END_KIND::UNMANAGEABLE, kUnmanageable).logging(error_line);
}

OUTCOME timed_completion_outcome() { return finish(END_KIND::JOB_DONE, 0); }

OUTCOME completion_trigger_outcome() { return finish(END_KIND::GUEST_DONE, 0); }

OUTCOME slot_in_use_outcome() {
  // The reason and the delay the runtime has always given for it.
  OUTCOME outcome = postpone(END_KIND::SLOT_IN_USE, "Waiting to acquire lock");
  outcome.delay = kSlotInUseDelay;
  return outcome.logging(
      "Another process holds the task's slot (zorva_lockfile): the task exits temporarily.\n");
}
