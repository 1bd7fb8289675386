// The verdict on a VM that failed to start: whether the task is lost (a finish
// with a status) or only postponed (a temporary exit, VM kept for the next
// run), and what to tell the volunteer. Each controller gives it for its own
// hypervisor, from that hypervisor's codes and logs; the driver's failure
// policy carries it out and holds no hypervisor's words.
#pragma once

#include <string>

struct START_FAILURE_VERDICT {
  bool fatal = true;
  bool full_logs = false;  // dump the hypervisor logs before finishing
  int status = 0;          // finish status when fatal
  std::string message;     // logged after the prefix and a line break; may be empty
  std::string reason;      // temporary-exit reason when not fatal
};

// The task is postponed: the VM is kept for the next run.
START_FAILURE_VERDICT postponed_start(std::string message, std::string reason);
// The task is lost with status; the VM is cleaned up.
START_FAILURE_VERDICT lost_start(int status, std::string message);

// The verdicts that are no hypervisor's own, in the order the controllers try
// them first: a VM still running from an earlier run that could not be
// powered off (ERR_PROCESS_DIDNT_EXIT) postpones the task. matched is false
// for any other code.
START_FAILURE_VERDICT common_start_failure_verdict(int code, bool& matched);
// A failure the controller does not know: the task is lost with the code,
// after the hypervisor's logs in full.
START_FAILURE_VERDICT unknown_start_failure(int code);
