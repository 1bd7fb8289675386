// The QEMU machine protocol (QMP) as data: the command lines QEMU VM control
// sends and the reading of the lines QEMU answers with, apart from the socket
// that carries them (qemu/qmp_session.h). Every function is pure; replies are
// read with a JSON library and never trusted to have the expected shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- commands (one JSON object and a line feed each) ----
std::string qmp_command(const std::string& name);
std::string qmp_set_link(const std::string& device, bool up);
// The command line with the id its reply is to carry; a line that is not a
// JSON object stands as it is.
std::string qmp_with_id(const std::string& command, int64_t id);

// ---- replies ----
enum class QMP_KIND { INVALID, GREETING, RETURN, ERROR, EVENT };

struct QMP_REPLY {
  QMP_KIND kind = QMP_KIND::INVALID;
  int64_t id = -1;          // RETURN, ERROR: the command's id; -1 when none is a number
  std::string value;        // RETURN: the "return" value as JSON text; EVENT: its "data"
  std::string error_class;  // ERROR: "class"
  std::string error_text;   // ERROR: "desc"; EVENT: the event's name
};
// One line of QEMU's output on the socket.
QMP_REPLY parse_qmp_line(const std::string& line);

// The run state of query-status ("running", "paused", "save-vm", ...); false
// when the value is not an object with a "status" text.
bool parse_run_state(const std::string& value, std::string& state);

// True for the events after which the run state may differ (a stop, a
// resume, a guest's power-off or panic, a disk error, a job's step); the
// others (a clock change, a network filter) leave it as it was.
bool qmp_event_changes_run_state(const std::string& event);

// The five state flags VM control keeps, from a run state.
struct QEMU_STATE_FLAGS {
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
};
QEMU_STATE_FLAGS qemu_state_flags(const std::string& state);

// ---- snapshots and snapshot jobs (qemu/qemu_snapshots.h uses them) ----
// One internal snapshot of a disk image.
struct QEMU_SNAPSHOT {
  std::string id;
  std::string name;
};

// The block node of a disk, which holds its snapshots and the VM state saved
// with them, and those snapshots, oldest first.
struct QEMU_DISK_SNAPSHOTS {
  std::string node;
  std::vector<QEMU_SNAPSHOT> snapshots;
};

// The disk of the block device named device in a query-block answer. QEMU
// reports the node's name whether the command line gave one or QEMU made
// one up. The snapshots are in the order they were taken: by their ids,
// which only grow, never by their dates, which follow the host's clock.
// False when the device is missing or has no image.
bool parse_disk_snapshots(const std::string& value, const std::string& device,
                          QEMU_DISK_SNAPSHOTS& disk);

enum class SNAPSHOT_JOB { SAVE, LOAD, DELETE };
// "save", "load" or "delete".
const char* snapshot_job_name(SNAPSHOT_JOB kind);

// snapshot-save, snapshot-load or snapshot-delete of the snapshot tag on the
// one node given, which also holds the VM state (save and load).
std::string qmp_snapshot_job(SNAPSHOT_JOB kind, const std::string& job_id, const std::string& tag,
                             const std::string& node);
// job-dismiss or job-cancel of a job.
std::string qmp_job_command(const std::string& command, const std::string& job_id);

// A job as query-jobs lists it.
struct QEMU_JOB_STATE {
  bool listed = false;  // false: QEMU has no job of that id
  std::string status;   // "created", "running", ..., "concluded"
  std::string error;    // a concluded job's reason for failing; empty when it succeeded
  bool concluded() const { return status == "concluded"; }
};
QEMU_JOB_STATE parse_job_state(const std::string& value, const std::string& job_id);

// The reasons query-migrate gives why the VM's state cannot be saved now
// ("blocked-reasons", QEMU 6.0 and later): a snapshot is refused for the
// same reasons. Empty when nothing blocks it, or the answer has none.
std::vector<std::string> parse_migration_blockers(const std::string& value);
