// The runtime's process-wide state and the small helpers around it.
#include "runtime/runtime_state.h"

#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Defines the state record that the application's thread and the timer thread share, and the
// helpers that set it up, read it and put it back. Start-up options are turned into atomic flags
// here, and application status messages and log lines from either thread go out through common
// functions.
RUNTIME_STATE runtime_state;

RUNTIME_OPTIONS zorva_default_options() {
  RUNTIME_OPTIONS o;
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.handle_control_msgs = 1;
  o.auto_status_reports = 1;
  o.act_on_control = 1;
  return o;
}

// Any non-zero value, negative ones included, becomes true. tick_seconds has no field in
// ACTIVE_OPTIONS and is not taken over here.
void ACTIVE_OPTIONS::set(const RUNTIME_OPTIONS& o) {
  normal_priority = o.normal_priority != 0;
  primary_process = o.primary_process != 0;
  watch_heartbeat = o.watch_heartbeat != 0;
  handle_control_msgs = o.handle_control_msgs != 0;
  auto_status_reports = o.auto_status_reports != 0;
  act_on_control = o.act_on_control != 0;
  fork_supervisor = o.fork_supervisor != 0;
  has_child_processes = o.has_child_processes != 0;
}

// The fraction is dropped before the minimum is applied: 600.9 with a minimum of 900 gives 900,
// while 0.5 with a minimum of 0 gives 300. A negative minimum has no effect.
int checkpoint_period_seconds(double init_checkpoint_period, int min_period) {
  // Out-of-range periods (huge, NaN) count as none rather than overflow.
  int period = 0;
  // Both comparisons are false for NaN, so the cast is reached only with a value that fits an int.
  if (init_checkpoint_period >= 1 && init_checkpoint_period < 2147483647.0) {
    period = static_cast<int>(init_checkpoint_period);
  }
  if (min_period > period) period = min_period;
  return period ? period : 300;
}

double process_cpu_time() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) < 0) return 0;
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// False means either that no segment is attached or that the channel did not take the message.
bool send_app_status(const char* msg) {
  SHM_SEGMENT* seg = runtime_state.segment;
  if (!seg) return false;
  std::lock_guard<std::mutex> guard(runtime_state.app_status_mutex);
  return channel_send(seg->app_status, msg);
}

void runtime_log(const char* format, ...) {
  // One buffer, one write: the line never mixes with another thread's, and
  // the formatted print of an unbuffered stream would take 8 KiB of the timer
  // thread's small stack for a buffer of its own.
  char line[2304];
  // The prefix fills at most 255 characters, so with the blank at least 2048 bytes are left for
  // the message; a longer one is cut.
  zorva_log_prefix(line, 256);
  size_t used = strlen(line);
  line[used++] = ' ';
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  fputs(line, stderr);
}

// Atomics and mutexes can't be assigned as a whole, so the items are set one by one. The values
// must stay equal to the initialisers in runtime_state.h.
void reset_runtime_state() {
  RUNTIME_STATE& rt = runtime_state;
  rt.options.set(RUNTIME_OPTIONS());
  rt.standalone = false;
  rt.segment = nullptr;
  rt.client_pid = 0;
  rt.fraction_done_start = 0;
  rt.fraction_done_end = 1;
  rt.init_wu_cpu_time = 0;
  rt.init_checkpoint_period = 0;
  rt.tick_tenths = 1;
  rt.tick_count = 0;
  rt.elapsed_ticks = 0;
  rt.heartbeat_deadline = 0;
  rt.checkpoint_countdown = 0;
  rt.ready_to_checkpoint = false;
  rt.min_checkpoint_period = 0;
  rt.critical_depth = 0;
  rt.suspend_pending = false;
  rt.finishing = false;
  rt.timer_disabled = false;
  rt.exit_requested = false;
  rt.exit_request_status = 0;
  rt.initial_wu_cpu_time = 0;
  rt.last_wu_cpu_time = 0;
  rt.last_checkpoint_cpu_time = 0;
  rt.fraction_done = -1;
  rt.want_network = 0;
  rt.network_available = 1;
  rt.bytes_sent = 0;
  rt.bytes_received = 0;
  rt.timer_callback = nullptr;
  rt.have_new_trickle_up = false;
  rt.trickle_up_written = false;
  rt.have_new_upload_file = false;
  rt.watch_trickle_down = false;
  rt.trickle_down_pending = true;
  {
    std::lock_guard<std::mutex> guard(rt.upload_mutex);
    rt.upload_file_statuses.clear();
  }
  {
    std::lock_guard<std::mutex> guard(rt.announce_mutex);
    rt.web_graphics_url[0] = rt.remote_desktop_addr[0] = '\0';
  }
  rt.web_graphics_url_pending = false;
  rt.remote_desktop_addr_pending = false;
  runtime_status = RUNTIME_STATUS();
}
