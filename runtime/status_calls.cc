// The application's status, checkpoint, critical-section, network and
// announcement calls, served by the state the timer thread keeps.
#include <mutex>

#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "runtime/messages.h"
#include "runtime/process_tree.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

// Lets the application read and change the state it shares with the timer thread. Most calls just
// load or store an atomic, and the timer thread does the sending. Checkpoints run as a pair: a
// true zorva_time_to_checkpoint enters a critical section, and zorva_checkpoint_completed restarts
// the countdown and leaves it. Leaving the outermost section is where a postponed quit, abort or
// suspension takes effect.
int zorva_get_status(RUNTIME_STATUS& out) {
  out = runtime_status;
  return 0;
}

int zorva_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return zorva_report_app_status_ex(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int zorva_report_app_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                               int other_pid, double bytes_sent, double bytes_received) {
  if (runtime_state.standalone || !runtime_state.segment) return 0;
  char msg[CHANNEL_MSG_SIZE];
  build_app_status_msg(msg, sizeof msg, cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                       bytes_sent, bytes_received);
  return send_app_status(msg) ? 0 : ERR_WRITE;
}

// A true answer without a later zorva_checkpoint_completed leaves the depth above 0, and later
// section ends then no longer reach the quit and abort tests.
bool zorva_time_to_checkpoint() {
  hold_while_suspended();
  if (!runtime_state.ready_to_checkpoint) return false;
  zorva_begin_critical_section();
  return true;
}

int zorva_checkpoint_completed() {
  RUNTIME_STATE& rt = runtime_state;
  // Adds the CPU time brought in by the init data: 120 s used here on top of 3600 s gives 3720 s.
  double cpu = process_cpu_time() + rt.init_wu_cpu_time;
  rt.last_wu_cpu_time = cpu;
  rt.last_checkpoint_cpu_time = cpu;
  rt.checkpoint_countdown =
      checkpoint_period_seconds(rt.init_checkpoint_period, rt.min_checkpoint_period);
  zorva_end_critical_section();
  rt.ready_to_checkpoint = false;
  return 0;
}

void zorva_begin_critical_section() { runtime_state.critical_depth++; }

void zorva_end_critical_section() {
  RUNTIME_STATE& rt = runtime_state;
  int depth = --rt.critical_depth;
  // An end without a begin would leave -1, and the next begin would then reach 0 and look like no
  // section at all.
  if (depth < 0) rt.critical_depth = depth = 0;
  if (depth != 0) return;
  // Without act_on_control the application carries out quit and abort in its
  // own way (the driver powers its VM off or removes it first).
  if (!rt.options.act_on_control) return;
  // Quit is tested first, so with both flags raised the status is 0. Both exits come before
  // control_mutex is taken, because zorva_exit waits for the timer thread, which may need that
  // mutex.
  if (runtime_status.quit_requested) zorva_exit(0);
  if (runtime_status.abort_requested) zorva_exit(194);
  {
    // The lock covers testing and clearing the flag together, and is released before
    // hold_while_suspended so that control messages can be handled meanwhile.
    std::lock_guard<std::mutex> guard(rt.control_mutex);
    if (rt.suspend_pending) {
      rt.suspend_pending = false;
      runtime_status.client_suspended = 1;
      if (rt.options.has_child_processes) suspend_or_resume_descendants(false);
    }
  }
  hold_while_suspended();
}

int zorva_set_min_checkpoint_period(int seconds) {
  RUNTIME_STATE& rt = runtime_state;
  rt.min_checkpoint_period = seconds;
  // Raises the running countdown but does not shorten it: with 120 left, 600 makes it 600 and 60
  // leaves it at 120.
  if (seconds > rt.checkpoint_countdown) rt.checkpoint_countdown = seconds;
  return 0;
}

int zorva_fraction_done(double fraction) {
  runtime_state.fraction_done = fraction;
  hold_while_suspended();
  return 0;
}

double zorva_get_fraction_done() { return runtime_state.fraction_done; }

// Gives the stored figure, which zorva_checkpoint_completed updates, not a fresh measurement.
int zorva_wu_cpu_time(double& cpu_time) {
  cpu_time = runtime_state.last_wu_cpu_time;
  return 0;
}

// The count is in tenths of a second whatever the tick length: 125 gives 12.5 s.
double zorva_elapsed_time() { return runtime_state.elapsed_ticks * 0.1; }

void zorva_set_network_usage(double bytes_sent, double bytes_received) {
  runtime_state.bytes_sent = bytes_sent;
  runtime_state.bytes_received = bytes_received;
}

// Clearing the old answer makes zorva_network_poll return 1 until network_available is set again.
void zorva_need_network() {
  runtime_state.want_network = 1;
  runtime_state.network_available = 0;
}

int zorva_network_poll() { return runtime_state.network_available ? 0 : 1; }

void zorva_network_done() { runtime_state.want_network = 0; }

// Returns the callback just registered, not the one it replaces.
ZORVA_TIMER_CALLBACK zorva_register_timer_callback(ZORVA_TIMER_CALLBACK callback) {
  runtime_state.timer_callback = callback;
  return callback;
}

namespace {

// Stores the text for the timer thread, which sends it on graphics_info.
void queue_announcement(char (&field)[256], std::atomic<bool>& pending, const char* text) {
  RUNTIME_STATE& rt = runtime_state;
  if (rt.standalone || !text) return;
  // Text and flag change under one lock; a second text set before the first is sent replaces it.
  std::lock_guard<std::mutex> guard(rt.announce_mutex);
  safe_copy(field, text, sizeof field);
  pending = true;
}

}  // namespace

void zorva_set_web_graphics_url(const char* url) {
  queue_announcement(runtime_state.web_graphics_url, runtime_state.web_graphics_url_pending, url);
}

void zorva_set_remote_desktop_addr(const char* addr) {
  queue_announcement(runtime_state.remote_desktop_addr, runtime_state.remote_desktop_addr_pending,
                     addr);
}
