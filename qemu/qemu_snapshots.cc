#include "qemu/qemu_snapshots.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"

namespace {

const double kCommandTimeout = 10;  // a command that only starts or ends a job
// Between two looks at a running job when no change is told: short at
// first (most jobs take a second or less), then longer.
const double kFirstJobPoll = 0.05;

// A job id no other job of the VM has: QEMU refuses an id in use, and a job
// that could not be dismissed keeps its id.
std::string new_job_id(SNAPSHOT_JOB kind) {
  static std::atomic<unsigned> jobs_started{0};
  char id[96];
  snprintf(id, sizeof id, "zorva-%s-%d-%lld-%u", snapshot_job_name(kind), static_cast<int>(getpid()),
           static_cast<long long>(wall_time() * 1000), ++jobs_started);
  return id;
}

}  // namespace

QEMU_SNAPSHOTS::QEMU_SNAPSHOTS(MONITOR monitor, std::string device, STOP_TOKEN stop)
    : monitor_(std::move(monitor)), device_(std::move(device)), stop_(std::move(stop)) {}

std::string QEMU_SNAPSHOTS::failure(int code) const {
  return error_.empty() ? describe_code(code) : error_;
}

int QEMU_SNAPSHOTS::command(const std::string& line, QMP_REPLY& reply) {
  int rc = monitor_.execute(line, reply, kCommandTimeout);
  if (rc != 0) return rc;
  if (reply.kind == QMP_KIND::ERROR) {
    error_ = reply.error_text;
    return ERR_IO;
  }
  return 0;
}

int QEMU_SNAPSHOTS::list(QEMU_DISK_SNAPSHOTS& disk) {
  error_.clear();
  QMP_REPLY reply;
  int rc = command(qmp_command("query-block"), reply);
  if (rc != 0) return rc;
  if (parse_disk_snapshots(reply.value, device_, disk)) return 0;
  // In ISO mode without a cache disk the VM has no disk of its own.
  error_ = "the VM has no disk that holds snapshots";
  return ERR_NOT_FOUND;
}

int QEMU_SNAPSHOTS::wait_for_job(const std::string& job_id, QEMU_JOB_STATE& state) {
  const double deadline = monitor_.clock() + kJobTimeout;
  double pause = kFirstJobPoll;
  for (;;) {
    // While QEMU's main loop saves or loads the VM state, the answer comes
    // only after it: the look waits as long as the job may take.
    QMP_REPLY reply;
    int rc = monitor_.execute(qmp_command("query-jobs"), reply, std::max(deadline - monitor_.clock(), 1.0));
    if (rc != 0 && rc != ERR_TIMEOUT) return rc;
    if (rc == 0) {
      state = parse_job_state(reply.value, job_id);
      if (!state.listed) {
        error_ = "QEMU's snapshot job " + job_id + " ended unseen";
        return ERR_IO;
      }
      if (state.concluded()) return 0;
    }
    if (rc == ERR_TIMEOUT || monitor_.clock() >= deadline) {
      // A snapshot job cannot be cut short, but QEMU is told to end it
      // where it can.
      monitor_.execute(qmp_job_command("job-cancel", job_id), reply, kCommandTimeout);
      char text[96];
      snprintf(text, sizeof text, "QEMU's snapshot job did not end within %.0f seconds",
               kJobTimeout);
      error_ = text;
      return ERR_TIMEOUT;
    }
    if (stop_.stop_requested()) return ERR_ABORTED_ON_EXIT;
    monitor_.await_job_change(pause);
    pause = std::min(pause * 2, kLongestJobPoll);
  }
}

int QEMU_SNAPSHOTS::run_job(SNAPSHOT_JOB kind, const std::string& tag, const std::string& node) {
  error_.clear();
  const std::string job_id = new_job_id(kind);
  QMP_REPLY reply;
  int rc = command(qmp_snapshot_job(kind, job_id, tag, node), reply);
  if (rc != 0) return rc;
  QEMU_JOB_STATE state;
  rc = wait_for_job(job_id, state);
  if (rc != 0) return rc;
  // A concluded job stays listed until it is dismissed. Failing that, it
  // only keeps its id, which no later job uses.
  monitor_.execute(qmp_job_command("job-dismiss", job_id), reply, kCommandTimeout);
  if (state.error.empty()) return 0;
  error_ = state.error;
  return ERR_IO;
}

