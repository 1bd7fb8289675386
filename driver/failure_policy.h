// The driver's exit policy: for every end of a task, whether it is lost (a
// finish with a status) or only postponed (a temporary exit, the VM kept for
// the next run), what is done to the VM on the way out, and what the log
// says. Each function decides and returns an OUTCOME; carry_out (task_exit.h)
// acts on it.
#pragma once

#include "driver/driver.h"
#include "driver/outcome.h"
#include "hypervisor/start_failure_verdict.h"
#include "lib/stop_token.h"

class HYPERVISOR_CONTROL;

// Finish status after an abort, and after a premature shutdown with exit code 0.
constexpr int kAbortedStatus = 194;
// Finish status when the guest ran out of memory.
constexpr int kGuestOutOfMemoryStatus = 205;

// What the client (or the host, with a termination signal) asks of the task
// that ends it. The runtime's timer thread raises the flags at any time.
struct STOP_REQUESTS {
  bool quit = false;
  bool client_lost = false;
  bool abort = false;
  int signal = 0;  // a termination signal received (driver/termination.h)

  bool any() const { return quit || client_lost || abort || signal != 0; }
};
STOP_REQUESTS pending_stop_requests();
// The token of the start's and the control loop's hypervisor calls: any
// pending request cuts them short, so that it is carried out however long
// the hypervisor takes. The exit's own calls take tokens no request cancels.
const STOP_TOKEN& stop_on_request();

// Abort: remove the VM and finish with 194, whatever else is asked too.
// Quit, a lost client or a termination signal: power off, keep the VM and
// exit temporarily. GO_ON when nothing is asked.
OUTCOME stop_request_outcome(const STOP_REQUESTS& requests);

// run_vm failed with code; the verdict says how the task ends. With
// register_only, the code run_vm gives once the VM is registered (ERR_FOPEN)
// ends the task with that code and leaves the VM registered, since
// registering it was all that was asked; any other code is judged by the
// controller (start_failure_verdict).
OUTCOME start_failure_outcome(int code, HYPERVISOR_CONTROL& vm);
OUTCOME start_failure_outcome(const START_FAILURE_VERDICT& verdict);
// The VM did not come online within the wait.
OUTCOME online_timeout_outcome();
// The VM is no longer online, and its end (VM_END) says why: the host's
// memory ran short (postpone); it crashed, or ended in a way that cannot be
// read (finish with 194); it stopped before the job's time (finish with its
// exit code, 194 for none); or it simply ended (finish with 0).
OUTCOME stop_diagnosis(const DRIVER_STATE& state, const HYPERVISOR_CONTROL& vm);
OUTCOME guest_out_of_memory_outcome();
// Pause, resume or snapshot failed with error_line logged: power off and try
// the task again later.
OUTCOME unmanageable_outcome(const std::string& error_line);
// The job's time is over (timed completion) or the guest said it is done.
OUTCOME timed_completion_outcome();
// Another process holds the slot's lock, even after the runtime's wait for it.
OUTCOME slot_in_use_outcome();
OUTCOME completion_trigger_outcome();
