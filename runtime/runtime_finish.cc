// How the task ends: finish, temporary exit and the common exit path; and the
// runtime's log prefix.
#include <time.h>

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

void zorva_exit(int status) {
  RUNTIME_STATE& rt = runtime_state;
  // A crash from here on ends the process with this status, not 193.
  signal_exit_status = status;
  // The timer thread must not run on while exit() destroys what it uses.
  stop_interval_timer();
  stop_timer_thread();
  if (rt.options.primary_process && slot_lock_held()) slot_lock_release();
  if (rt.options.has_child_processes) kill_descendants(0);
  diagnostics_finish();
  fflush(nullptr);
  exit(status);
}
