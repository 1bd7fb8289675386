// The timer thread and its control, heartbeat and client-alive handling.
#include "runtime/timer_thread.h"

#include <errno.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "runtime/diagnostics.h"
#include "runtime/messages.h"
#include "runtime/process_tree.h"
#include "runtime/runtime_state.h"
#include "runtime/trickle.h"

namespace {

constexpr int kHeartbeatTicks = 300;    // 30 s without a heartbeat: client gone
constexpr int kSecondTicks = 10;        // the once-a-second work
constexpr int kClientProbeTicks = 100;  // the client's process is probed every 10 s

// Up to this much time past its due time (and half a tick at most) the timer
// thread leaves a tick to an application that waits for requests: one that
// comes back to its wait a little late still runs the tick itself.
constexpr double kApplicationGraceSeconds = 0.15;

pthread_t timer_thread;
std::atomic<bool> thread_started{false};
std::atomic<bool> stop_requested{false};

double monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double tick_seconds() { return runtime_state.tick_tenths * 0.1; }

// When the next tick is due and who runs it. The timer thread sleeps on a
// timerfd set to that time; an application waiting for requests runs the
// tick itself at that time and sets the timerfd on to the next one without
// waking the thread, which then wakes only when the application is busy past
// a tick. One mutex, held by whichever thread ticks, keeps two ticks from
// ever running at once.
struct TICK_SCHEDULE {
  std::mutex mutex;
  bool running = false;  // the timer thread runs and the descriptors are open
  double next_due = 0;   // on CLOCK_MONOTONIC
  // Set once the application waits for requests: from then on the thread's
  // alarm rings a grace time after each due time.
  bool application_ticks = false;
  UNIQUE_FD alarm;  // timerfd: the timer thread's next wake
  UNIQUE_FD wake;   // eventfd: wakes the timer thread now (stop, exit)

