// The program's way in: start the runtime, check the host, read the job,
// restore the saved state, start or resume the VM, wait until it is online,
// announce it, and hand over to the control loop.
#pragma once

// Returns only 197, when the saved elapsed time already exceeds the job's
// duration; every other end of the task finishes or exits temporarily.
int run_driver(int argc, const char* const* argv);
