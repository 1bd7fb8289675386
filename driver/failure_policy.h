// The exits of the driver: the start-failure diagnosis, the online timeout,
// the diagnosis of a VM that stopped, and the exits of the control loop. Each
// ends the task with a finish status or postpones it with a temporary exit
// (the VM then stays registered for the next run). They return only when the
// runtime could not write its temporary-exit file.
#pragma once

#include "driver/driver.h"

class VM_CONTROL;

// Every temporary exit of the driver asks the client to retry after a day.
constexpr int kTemporaryExitDelay = 86400;
// Finish status after an abort, and after a premature shutdown with exit code 0.
constexpr int kAbortedStatus = 194;
// Finish status when the guest ran out of memory.
constexpr int kGuestOutOfMemoryStatus = 205;

void diagnose_start_failure(int code, DRIVER_STATE& state, VM_CONTROL& vm);
void exit_on_online_timeout(VM_CONTROL& vm);
// The VM is no longer online.
void diagnose_stop(const DRIVER_STATE& state, VM_CONTROL& vm);

void exit_client_gone(VM_CONTROL& vm);
void exit_aborted(VM_CONTROL& vm);
void exit_guest_out_of_memory(VM_CONTROL& vm);
// Pause, resume or snapshot failed: power off and try the task again later.
void exit_unmanageable(VM_CONTROL& vm);

// The finish status of a VM that stopped early, from its process's raw wait
// status: its exit code, 128 + the signal that killed it, or 194 for 0.
int premature_shutdown_status(int wait_status);
