// SIGTERM and SIGINT: what a host that shuts down, or a client that ends its
// tasks, sends. The handler only records the signal; the control loop, the
// start-up's checks and the VBoxManage call hook act on it with the quit exit
// (VM powered off and kept for the next run, temporary exit).
#pragma once

// Installs the handler for SIGTERM and SIGINT (SA_RESTART: calls in progress
// are not broken off by it).
void install_termination_handlers();

// The first termination signal received, 0 while none came.
int termination_signal();

// For tests: forgets a recorded signal.
void reset_termination_signal();