int QEMU_SNAPSHOTS::save(const std::string& name) {
  blockers_.clear();
  QEMU_DISK_SNAPSHOTS disk;
  int rc = list(disk);
  if (rc != 0) return rc;
  // QEMU refuses a name in use. A checkpoint taken again at the same
  // elapsed time replaces the snapshot of that time, but only once it is
  // saved under a free name: until then the old one is the task's checkpoint.
  auto in_use = [&disk](const std::string& tag) {
    return std::any_of(disk.snapshots.begin(), disk.snapshots.end(),
                       [&tag](const QEMU_SNAPSHOT& snapshot) { return snapshot.name == tag; });
  };
  std::string tag = name;
  for (int next = 2; in_use(tag); ++next) tag = name + "_" + std::to_string(next);
  rc = run_job(SNAPSHOT_JOB::SAVE, tag, disk.node);
  // The one replaced is stale now; one left behind goes with the others.
  if (rc == 0 && tag != name) delete_one(name, disk.node, true);
  if (rc == 0) error_.clear();
  if (rc != ERR_IO) return rc;
  // QEMU lists what keeps the VM's state from being saved (a mounted share
  // among them); the job's error only words it.
  const std::string failure = error_;
  QMP_REPLY reply;
  if (command(qmp_command("query-migrate"), reply) == 0)
    blockers_ = parse_migration_blockers(reply.value);
  error_ = failure;
  return blockers_.empty() ? ERR_IO : ERR_IN_PROGRESS;
}

int QEMU_SNAPSHOTS::load_newest() {
  QEMU_DISK_SNAPSHOTS disk;
  int rc = list(disk);
  if (rc == 0 && disk.snapshots.empty()) {
    error_ = "the disk holds none";
    rc = ERR_NOT_FOUND;
  }
  if (rc == ERR_ABORTED_ON_EXIT) return rc;
  if (rc != 0) {
    driver_log("ERROR: No snapshot to restore: %s\n", failure(rc).c_str());
    return rc;
  }
  const std::string& name = disk.snapshots.back().name;
  rc = run_job(SNAPSHOT_JOB::LOAD, name, disk.node);
  if (rc != 0 && rc != ERR_ABORTED_ON_EXIT)
    driver_log("ERROR: Restoring snapshot %s failed: %s\n", name.c_str(), failure(rc).c_str());
  return rc;
}

int QEMU_SNAPSHOTS::delete_one(const std::string& name, const std::string& node, bool log_failure) {
  int rc = run_job(SNAPSHOT_JOB::DELETE, name, node);
  if (rc != 0 && rc != ERR_ABORTED_ON_EXIT && log_failure)
    driver_log("ERROR: Deleting snapshot %s failed: %s\n", name.c_str(), failure(rc).c_str());
  return rc;
}

int QEMU_SNAPSHOTS::delete_newest() {
  QEMU_DISK_SNAPSHOTS disk;
  int rc = list(disk);
  if (rc != 0) return rc;
  if (disk.snapshots.empty()) return ERR_NOT_FOUND;
  return delete_one(disk.snapshots.back().name, disk.node, true);
}

int QEMU_SNAPSHOTS::delete_stale(bool delete_all) {
  QEMU_DISK_SNAPSHOTS disk;
  int rc = list(disk);
  if (rc == ERR_NOT_FOUND) return 0;  // no disk, nothing stale
  if (rc != 0) return rc;
  if (!delete_all && !disk.snapshots.empty()) disk.snapshots.pop_back();  // the newest stays
  for (auto it = disk.snapshots.rbegin(); it != disk.snapshots.rend(); ++it) {
    driver_log("Deleting stale snapshot.\n");
    rc = delete_one(it->name, disk.node, !delete_all);
    if (rc != 0) return rc;
  }
  return 0;
}
