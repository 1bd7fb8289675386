// The console pump of QEMU VM control: carries what the guest prints from
// QEMU's copy of the console (a file in the VM folder, which QEMU writes as
// the guest prints) into vm_console.log in the slot (qemu/console_log.h),
// each line behind the time since the VM process started, and echoes the
// "Guest Log:" lines into the task's log within the echo's share
// (hypervisor/guest_log_echo.h). How far it has read is kept in the VM
// folder, so a controller that finds the VM after a crash of vmtender reads
// on from there instead of from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hypervisor/guest_log_echo.h"
#include "qemu/console_log.h"

class CONSOLE_PUMP {
 public:
  // In the VM folder: QEMU's copy of the console, and how far it was read.
  static const char kConsoleFile[];
  static const char kOffsetFile[];
  // A pump reads at most this many reads of this size, but to the end at
  // the VM's end.
  static constexpr size_t kReadSize = 1 << 20;
  static constexpr int kReadsPerPump = 4;

  // The console log is kept below log_limit, and so is the backlog read of
  // a console no one read.
  explicit CONSOLE_PUMP(size_t log_limit) : log_limit_(log_limit) {}

  // A VM started afresh: its console is read from its start into
  // console_log. vm_started_at: the wall time the VM process started, which
  // the lines' times count from.
  void start(const std::string& vm_folder, const std::string& console_log, double vm_started_at);
  // A VM found running: its console is read on where the controller before
  // this one stopped.
  void resume(const std::string& vm_folder, const std::string& console_log, double vm_started_at);
  // Reads on into the log and the echo; to_the_end once the VM has ended,
  // with its last unfinished line.
  void pump(bool to_the_end);
  // Once a minute of the echo is over, its note of what was left out.
  void close_echo_window(double now) { echo_.close_window(now); }

 private:
  void follow(const std::string& vm_folder, const std::string& console_log, uint64_t offset,
              double vm_started_at);

  std::string console_log_;
  size_t log_limit_;
  std::string offset_file_;
  double vm_started_at_ = 0;
  CONSOLE_FILE file_;
  CONSOLE_LINES lines_;
  GUEST_LOG_ECHO echo_;
};
