// The runtime's timer thread. Once a tick (0.1 s unless the application asks
// for a longer one) it reads the client's channels, keeps the heartbeat
// watch, turns control messages into runtime_status flags, and once a second
// counts down to the next checkpoint and sends what the task has queued for
// the client. With act_on_control it also carries out the exits the client's
// messages ask for. Started by runtime start-up. While the application waits
// in wait_for_client_request, that wait runs the ticks instead, so that the
// process wakes once a tick rather than once for each thread.
#pragma once

#include <cstddef>

#include "runtime/channel.h"

// The timer thread's stack; a test of its deepest work keeps a quarter of it
// free. Sanitizer builds instrument every frame and need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_STACK_SIZE = 262144;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

// Creates the thread (TIMER_STACK_SIZE bytes of stack); 0 or the creation
// error number. With stack_memory (TIMER_STACK_SIZE bytes) the thread runs on
// that instead of a stack of its own, so that tests can see how much it used.
int start_timer_thread(void* stack_memory = nullptr);

// Ends the thread at once and waits for it (tests, benchmarks and the exit path).
void stop_timer_thread();

// The tick for RUNTIME_OPTIONS::tick_seconds, in tenths of a second: the
// longest of 1, 2, 5 and 10 tenths not above the asked time (1 for 0 or less).
int tick_tenths_for(double tick_seconds);

// Sleeps one tick of the supervisor's loop, carrying on after an interruption.
// (The timer thread's own sleep ends early when the thread is stopped.)
void sleep_tick();

// Advances tick_count by one tick; the count before it.
int advance_tick();
// True when the counts from before to after passed a multiple of period
// (all three in tenths of a second).
bool tick_crossed(int before, int after, int period);

// One tick, on whichever thread runs it (never two at once). False when the
// thread must end because it requested an exit (exit_requested,
// exit_request_status).
bool timer_tick();

// Takes one heartbeat message, if any, into runtime_status and the deadline.
void handle_heartbeat_channel(SHM_SEGMENT& segment);

// True when the client is gone: its process has ended (checked every 10 s
// when the init data names it) or no heartbeat came for 30 s. Prints why.
// before and after are the tick counts around the latest tick.
bool client_is_gone(int before, int after);

// Handles one control message under the control mutex. Returns the status
// with which the process must exit, or -1 to go on. A message that asks for
// anything ends the application's wait for requests.
int handle_control_msg(const char* msg);

// Waits up to seconds for the runtime to record a client request (a
// suspend, resume, quit, abort, preference change or the network's return,
// or the client's loss), or for other_fd (when not -1) to turn readable, so
// that the application acts on a request as soon as the runtime has heard
// it rather than at its next pass. True when either ended the wait early. A
// request recorded before the call, since the last wait, ends it at once.
// While the timer thread runs, the wait runs the ticks that come due in it
// on the calling thread, and puts off the last one due before its end (by
// less than a tick) to that end, so that the caller's next step shares the
// tick's wake-up; the timer thread then ticks only when the application is
// busy past a tick. The wait still lasts what it was asked. An exit such a
// tick requests is carried out by the timer thread.
bool wait_for_client_request(double seconds, int other_fd = -1);

// With act_on_control, holds the calling (application) thread while the
// client has the task suspended outside a critical section. The application's
// runtime calls wait here, where they hold no lock of their own.
void hold_while_suspended();
