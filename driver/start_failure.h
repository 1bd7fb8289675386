// The verdict on a VM that failed to start: whether the task is lost (a finish
// with a status) or only postponed (a temporary exit, VM kept for the next
// run), and what to tell the volunteer. Pure, so the whole table is testable.
#pragma once

#include <string>

struct START_FAILURE_VERDICT {
  bool fatal = true;
  bool clean_up = true;    // remove the VM before finishing
  bool full_logs = false;  // dump the hypervisor logs before finishing
  int status = 0;          // finish status when fatal
  std::string message;     // logged after the prefix and a line break; may be empty
  std::string reason;      // temporary-exit reason when not fatal
};

// Classifies run_vm's result code, using the VM log text for the markers
// VirtualBox leaves; the first matching rule wins. With register_only, the
// code run_vm gives once the VM is registered ends the task with that code
// and leaves the VM registered, since registering it was all that was asked.
START_FAILURE_VERDICT classify_start_failure(int code, const std::string& vm_log,
                                             bool register_only = false);

// The note shown when the processor supports hardware virtualisation but the
// firmware has it switched off; it ends with the reference page's address.
std::string firmware_note();
