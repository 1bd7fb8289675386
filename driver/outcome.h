// What a step of the driver decided, as a value: go on, or one of the task's
// ends. The start-up checks, the start-failure diagnosis, the online wait,
// each pass of the control loop and the stop diagnosis return one; carry_out
// (task_exit.h) is the one place that acts on an end.
//
// The ends are a closed set of kinds. One table (outcome.cc) gives each kind
// its way out (finish, temporary exit, or a status returned from main), the
// steps carried out on the way and the words of the log's closing line; the
// finish record names the kind, so a run that completes an earlier run's end
// takes the same steps.
#pragma once

#include <string>
#include <vector>

// Every temporary exit of the driver asks the client to retry after a day.
constexpr int kTemporaryExitDelay = 86400;

// The effects of an end, carried out in the order the kind's row lists them.
enum class EXIT_STEP {
  LOG,               // the outcome's log text
  RESTORE_PRIORITY,  // the VM process back to normal priority
  REPORT_VM_PID,     // tell the client the VM process's id, when one is known
  PAUSE,             // wait 5 s (before a postponed start failure)
  POWER_OFF,         // power the VM off; it stays registered for the next run
  CLEAN_UP,          // power off and remove the VM and its media from the hypervisor
  SAVE_TIMES,        // write vbox_checkpoint.txt
  DUMP_LOGS,         // report the hypervisor logs in full
  REPORT_EXIT_CODE,  // report the hypervisor logs only for a non-zero VM exit code
  OUTPUT_MARKER,     // write the "output" file, when the job uses the plix data format
};

enum class END_KIND {
  // Finishes: the task is over.
  JOB_DONE,               // the job's time is over
  GUEST_DONE,             // the guest's completion trigger
  VM_EXITED,              // the VM ended by itself, the job having no time set or past it
  PREMATURE_STOP,         // the VM ended before the job's time, or crashed
  GUEST_OUT_OF_MEMORY,    // the guest said it ran out of memory
  ABORT,                  // the client aborted the task
  START_FAILURE_LOST,     // the VM could not start, for a cause that ends the task
  START_FAILURE_UNKNOWN,  // the VM could not start, for a cause not recognised
  REGISTERED_ONLY,        // --register_only: the VM is registered, not started, and stays
  JOB_REFUSED,            // the job (or the client's data) cannot make a task; no VM touched
  // Temporary exits: the VM is kept for the task's next run.
  QUIT,                     // the client asked the task to quit
  CLIENT_LOST,              // contact with the client was lost
  SIGNALLED,                // a termination signal arrived
  HOST_OUT_OF_MEMORY,       // the hypervisor could not get the memory to go on
  ONLINE_TIMEOUT,           // the VM did not come online in time
  UNMANAGEABLE,             // pause, resume or snapshot failed for good
  START_FAILURE_POSTPONED,  // the VM could not start, for a cause that may pass
  HOST_UNSUITABLE,          // the host checks failed
  SLOT_IN_USE,              // another process holds the slot's lock; nothing touched
  CLEAN_UP_PENDING,         // a finish whose VM could not be removed: the next run completes it
  // Returned from main: the job's time was used up at the start.
  TIME_USED_UP,
};

// How the log text is written (lib/driver_log.h): one prefixed message, the
// prefix on every line, or a note under a prefix line of its own.
enum class LOG_FORM { LINE, LINES, NOTE };

struct OUTCOME {
  enum KIND { GO_ON, FINISH, POSTPONE, RETURN };

  KIND kind = GO_ON;  // the way out of the end's kind
  END_KIND end = END_KIND::JOB_DONE;
  std::vector<EXIT_STEP> steps;     // the end's steps, from the table
  int status = 0;                   // FINISH and RETURN
  int delay = kTemporaryExitDelay;  // POSTPONE
  std::string reason;               // POSTPONE; empty: the file names no reason
  bool notice = false;              // POSTPONE: the reason is a notice for the user
  LOG_FORM log_form = LOG_FORM::LINE;
  std::string log;     // written by the LOG step; ends with a line break
  std::string detail;  // said after the kind's words in the closing line; may be empty

  bool ends() const { return kind != GO_ON; }
  bool has(EXIT_STEP step) const;
  // Sets the log text, written where the kind's steps place the LOG step.
  OUTCOME& logging(std::string text, LOG_FORM form = LOG_FORM::LINE);
};

OUTCOME go_on();
// An end of the kind: a finish, or main's return, with status; a temporary
// exit with reason (the status is then ignored).
OUTCOME end_of(END_KIND end, int status = 0);
OUTCOME finish(END_KIND end, int status);
OUTCOME postpone(END_KIND end, std::string reason);

// The kind's row of the table.
OUTCOME::KIND way_out_of(END_KIND end);
const std::vector<EXIT_STEP>& steps_of(END_KIND end);
// What happened, in words, for the closing line ("task aborted by the client").
const char* words_of(END_KIND end);
// Names of the kinds as the finish record stores them ("premature_stop").
const char* end_kind_name(END_KIND end);
bool end_kind_from_name(const std::string& name, END_KIND& end);
// Names of the steps as the finish record of the landed format stored them.
bool exit_step_from_name(const std::string& name, EXIT_STEP& step);
