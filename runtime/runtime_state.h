// The runtime's process-wide state, shared by start-up and finish, the timer
// thread and the application calls. The two threads share these items
// without a lock, so each is atomic; the control mutex orders control-message
// handling against the end of a critical section. Internal to the runtime and
// its tests; applications use runtime.h.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"

// The options in force, copied at start-up.
struct ACTIVE_OPTIONS {
  std::atomic<bool> normal_priority{false};
  std::atomic<bool> primary_process{false};
  std::atomic<bool> watch_heartbeat{false};
  std::atomic<bool> handle_control_msgs{false};
  std::atomic<bool> auto_status_reports{false};
  std::atomic<bool> act_on_control{false};
  std::atomic<bool> fork_supervisor{false};
  std::atomic<bool> has_child_processes{false};

  void set(const RUNTIME_OPTIONS& options);
};

struct UPLOAD_FILE_STATUS {
  std::string name;
  int status;
};

struct RUNTIME_STATE {
  ACTIVE_OPTIONS options;
  std::atomic<bool> standalone{false};
  // The attached segment; null when standalone or before start-up.
  std::atomic<SHM_SEGMENT*> segment{nullptr};

  // Copies of the init data that the timer thread uses, so that a re-read of
  // init_data.xml on the main thread never races with it.
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};
  // The init data's current wu_cpu_time and checkpoint_period.
  std::atomic<double> init_wu_cpu_time{0};
  std::atomic<double> init_checkpoint_period{0};

  // Timer and checkpoint state. The tick counts are in tenths of a second;
  // each tick of the timer thread adds tick_tenths.
  std::atomic<int> tick_tenths{1};
  std::atomic<int> tick_count{0};
  std::atomic<int> elapsed_ticks{0};
  std::atomic<int> heartbeat_deadline{0};
  std::atomic<int> checkpoint_countdown{0};
  std::atomic<bool> ready_to_checkpoint{false};
  std::atomic<int> min_checkpoint_period{0};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> suspend_pending{false};
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_disabled{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_request_status{0};
  std::atomic<double> initial_wu_cpu_time{0};
  std::atomic<double> last_wu_cpu_time{0};
  std::atomic<double> last_checkpoint_cpu_time{0};
  std::atomic<double> fraction_done{-1};
  std::atomic<int> want_network{0};
  std::atomic<int> network_available{1};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  std::atomic<ZORVA_TIMER_CALLBACK> timer_callback{nullptr};

  // Trickles and uploads.
  std::atomic<bool> have_new_trickle_up{false};
  // This run wrote trickle_up.xml; one found without it is an earlier run's
  // that the client never took.
  std::atomic<bool> trickle_up_written{false};
  std::atomic<bool> have_new_upload_file{false};
  std::atomic<bool> watch_trickle_down{false};
  std::atomic<bool> trickle_down_pending{true};
  std::mutex upload_mutex;  // guards upload_file_statuses
  std::vector<UPLOAD_FILE_STATUS> upload_file_statuses;

  // Announcements waiting for the graphics_info channel.
  std::mutex announce_mutex;  // guards the two texts
  char web_graphics_url[256] = "";
  char remote_desktop_addr[256] = "";
  std::atomic<bool> web_graphics_url_pending{false};
  std::atomic<bool> remote_desktop_addr_pending{false};

  // Orders control-message handling against the end of a critical section.
  std::mutex control_mutex;
  // Two writers (the application and the timer thread) share app_status.
  std::mutex app_status_mutex;
};

extern RUNTIME_STATE runtime_state;

// The checkpoint period in whole seconds: the init data's checkpoint_period,
// raised to min_checkpoint_period, or 300 when that gives 0.
int checkpoint_period_seconds(double init_checkpoint_period, int min_period);

// The process's user plus system CPU seconds (all threads), read now.
double process_cpu_time();

// Sends on app_status under the app_status mutex; true if sent.
bool send_app_status(const char* msg);

// Start-up without the timer thread: options, diagnostics, slot lock, init
// data, shared segment, counters.
int init_runtime_common(const RUNTIME_OPTIONS& options);

// The supervisor parent's loop (supervisor mode); returns only with an error.
int run_supervisor(int child_pid, const RUNTIME_OPTIONS& options);
// The status the supervisor finishes with for the child's wait status: the
// child's exit status, or 193 when a signal ended it.
int supervisor_finish_status(int wait_status);

// The exit path: stops the timer thread, releases the slot lock, ends
// descendants when the task has child processes, marks diagnostics finished,
// flushes every stream and exits with status (at-exit handlers run). Called
// by the application's thread; if the timer thread is already ending the
// process, waits for that.
[[noreturn]] void zorva_exit(int status);
// The exit path as the timer thread carries out an exit it requested (quit,
// abort, client gone, with act_on_control). The application's thread may be
// anywhere meanwhile, so the process ends with _exit(): at-exit handlers and
// destructors of static objects do not run under its feet. Returns only if
// the application's thread is exiting already (it joins this thread).
void exit_from_timer_thread(int status);

// Prints the runtime log prefix, a blank and the formatted message to
// standard error.
__attribute__((format(printf, 1, 2))) void runtime_log(const char* format, ...);

// Puts every item back to its state at program load, as if the runtime had
// never started (tests). The timer thread must not be running.
void reset_runtime_state();
