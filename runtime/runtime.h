// The client runtime: the task's side of the ZORVA client protocol. The
// driver starts it once (zorva_init_with_options), reads runtime_status once a
// second, sends status messages and trickles through it, and ends every run
// with zorva_finish or zorva_temporary_exit.
#pragma once

#include <cstddef>

#include "runtime/runtime_status.h"

struct APP_INIT_DATA;

// Kept in the program file; nothing reads it.
extern const char* zorva_api_version;  // "API_VERSION_7.5.0"

// Start options; the flags are 0 = off, non-zero = on.
struct RUNTIME_OPTIONS {
  int normal_priority = 0;      // no effect on Linux
  int primary_process = 0;      // holds the slot lock, writes the finish marker
  int watch_heartbeat = 0;      // watch the heartbeat channel / client process
  int handle_control_msgs = 0;  // read the control_request channel
  int auto_status_reports = 0;  // the timer thread reports status every second
  int act_on_control = 0;       // the runtime itself suspends and exits
  int fork_supervisor = 0;      // a parent process relays control as signals
  int has_child_processes = 0;  // suspend, resume and exit act on descendants
  // Seconds between two ticks of the timer thread, which reads the client's
  // messages: 0.1 (also for 0), 0.2, 0.5 or 1 (a time in between counts as the
  // next shorter one). An application that reads runtime_status once a second
  // needs no shorter tick; counts and timeouts stay in seconds whatever it is.
  double tick_seconds = 0;
  // A slot lock that another process holds (after the wait for it) makes
  // start-up return ERR_ALREADY_RUNNING, for the application to exit
  // temporarily in its own way; without this the runtime exits temporarily
  // itself.
  int return_when_slot_busy = 0;
};

// primary_process, watch_heartbeat, handle_control_msgs, auto_status_reports
// and act_on_control.
RUNTIME_OPTIONS zorva_default_options();

// ---- start-up and finish ----
int zorva_init_with_options(const RUNTIME_OPTIONS& options);
int zorva_init_defaults();
int zorva_init_supervised();
// Re-reads init_data.xml into the runtime's record (ERR_FOPEN if missing,
// else the parser's code).
int zorva_load_init_data();
// A deep copy of the runtime's init data; the caller owns it.
int zorva_get_init_data(APP_INIT_DATA& out);
bool zorva_is_standalone();
// "hh:mm:ss (pid):" into buf (always terminated); returns buf.
char* zorva_log_prefix(char* buf, size_t size);

// Sets fraction done to 1, lets the timer thread send its last status (2 s),
// writes zorva_finish_called for status 0 and exits with status. A marker
// that cannot be written (after a few tries) is logged, and the process
// exits all the same.
[[noreturn]] void zorva_finish(int status);
// As zorva_finish, but when the marker cannot be written returns its error
// (ERR_FOPEN, ERR_FWRITE, ERR_RENAME) instead of exiting, after about 4 s,
// with the runtime running as before the call: the caller decides what then
// (for example a temporary exit, which keeps the task to run again).
int zorva_try_finish(int status);
// Writes zorva_temporary_exit (delay, then reason and "notice" if given) and
// exits with 0 so that the client restarts the task after delay seconds.
// The file is written whole or not at all (tried a few times, each failure
// logged); if it cannot be, returns ERR_FOPEN, ERR_FWRITE or ERR_RENAME and
// the process goes on.
int zorva_temporary_exit(int delay, const char* reason = nullptr, bool notice = false);

// ---- status, checkpoints, network ----
int zorva_get_status(RUNTIME_STATUS& out);
int zorva_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// 0 if sent, ERR_WRITE if the client has not taken the previous message yet
// (this one is then dropped); 0 without doing anything when standalone.
int zorva_report_app_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                               int other_pid, double bytes_sent, double bytes_received);
// True when a checkpoint is due; a true answer enters a critical section that
// zorva_checkpoint_completed leaves.
bool zorva_time_to_checkpoint();
int zorva_checkpoint_completed();
void zorva_begin_critical_section();
// With act_on_control, leaving the outermost critical section carries out a
// pending quit (exit 0) or abort (exit 194), and a suspension that came
// meanwhile. Without it the application carries them out itself.
void zorva_end_critical_section();
int zorva_set_min_checkpoint_period(int seconds);
int zorva_fraction_done(double fraction);
double zorva_get_fraction_done();
int zorva_wu_cpu_time(double& cpu_time);
double zorva_elapsed_time();
void zorva_set_network_usage(double bytes_sent, double bytes_received);
void zorva_need_network();
int zorva_network_poll();  // 0 once the client says the network is available
void zorva_network_done();

// Called once a second on the timer thread.
using ZORVA_TIMER_CALLBACK = void (*)();
ZORVA_TIMER_CALLBACK zorva_register_timer_callback(ZORVA_TIMER_CALLBACK callback);

// Announced to the client on graphics_info within a second or so (not standalone).
void zorva_set_web_graphics_url(const char* url);
void zorva_set_remote_desktop_addr(const char* addr);

// ---- trickles and uploads ----
// Writes trickle_up.xml whole and has the timer thread announce it; one the
// client has not taken yet is replaced (zorva_trickle_up_pending, trickle.h).
// ERR_FOPEN if the file cannot be opened, ERR_WRITE if the write fails,
// ERR_RENAME if it cannot be put in place.
int zorva_send_trickle_up(const char* variety, const char* body);
// The name of a trickle-down file of the slot directory, if there is one.
bool zorva_receive_trickle_down(char* buf, int len);
// Asks the client to upload the file; ERR_NULL, ERR_FOPEN.
int zorva_upload_file(const char* logical_name);
// The status the client reported for the upload, or ERR_NOT_FOUND.
int zorva_upload_status(const char* logical_name);
