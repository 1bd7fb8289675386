// The one place where the driver's decisions end the task: it carries out an
// outcome's steps (power-off, clean-up, logs, the saved times), records a
// finish durably before it touches the VM, closes the log with one line that
// says how the task ended, and leaves through the runtime's finish or
// temporary exit. A finish whose clean-up cannot remove the VM becomes a
// temporary exit that keeps the record, so that the next run completes it.
// When the runtime cannot write the marker of that exit, the exit is tried
// again after a pause, for as long as it takes: the VM is never touched
// again, and no other exit is ever taken instead.
#pragma once

#include "driver/driver.h"
#include "driver/outcome.h"

class HYPERVISOR_CONTROL;
struct VM_JOB;

// The runtime's two ways out. The real ones return only when the marker
// could not be written; a test's stand-ins may return 0 for "ended".
struct TASK_EXIT_CALLS {
  int (*finish)(int status);
  int (*temporary_exit)(int delay, const char* reason, bool notice);
};
TASK_EXIT_CALLS runtime_exit_calls();

// Carries out an outcome that ends the task. Returns the status of a RETURN
// outcome; after an exit call, only when the calls said they ended (tests).
int carry_out(const OUTCOME& outcome, DRIVER_STATE& state, HYPERVISOR_CONTROL& vm,
              const TASK_EXIT_CALLS& calls = runtime_exit_calls());

// The outcome that finishes, in this run, a task whose end an earlier run
// recorded but did not complete (it was killed during its clean-up): the
// same status and the recorded steps that act on the VM. GO_ON when the slot
// holds no record for this VM (vm_base_name).
OUTCOME recorded_finish_outcome(const VM_JOB& vm);
