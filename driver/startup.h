// The program's way in: start the runtime, check the host, read the job,
// restore the saved state, start or resume the VM, wait until it is online,
// announce it, and hand over to the control loop.
#pragma once

#include "driver/outcome.h"

class HYPERVISOR_CONTROL;

// Returns only 197, when the saved elapsed time already exceeds the job's
// duration; every other end of the task finishes or exits temporarily.
int run_driver(int argc, const char* const* argv);

// Waits up to 300 s (on the monotonic clock) for the started VM to be online
// and done restoring; a quit, an abort or a lost client is carried out at
// once. GO_ON once it is online, else the outcome of the end.
OUTCOME wait_until_online(HYPERVISOR_CONTROL& vm);
