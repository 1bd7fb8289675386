// Runtime start-up and the init data.
#include "runtime/runtime.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "runtime/diagnostics.h"
#include "runtime/lockfile.h"
#include "runtime/process_tree.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer_thread.h"

// The runtime's own init data; the application gets copies.
APP_INIT_DATA runtime_init_data;

namespace {

constexpr const char* kInitDataFile = "init_data.xml";
constexpr const char* kMmapFile = "zorva_mmap_file";

// The client may hand us a segment shorter than the channels need; using it
// would read and write past its end.
bool segment_big_enough(int shm_key) {
  // A key of -1 selects the mapped file instead of a System V segment. A file that is missing or
  // shorter than SHM_SEGMENT gives false, which attach_segment turns into ERR_SHMGET.
  if (shm_key == -1) {
    double size = 0;
    return file_size(kMmapFile, size) == 0 && size >= sizeof(SHM_SEGMENT);
  }
  // Size 0 without IPC_CREAT only looks up an existing segment, so the check never creates one.
  int id = shmget(shm_key, 0, 0);
  if (id < 0) return true;  // attach_shmem reports the missing segment
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz >= sizeof(SHM_SEGMENT);
}

int attach_segment(int shm_key) {
  if (!segment_big_enough(shm_key)) return ERR_SHMGET;
  void* p = nullptr;
  int rc = shm_key == -1 ? attach_shmem_mmap(kMmapFile, &p) : attach_shmem(shm_key, &p);
  if (rc) return rc;
  runtime_state.segment = static_cast<SHM_SEGMENT*>(p);
  return 0;
}

// The values of the init data that the timer thread reads.
void publish_init_data() {
  // These are copies, so they must be refreshed whenever runtime_init_data is reloaded, including
  // after a failed load.
  runtime_state.client_pid = runtime_init_data.client_pid;
  runtime_state.fraction_done_start = runtime_init_data.fraction_done_start;
  runtime_state.fraction_done_end = runtime_init_data.fraction_done_end;
  runtime_state.init_wu_cpu_time = runtime_init_data.wu_cpu_time;
  runtime_state.init_checkpoint_period = runtime_init_data.checkpoint_period;
}

}  // namespace

int init_runtime_common(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& rt = runtime_state;
  rt.options.set(options);
  rt.tick_tenths = tick_tenths_for(options.tick_seconds);
  if (!diagnostics_is_initialized()) {
    int rc = diagnostics_init_app(RUNTIME_DIAG_FLAGS);
    if (rc) return rc;
  }
  runtime_status.client_lost = 0;
  runtime_status.client_suspended = 0;
  runtime_status.quit_requested = 0;
  runtime_status.abort_requested = 0;

  // A child forked by zorva_init_with_options has primary_process 0 and skips the lock. For a
  // primary process this call can block for LOCKFILE_RETRY_SECONDS.
  if (rt.options.primary_process && slot_lock_acquire() != 0) {
    if (options.return_when_slot_busy) return ERR_ALREADY_RUNNING;
    // Returns only if the exit file cannot be written; go on without the lock.
    zorva_temporary_exit(600, "Waiting to acquire lock", false);
  }

  // The init data supplies shm_key, so it is loaded before attaching. A missing or unparsable file
  // does not fail start-up; it selects standalone mode.
  if (zorva_load_init_data() != 0) {
    rt.standalone = true;
  } else if (rt.standalone) {
    runtime_log("Standalone mode, so not using shared memory.\n");
  } else if (!rt.segment) {
    if (attach_segment(runtime_init_data.shm_key) != 0) {
      runtime_log("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
      rt.standalone = true;
    }
  }

  double wu_cpu = runtime_init_data.wu_cpu_time;
  rt.initial_wu_cpu_time = wu_cpu;
  // A negative value means no fraction has been reported yet; build_timer_status_msg leaves it
  // out.
  rt.fraction_done = -1;
  rt.checkpoint_countdown =
      checkpoint_period_seconds(runtime_init_data.checkpoint_period, rt.min_checkpoint_period);
  rt.last_checkpoint_cpu_time = wu_cpu;
  rt.last_wu_cpu_time = wu_cpu;
  // Comes after the last place that can set standalone, since without a client no heartbeat would
  // arrive.
  if (rt.standalone) rt.options.watch_heartbeat = false;
  // Counted from the current tick, so a start-up at tick 1000 gives a deadline of 1300 rather than
  // one already past.
  rt.heartbeat_deadline = rt.tick_count + 300;
  return 0;
}

int zorva_init_with_options(const RUNTIME_OPTIONS& options) {
  // The child's changes go into this copy; the parent still hands the caller's options to
  // run_supervisor.
  RUNTIME_OPTIONS o = options;
  if (o.fork_supervisor) {
    fflush(nullptr);  // buffered output must not be written twice
    // Forks before the timer thread exists, because only the calling thread continues in the
    // child.
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child > 0) return run_supervisor(child, options);
    o.primary_process = 0;
    o.watch_heartbeat = 0;
    o.handle_control_msgs = 0;
    o.fork_supervisor = 0;
    o.has_child_processes = 0;
  }
  int rc = init_runtime_common(o);
  if (rc) return rc;
  // Started last, once init_runtime_common has filled the state the thread works from.
  rc = start_timer_thread();
  if (rc) runtime_log("start_timer_thread(): pthread_create(): %d", rc);
  return rc;
}

// Start-up initialises the diagnostics first, if nothing has yet.
int zorva_init_defaults() { return zorva_init_with_options(zorva_default_options()); }

int zorva_init_supervised() {
  RUNTIME_OPTIONS o = zorva_default_options();
  o.fork_supervisor = 1;
  return zorva_init_with_options(o);
}

int zorva_load_init_data() {
  // Freed and nulled first, so a repeated load neither leaks the old text nor keeps a dangling
  // pointer.
  free(runtime_init_data.project_preferences);
  runtime_init_data.project_preferences = nullptr;
  runtime_init_data.clear();
  // Set after clear(), so a missing file publishes a period of 300.
  runtime_init_data.checkpoint_period = 300.0;
  FILE* f = fopen_retry(kInitDataFile, "r");  // null at once when the file is missing
  if (!f) {
    publish_init_data();
    runtime_log("Can't open init data file - running in standalone mode\n");
    return ERR_FOPEN;
  }
  int rc = parse_init_data_file(f, runtime_init_data);
  fclose(f);
  // Runs before rc is checked, so that the timer thread's values match runtime_init_data even
  // after a parse error.
  publish_init_data();
  if (rc) {
    runtime_log("Can't parse init data file - running in standalone mode\n");
    return rc;
  }
  return 0;
}

// Returns 0 in standalone mode too; after a missing file the caller gets the cleared values with
// the 300 second period.
int zorva_get_init_data(APP_INIT_DATA& out) {
  out = runtime_init_data;
  return 0;
}

// Settled only once init_runtime_common has run, which turns it on when the init data or the
// segment is unavailable.
bool zorva_is_standalone() { return runtime_state.standalone; }
