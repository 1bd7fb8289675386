// VM_WATCH: what tells VirtualBox's controller, between its passes, that the
// VM may have changed without vmtender's doing, so that VirtualBox is asked
// for the VM's state only then (and after each of vmtender's own commands,
// and every SAFETY_QUERY_SECONDS all the same). Each showvminfo costs a
// process and a call into VirtualBox's service; asked once a second by every
// task, it was nearly all of a task's host CPU.
//
// It watches two things. The VM's process, held by a process descriptor once
// the process is confirmed as the VM's: it turns readable as the process
// ends. And the VM's log folder (inotify), since VirtualBox replaces VBox.log
// at each start of the VM: the new lines of the log are read for VirtualBox's
// "Changing the VM state from 'X' to 'Y'" and for a Guru Meditation. Where
// the kernel gives neither, the controller asks at every pass as before.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "lib/unique_fd.h"

// Seconds between two state queries while nothing shows a change.
constexpr double SAFETY_QUERY_SECONDS = 10;

// A state change or a Guru Meditation among these log lines, in the words
// VirtualBox writes them (older versions end the state line with a period).
bool log_lines_show_state_change(const std::string& lines);

class VM_WATCH {
 public:
  // Watches folder, where the log named log_name is written (or will be).
  // False, watching nothing, when the kernel gives no inotify.
  bool watch_log(const std::string& folder, const std::string& log_name);
  // Holds pid once is_the_one, asked after the descriptor is taken, confirms
  // it as the VM's. False, holding nothing, with errno ESRCH when there is
  // no such process or it is not confirmed, else why no process descriptor
  // could be had (ENOSYS: the kernel has none; EPERM: a filter refuses them).
  bool hold_process(pid_t pid, const std::function<bool()>& is_the_one);
  void release_process();

  bool watching_log() const { return inotify_.get() >= 0; }
  bool holding_process() const { return process_.get() >= 0; }
  pid_t held_pid() const { return pid_; }
  // The process descriptor (readable once the process has ended), -1 when none.
  int process_fd() const { return process_.get(); }

  // The held process has ended (a non-blocking look).
  bool process_ended() const;
  // Waits up to seconds for the held process to end; true once it has.
  bool wait_for_process_end(double seconds) const;

  // Takes the folder's events, reads what was added to the log since the
  // last call (from the start of a log that replaced it), and says whether
  // it may hold a change of the VM's state. log_touched tells whether the
  // log changed at all (the first look after watch_log reads the log as it
  // stands). Without a watch on the folder: true, log_touched too.
  bool log_shows_change(bool& log_touched);

 private:
  // Reads the log's new bytes after offset_; true when they show a change
  // or could not all be read.
  bool read_new_lines();

  UNIQUE_FD inotify_;
  std::string log_path_;
  UNIQUE_FD log_;  // the log as last opened, read from offset_
  off_t offset_ = 0;
  std::string partial_line_;  // the unfinished last line of the last read
  bool fresh_ = false;        // no look since the watch began: the log is read as it stands
  UNIQUE_FD process_;
  pid_t pid_ = 0;
};
