// The runtime's timer thread and alarm_handler. The thread wakes every 0.1 s,
// reads the client's channels, keeps the heartbeat watch, turns control
// messages into runtime_status flags, counts down to the next checkpoint and
// once a second sends what the task has queued for the client. alarm_handler
// runs on the main thread every 0.1 s: it samples the CPU time and carries out
// the thread's exit requests. Started by runtime start-up.
#pragma once

#include "runtime/channel.h"

// Creates the thread (32768-byte stack); 0 or the creation error number.
int start_timer_thread();
// Installs alarm_handler for SIGALRM and starts the 0.1 s interval timer.
// 0, or the failed call's result after perror().
int start_interval_timer();

// For tests and benchmarks: end the thread (joined) and the interval timer.
void stop_timer_thread();
void stop_interval_timer();

// Sleeps the 0.1 s between two ticks of the timer loop (and the supervisor's),
// carrying on after an interruption.
void sleep_tick();

// One pass of the timer loop after its 0.1 s sleep. False when the thread must
// end because it requested an exit.
bool timer_tick();

// The SIGALRM handler.
void alarm_handler(int signal);

// Takes one heartbeat message, if any, into runtime_status and the deadline.
void handle_heartbeat_channel(SHM_SEGMENT& segment);

// True when the client is gone: its process has ended (checked every 10 s
// when the init data names it) or no heartbeat came for 30 s. Prints why.
bool client_is_gone();

// Handles one control message under the control mutex. Returns the status
// with which the process must exit, or -1 to go on.
int handle_control_msg(const char* msg);

// Stops (or, waiting, holds the caller while the task is suspended) the
// descendants when the task has child processes.
void suspend_activities(bool wait);

// Samples the process's user plus system CPU time into the runtime state.
void sample_process_cpu_time();