  // Opens or closes the descriptors; under the mutex. False if one cannot be had.
  bool open_descriptors(bool open) {
    alarm.reset(open ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK) : -1);
    wake.reset(open ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
    running = open && alarm.get() >= 0 && wake.get() >= 0;
    return running == open;
  }
};
TICK_SCHEDULE schedule;

// Sets the timer thread's alarm for the next tick; under the mutex.
void arm_alarm() {
  const double grace = std::min(kApplicationGraceSeconds, tick_seconds() / 2);
  const double at = schedule.next_due + (schedule.application_ticks ? grace : 0);
  struct itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(at);
  when.it_value.tv_nsec = static_cast<long>((at - static_cast<double>(when.it_value.tv_sec)) * 1e9);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  timerfd_settime(schedule.alarm.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void wake_timer_thread() {
  const uint64_t one = 1;
  const ssize_t n = write(schedule.wake.get(), &one, sizeof one);
  (void)n;  // only a counter at its maximum refuses, and that wakes the thread already
}

// Runs the tick when it is due at now and schedules the next one. False when
// the tick requested an exit: the timer thread carries it out (woken for it
// when the application ran the tick), as the application's thread may hold
// what the exit path needs.
bool tick_if_due(double now) {
  std::lock_guard<std::mutex> guard(schedule.mutex);
  if (!schedule.running || runtime_state.exit_requested) return true;
  bool go_on = true;
  if (now >= schedule.next_due) {
    go_on = timer_tick();
    schedule.next_due += tick_seconds();
    // A thread held up past a whole tick (the process stopped) does not
    // catch up with a burst of ticks.
    if (schedule.next_due <= now) schedule.next_due = now + tick_seconds();
  }
  arm_alarm();
  if (!go_on) wake_timer_thread();
  return go_on;
}

// When the next tick is due, or a negative number when the application must
// not run ticks (no timer thread), for an application's wait that ends at
// end: the last tick due before that end (less than a tick before it) is put
// off to it, so that the application's next step shares the tick's wake-up
// whatever the phase of its steps. Only ever later, and by less than a tick:
// the ticks never come more often than once a tick, and the wait lasts what
// it was asked. Marks the application as one that runs the ticks while it
// waits.
double application_tick_due(double end) {
  std::lock_guard<std::mutex> guard(schedule.mutex);
  if (!schedule.running || runtime_state.exit_requested) return -1;
  const double due = schedule.next_due;
  const bool put_off = due < end && due >= end - tick_seconds();
  if (put_off) schedule.next_due = end;
  if (put_off || !schedule.application_ticks) {
    schedule.application_ticks = true;
    arm_alarm();
  }
  return schedule.next_due;
}

// Counted up by the timer thread when it records a client request; the
// application's wait_for_client_request() sleeps on it. Made at first use and
// kept for the process's life (close-on-exec: no child inherits it).
int request_wake_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void wake_application() {
  const uint64_t one = 1;
  const int fd = request_wake_fd();
  if (fd < 0) return;
  const ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // only a counter at its maximum refuses, and that wakes the waiter already
}

// Records the exit request; the caller then ends the thread, which carries
// the request out on its way out.
void request_exit(int status) {
  runtime_state.exit_request_status = status;
  runtime_state.exit_requested = true;
}

void send_timer_status() {
  RUNTIME_STATE& rt = runtime_state;
  double fraction = rt.fraction_done;
  if (fraction >= 0) {
    double start = rt.fraction_done_start;
    fraction = start + fraction * (rt.fraction_done_end - start);
  }
  char msg[CHANNEL_MSG_SIZE];
  build_timer_status_msg(msg, sizeof msg, rt.last_wu_cpu_time, rt.last_checkpoint_cpu_time,
                         rt.want_network != 0, fraction, rt.bytes_sent, rt.bytes_received);
  send_app_status(msg);  // a full channel drops it; a new one follows in a second
}

void send_pending_announcements(SHM_SEGMENT* seg) {
  RUNTIME_STATE& rt = runtime_state;
  if (!seg) return;
  for (int i = 0; i < 2; i++) {
    std::atomic<bool>& pending =
        i == 0 ? rt.web_graphics_url_pending : rt.remote_desktop_addr_pending;
    if (!pending || channel_has_msg(seg->graphics_info)) continue;
    char msg[CHANNEL_MSG_SIZE];
    {
      std::lock_guard<std::mutex> guard(rt.announce_mutex);
      if (i == 0) {
        snprintf(msg, sizeof msg, "<web_graphics_url>%s</web_graphics_url>", rt.web_graphics_url);
      } else {
        snprintf(msg, sizeof msg, "<remote_desktop_addr>%s</remote_desktop_addr>",
                 rt.remote_desktop_addr);
      }
      pending = false;
    }
    channel_send(seg->graphics_info, msg);
  }
}

// Sleeps until the alarm rings; false when the thread must end (a stop, or
// an exit that a tick of the application requested).
bool wait_for_alarm() {
  pollfd fds[2] = {{schedule.alarm.get(), POLLIN, 0}, {schedule.wake.get(), POLLIN, 0}};
  while (!stop_requested && !runtime_state.exit_requested) {
    if (poll(fds, 2, -1) < 0) continue;  // EINTR only: every descriptor is ours
    uint64_t count;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(schedule.wake.get(), &count, sizeof count);
      (void)n;  // woken for a stop or an exit, which the loop's test sees
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(schedule.alarm.get(), &count, sizeof count);
      (void)n;  // non-blocking: a re-arm since the ring may have cleared it
      return !stop_requested && !runtime_state.exit_requested;
    }
  }
  return false;
}

void* timer_handler(void*) {
  // The signals sent to the process go to the application's thread, where
  // they break off a call that blocks; this thread takes only the faults it
  // causes itself (and SIGPIPE, from a write of its own).
  sigset_t mask;
  sigfillset(&mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGPIPE}) {
    sigdelset(&mask, sig);
  }
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // One timer thread runs at a time, so each can use the same memory.
  static CRASH_STACK_MEMORY crash_memory;
  CRASH_STACK crash_stack(crash_memory);
  while (wait_for_alarm() && tick_if_due(monotonic_now())) {
  }
  // The exit is carried out on this thread: a lock that the exit path needs
  // and the application's thread holds is let go, as that thread runs on.
  if (runtime_state.exit_requested) exit_from_timer_thread(runtime_state.exit_request_status);
  return nullptr;
}

}  // namespace

