// The signals that would end the process at once: what a host that shuts
// down, a client that ends its tasks, a closed terminal (SIGHUP) or a user
// (SIGINT, SIGQUIT, SIGUSR1, ...) sends. The handler only records the signal;
// the control loop, the start-up's checks and the hypervisor call hook act on
// it with the quit exit (VM powered off and kept for the next run, temporary
// exit), so no signal ends the task with its VM left running or paused.
//
// Left as they are: the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP), whose report the runtime writes; SIGPIPE, which
// the runtime reports and goes on from (a reader that is gone is no request to
// stop); SIGKILL and SIGSTOP, which cannot be caught; and any signal the task
// was started with ignored (under nohup, SIGHUP) or that something before us
// already handles.
#pragma once

#include <vector>

// The signals carried out as a quit: those above that end a process by default.
std::vector<int> termination_signals();

// Installs the handler for each termination signal whose action is still the
// default one. Without SA_RESTART: a call that blocks on the main thread is
// broken off (EINTR), so that its caller sees the signal.
void install_termination_handlers();

// Puts SIGCHLD back to its default action. A parent that ignores it passes
// that on across exec, and with it ignored the kernel reaps every child at
// once: no wait for a tool or a VM process could see its end, each tool call
// would run to its time limit and a VM's end would go unseen.
void restore_child_signal();

// The first termination signal received, 0 while none came.
int termination_signal();

// For tests: forgets a recorded signal.
void reset_termination_signal();
