// How the task ends: finish, temporary exit and the common exit path; and the
// runtime's log prefix.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lib/driver_log.h"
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

void zorva_finish(int status) {
  RUNTIME_STATE& rt = runtime_state;
  rt.fraction_done = 1.0;
  runtime_log("called zorva_finish(%d)\n", status);
  rt.finishing = true;
  sleep_seconds(2);  // the timer thread sends its last status meanwhile
  rt.timer_disabled = true;
  if (rt.options.primary_process && status == 0) {
    if (FILE* f = fopen("zorva_finish_called", "w")) fclose(f);
  }
  zorva_exit(status);
}

int zorva_temporary_exit(int delay, const char* reason, bool notice) {
  FILE* f = fopen("zorva_temporary_exit", "w");
  if (!f) return ERR_FOPEN;
  fprintf(f, "%d\n", delay);
  if (reason) {
    fprintf(f, "%s\n", reason);
    if (notice) fputs("notice\n", f);
  }
  fclose(f);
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