bool timer_tick() {
  RUNTIME_STATE& rt = runtime_state;
  if (rt.timer_disabled) return true;
  if (rt.finishing) {
    if (rt.options.auto_status_reports) {
      rt.last_wu_cpu_time = process_cpu_time() + rt.initial_wu_cpu_time;
      send_timer_status();
    }
    rt.timer_disabled = true;
    return true;
  }
  int before = advance_tick();
  int tick = rt.tick_count;
  if (!runtime_status.client_suspended) rt.elapsed_ticks += tick - before;

  SHM_SEGMENT* seg = rt.segment;
  if (seg) {
    if (rt.options.watch_heartbeat) handle_heartbeat_channel(*seg);
    char msg[CHANNEL_MSG_SIZE];
    if (rt.watch_trickle_down && channel_receive(seg->trickle_down, msg)) {
      if (strstr(msg, "<have_trickle_down/>")) rt.trickle_down_pending = true;
      if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
    }
    if (rt.options.handle_control_msgs && channel_receive(seg->control_request, msg)) {
      int status = handle_control_msg(msg);
      if (status >= 0) {
        request_exit(status);
        return false;
      }
    }
  }

  if (!tick_crossed(before, tick, kSecondTicks)) return true;

  // Once a second, also when standalone.
  if (!rt.ready_to_checkpoint) {
    if (--rt.checkpoint_countdown <= 0) rt.ready_to_checkpoint = true;
  }
  // The loss is heard inside a critical section as well, so that the
  // application can break off a call that hangs in one (the driver's
  // snapshot); only an exit of the runtime's own waits for the section's end.
  const bool may_exit = !rt.options.act_on_control || rt.critical_depth == 0;
  if (may_exit && rt.options.watch_heartbeat && client_is_gone(before, tick)) {
    runtime_log("timer handler: client dead, exiting\n");
    if (rt.options.act_on_control) {
      request_exit(0);
      return false;
    }
    runtime_status.client_lost = 1;
    wake_application();
  }
  if (rt.options.auto_status_reports && !runtime_status.client_suspended) {
    rt.last_wu_cpu_time = process_cpu_time() + rt.initial_wu_cpu_time;
    if (seg) send_timer_status();
  }
  if ((rt.have_new_trickle_up || rt.have_new_upload_file) && seg) {
    char msg[CHANNEL_MSG_SIZE];
    // Clear each flag that goes into the message, so that a request raised
    // while the message is built is announced a second later, not lost.
    bool trickle = rt.have_new_trickle_up.exchange(false);
    bool upload = rt.have_new_upload_file.exchange(false);
    build_trickle_up_msg(msg, sizeof msg, trickle, upload);
    if (!channel_send(seg->trickle_up, msg)) {
      if (trickle) rt.have_new_trickle_up = true;
      if (upload) rt.have_new_upload_file = true;
    }
  }
  if (ZORVA_TIMER_CALLBACK callback = rt.timer_callback) callback();
  send_pending_announcements(seg);
  return true;
}

void handle_heartbeat_channel(SHM_SEGMENT& segment) {
  char msg[CHANNEL_MSG_SIZE];
  if (!channel_receive(segment.heartbeat, msg)) return;
  HEARTBEAT_MSG hb = parse_heartbeat_msg(msg);
  if (hb.heartbeat) runtime_state.heartbeat_deadline = runtime_state.tick_count + kHeartbeatTicks;
  if (hb.has_wss) runtime_status.wss = hb.wss;
  if (hb.has_max_wss) runtime_status.max_wss = hb.max_wss;
  runtime_status.suspend_network = hb.suspend_network;  // every heartbeat restates it
}

bool client_is_gone(int before, int after) {
  RUNTIME_STATE& rt = runtime_state;
  int pid = rt.client_pid;
  if (pid) {
    if (!tick_crossed(before, after, kClientProbeTicks)) return false;
    if (kill(pid, 0) < 0 && errno == ESRCH) {
      runtime_log("ZORVA client no longer exists - exiting\n");
      return true;
    }
    return false;
  }
  if (after > rt.heartbeat_deadline) {
    runtime_log("No heartbeat from client for 30 sec - exiting\n");
    return true;
  }
  return false;
}

namespace {

// Records what the message asks under the control mutex; as handle_control_msg.
int record_control_msg(const CONTROL_MSG& c) {
  RUNTIME_STATE& rt = runtime_state;
  bool act = rt.options.act_on_control;
  std::lock_guard<std::mutex> guard(rt.control_mutex);
  if (c.suspend) {
    if (!act) {
      runtime_status.client_suspended = 1;
    } else if (rt.critical_depth != 0) {
      rt.suspend_pending = true;
    } else {
      runtime_status.client_suspended = 1;
      rt.suspend_pending = false;
      if (rt.options.has_child_processes) suspend_or_resume_descendants(false);
    }
  }
  if (c.resume) {
    if (act) {
      if (runtime_status.client_suspended && rt.options.has_child_processes) {
        suspend_or_resume_descendants(true);
      }
      if (!runtime_status.client_suspended) rt.suspend_pending = false;
    }
    runtime_status.client_suspended = 0;
  }
  if (runtime_status.quit_requested || c.quit) {
    runtime_status.quit_requested = 1;
    if (rt.critical_depth == 0 && act) return 0;
  }
  if (runtime_status.abort_requested || c.abort) {
    runtime_status.abort_requested = 1;
    if (rt.critical_depth == 0 && act) {
      diagnostics_set_aborted_by_client();
      return 194;
    }
  }
  if (c.reread_app_info) runtime_status.reread_init_data = 1;
  if (c.network_available) rt.network_available = 1;
  return -1;
}

}  // namespace

