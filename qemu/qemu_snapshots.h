// QEMU_SNAPSHOTS: the internal snapshots of a QEMU VM's disk, as QEMU VM
// control (qemu/qemu_control.h) takes, loads and deletes them: each as a QMP
// job (snapshot-save, snapshot-load, snapshot-delete, QEMU 6.0 and later) on
// the disk's block node, which also holds the VM state. A job's command
// returns at once; its end and its error are read from query-jobs, and the
// job is then dismissed. Every wait is bounded, and ends as soon as the task
// ends (the stop token).
//
// Snapshots are ordered by their ids (qemu/qmp_message.h), never by
// their dates: "the newest" is the one taken last, whatever the host's clock
// did meanwhile.
//
// The monitor is reached through a command call and a wait for a job's
// change, so that it can be a connection held for the operation or a
// session held for the VM's life.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/stop_token.h"
#include "qemu/qmp_message.h"

class QEMU_SNAPSHOTS {
 public:
  // What the snapshots need of the VM's monitor.
  struct MONITOR {
    // Sends one command and reads its answer within timeout seconds: 0 with
    // a reply of kind RETURN or ERROR, else the monitor's error.
    std::function<int(const std::string& command, QMP_REPLY& reply, double timeout)> execute;
    // Waits at most timeout seconds for a job's status to change (QEMU's
    // JOB_STATUS_CHANGE event), returning sooner when it does; a monitor
    // that reports no events sleeps.
    std::function<void(double timeout)> await_job_change;
    // The clock of a job's deadline.
    std::function<double()> clock;
  };
  // A job's end is awaited at most this long (the VM state of a large memory).
  static constexpr double kJobTimeout = 600;
  // The longest pause between two looks at a running job: the safety net
  // for a change whose event is missed.
  static constexpr double kLongestJobPoll = 1;

  // device: the block device whose image holds the snapshots. stop is asked
  // between the looks at a job, and ends the wait.
  QEMU_SNAPSHOTS(MONITOR monitor, std::string device, STOP_TOKEN stop);

  // The disk's node and its snapshots, oldest first. 0; ERR_NOT_FOUND when
  // the VM has no disk that holds snapshots; ERR_IO for an answer that is
  // not understood; or the monitor's error.
  int list(QEMU_DISK_SNAPSHOTS& disk);

  // Saves the VM's state and its disk as a snapshot called name; one of that
  // name already there is replaced, deleted once the new one is saved under
  // a free name (name_2, name_3, ...). 0; ERR_IN_PROGRESS when QEMU refuses it
  // for a present state of the VM that blocks saving it (blockers() says
  // which); ERR_IO when it failed (error() says why); ERR_TIMEOUT when the
  // job did not end in time; ERR_ABORTED_ON_EXIT; or the monitor's error.
  int save(const std::string& name);
  // Loads the newest snapshot into the VM, which must be paused. As save;
  // ERR_NOT_FOUND when there is none. Logs what failed.
  int load_newest();
  // Deletes the newest snapshot; ERR_NOT_FOUND when there is none. Logs what failed.
  int delete_newest();
  // Deletes every snapshot but the newest, or every one, newest first. Logs
  // what failed, except with delete_all (the VM is being removed).
  int delete_stale(bool delete_all);

  // Why the last call that failed with code did, in QEMU's words where it
  // gave them, else the code's own.
  std::string failure(int code) const;
  // What blocked the last save that was refused, in QEMU's words.
  const std::vector<std::string>& blockers() const { return blockers_; }

 private:
  // Runs one job on the disk's node to its end and dismisses it. 0, ERR_IO
  // (error_ says why), ERR_TIMEOUT, ERR_ABORTED_ON_EXIT, or the monitor's error.
  int run_job(SNAPSHOT_JOB kind, const std::string& tag, const std::string& node);
  // Waits for the job's end; 0 once it concluded, with its state.
  int wait_for_job(const std::string& job_id, QEMU_JOB_STATE& state);
  // One command whose answer must be a return; ERR_IO (error_ says why) when it is an error.
  int command(const std::string& line, QMP_REPLY& reply);
  int delete_one(const std::string& name, const std::string& node, bool log_failure);

  MONITOR monitor_;
  std::string device_;
  STOP_TOKEN stop_;
  std::string error_;
  std::vector<std::string> blockers_;
};
