// The slot lock.
#include "runtime/lockfile.h"

#include <cstdio>

#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "runtime/runtime_state.h"

namespace {

// All three functions below share this one lock object, so slot_lock_held reports on the same lock
// that the other two take and release.
FILE_LOCK slot_lock;

}  // namespace

int slot_lock_acquire() {
  int rc = slot_lock.lock(LOCKFILE_NAME);
  if (rc == 0) return 0;
  runtime_log("Can't acquire lockfile (%d) - waiting %ds\n", rc, LOCKFILE_RETRY_SECONDS);
  // Any error from the first try leads here and blocks the caller for the full 35 seconds.
  sleep_seconds(LOCKFILE_RETRY_SECONDS);
  rc = slot_lock.lock(LOCKFILE_NAME);
  if (rc == 0) return 0;
  runtime_log("Can't acquire lockfile (%d) - exiting\n", rc);
  return rc;
}

bool slot_lock_held() { return slot_lock.locked; }

int slot_lock_release() {
  int rc = slot_lock.unlock(LOCKFILE_NAME);
  if (rc) {
    runtime_log("Can't unlock lockfile (%d)\n", rc);
    perror("file unlock failed");
  }
  return rc;
}