int handle_control_msg(const char* msg) {
  CONTROL_MSG c = parse_control_msg(msg);
  const int status = record_control_msg(c);
  // Only once it is recorded: an application woken before would find
  // nothing, and then sleep its whole wait.
  if (c.suspend || c.resume || c.quit || c.abort || c.reread_app_info || c.network_available) {
    wake_application();
  }
  return status;
}

bool wait_for_client_request(double seconds, int other_fd) {
  const int wake_fd = request_wake_fd();
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
  const nfds_t count = other_fd >= 0 ? 2 : 1;
  const double end = monotonic_now() + (seconds > 0 ? seconds : 0);
  // While it waits, the application runs the runtime's ticks that come due,
  // the last one before the end at the end. A wait of no time only looks.
  bool ticks = seconds > 0;
  for (;;) {
    const double due = ticks ? application_tick_due(end) : -1;
    ticks = due >= 0;
    const double wake_at = ticks && due < end ? due : end;
    const double left = wake_at - monotonic_now();
    const int timeout_ms = left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0;
    const int ready = poll(fds, count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;  // a signal costs no tick: the time decides
    if (ready < 0) return false;
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        // Takes the count, so that the next wait sleeps until the next request.
        uint64_t taken;
        const ssize_t n = read(wake_fd, &taken, sizeof taken);
        (void)n;  // non-blocking: another waiter may have taken it first
      }
      return true;
    }
    const double now = monotonic_now();
    if (ticks && now >= due) {
      tick_if_due(now);
      continue;  // a request the tick recorded ends the wait at the next look
    }
    if (now >= end) return false;
  }
}

void hold_while_suspended() {
  RUNTIME_STATE& rt = runtime_state;
  if (!rt.options.act_on_control) return;
  while (runtime_status.client_suspended && rt.critical_depth == 0) sleep_seconds(1);
}

int tick_tenths_for(double tick_seconds) {
  int tenths = 1;
  for (int t : {2, 5, 10}) {
    if (tick_seconds * 10 >= t - 1e-9) tenths = t;
  }
  return tenths;
}

void sleep_tick() {
  long nanoseconds = 100000000L * runtime_state.tick_tenths;
  struct timespec ts = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

int advance_tick() { return runtime_state.tick_count.fetch_add(runtime_state.tick_tenths); }

bool tick_crossed(int before, int after, int period) { return before / period != after / period; }

int start_timer_thread(void* stack_memory) {
  if (thread_started) return 0;  // a second start-up keeps the running thread
  {
    std::lock_guard<std::mutex> guard(schedule.mutex);
    if (!schedule.open_descriptors(true)) {
      const int error = errno;
      schedule.open_descriptors(false);
      return error;
    }
    schedule.application_ticks = false;
    schedule.next_due = monotonic_now() + tick_seconds();
    arm_alarm();
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_memory) {
    pthread_attr_setstack(&attr, stack_memory, TIMER_STACK_SIZE);
  } else {
    pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
  }
  stop_requested = false;
  int rc = pthread_create(&timer_thread, &attr, timer_handler, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard<std::mutex> guard(schedule.mutex);
    schedule.open_descriptors(false);
    return rc;
  }
  thread_started = true;
  // A program that returns from main without finishing through the runtime
  // must not leave the thread running while exit() destroys what it uses.
  static bool stop_registered = false;
  if (!stop_registered) {
    stop_registered = true;
    atexit(stop_timer_thread);
  }
  return 0;
}

void stop_timer_thread() {
  if (!thread_started) return;
  stop_requested = true;
  wake_timer_thread();
  if (pthread_equal(pthread_self(), timer_thread)) return;  // it ends by itself
  pthread_join(timer_thread, nullptr);
  {
    std::lock_guard<std::mutex> guard(schedule.mutex);
    schedule.open_descriptors(false);
  }
  thread_started = false;
}
