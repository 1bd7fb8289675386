// How the task ends: finish, temporary exit and the common exit path; and the
// runtime's log prefix.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/str_util.h"
#include "runtime/diagnostics.h"
#include "runtime/lockfile.h"
#include "runtime/process_tree.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

const char* zorva_api_version = "API_VERSION_7.5.0";

char* zorva_log_prefix(char* buf, size_t size) {
  if (size == 0) return buf;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    safe_copy(buf, "time() failed", size);
    return buf;
  }
  return format_log_prefix(buf, size, now, false);
}

namespace {

constexpr const char* kFinishMarker = "zorva_finish_called";
constexpr const char* kTemporaryExitFile = "zorva_temporary_exit";
// A full disk may get room again a moment later.
constexpr int kMarkerTries = 3;
constexpr double kMarkerRetryPause = 1;

// Writes a marker file of the slot directory whole or not at all (so the
// client never reads a cut one), tried a few times with a pause between;
// each failure is logged. 0 or the last try's error.
int write_marker(const char* name, const std::string& text) {
  int rc = 0;
  for (int attempt = 1; attempt <= kMarkerTries; ++attempt) {
    rc = write_file_durably(name, text);
    if (rc == 0) return 0;
    runtime_log("Can't write %s (try %d of %d): %s\n", name, attempt, kMarkerTries,
                strerror(errno));
    if (attempt < kMarkerTries) sleep_seconds(kMarkerRetryPause);
  }
  return rc;
}

// The finish up to the exit: fraction done 1, the timer thread's last
// status, the marker for status 0 in a primary process. 0, or the marker's
// error.
int finish_before_exit(int status) {
  RUNTIME_STATE& rt = runtime_state;
  rt.fraction_done = 1.0;
  runtime_log("called zorva_finish(%d)\n", status);
  rt.finishing = true;
  sleep_seconds(2);  // the timer thread sends its last status meanwhile
  rt.timer_disabled = true;
  if (!rt.options.primary_process || status != 0) return 0;
  return write_marker(kFinishMarker, "");
}

}  // namespace

void zorva_finish(int status) {
  if (finish_before_exit(status) != 0) runtime_log("Exiting without %s\n", kFinishMarker);
  zorva_exit(status);
}

int zorva_try_finish(int status) {
  RUNTIME_STATE& rt = runtime_state;
  double fraction = rt.fraction_done;
  int rc = finish_before_exit(status);
  if (rc == 0) zorva_exit(status);
  // The task runs on as before the call.
  rt.fraction_done = fraction;
  rt.finishing = false;
  rt.timer_disabled = false;
  return rc;
}

int zorva_temporary_exit(int delay, const char* reason, bool notice) {
  std::string text = std::to_string(delay) + "\n";
  if (reason) {
    text += std::string(reason) + "\n";
    if (notice) text += "notice\n";
  }
  int rc = write_marker(kTemporaryExitFile, text);
  if (rc) return rc;
  zorva_exit(0);
}

namespace {

// Set by whichever thread runs the exit path first.
std::atomic<bool> exit_started{false};

// The exit path up to the end of the process.
void leave_runtime() {
  RUNTIME_STATE& rt = runtime_state;
  if (rt.options.primary_process && slot_lock_held()) slot_lock_release();
  if (rt.options.has_child_processes) kill_descendants(0);
  diagnostics_finish();
  fflush(nullptr);
}

}  // namespace

void zorva_exit(int status) {
  if (exit_started.exchange(true)) {
    for (;;) pause();  // the timer thread is ending the process
  }
  // A crash from here on ends the process with this status, not 193.
  signal_exit_status = status;
  // The timer thread must not run on while exit() destroys what it uses.
  stop_timer_thread();
  leave_runtime();
  exit(status);
}

void exit_from_timer_thread(int status) {
  if (exit_started.exchange(true)) return;
  signal_exit_status = status;
  leave_runtime();
  _exit(status);
}
