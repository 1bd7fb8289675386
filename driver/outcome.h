// What a step of the driver decided, as a value: go on, finish the task with
// a status, postpone it with a temporary exit, or (only when the job's time
// was already used up at the start) return a status from main. The start-up
// checks, the start-failure diagnosis, the online wait, each pass of the
// control loop and the stop diagnosis return one; carry_out (task_exit.h) is
// the one place that acts on an end.
#pragma once

#include <string>
#include <vector>

// Every temporary exit of the driver asks the client to retry after a day.
constexpr int kTemporaryExitDelay = 86400;

// The effects of an end, carried out in the order an outcome lists them.
enum class EXIT_STEP {
  LOG,               // the outcome's log text
  RESTORE_PRIORITY,  // the VM process back to normal priority
  REPORT_VM_PID,     // tell the client the VM process's id, when one is known
  PAUSE,             // wait 5 s (before a postponed start failure)
  POWER_OFF,         // power the VM off; it stays registered for the next run
  CLEAN_UP,          // power off and remove the VM and its media from VirtualBox
  SAVE_TIMES,        // write vbox_checkpoint.txt
  DUMP_LOGS,         // report the hypervisor logs in full
  REPORT_EXIT_CODE,  // report the hypervisor logs only for a non-zero VM exit code
  OUTPUT_MARKER,     // write the "output" file of the plix data format
};

// How the log text is written (lib/driver_log.h): one prefixed message, the
// prefix on every line, or a note under a prefix line of its own.
enum class LOG_FORM { LINE, LINES, NOTE };

struct OUTCOME {
  enum KIND { GO_ON, FINISH, POSTPONE, RETURN };

  KIND kind = GO_ON;
  std::vector<EXIT_STEP> steps;
  int status = 0;                   // FINISH and RETURN
  int delay = kTemporaryExitDelay;  // POSTPONE
  std::string reason;               // POSTPONE; empty: the file names no reason
  bool notice = false;              // POSTPONE: the reason is a notice for the user
  LOG_FORM log_form = LOG_FORM::LINE;
  std::string log;  // written by the LOG step; ends with a line break

  bool ends() const { return kind != GO_ON; }
  bool has(EXIT_STEP step) const;
  // Sets the log text; a LOG step is put first unless the steps place one.
  OUTCOME& logging(std::string text, LOG_FORM form = LOG_FORM::LINE);
};

OUTCOME go_on();
OUTCOME finish(int status, std::vector<EXIT_STEP> steps = {});
OUTCOME postpone(std::string reason, std::vector<EXIT_STEP> steps = {});
OUTCOME return_status(int status);

// Names of the steps as a finish record stores them ("clean_up", "dump_logs").
const char* exit_step_name(EXIT_STEP step);
bool exit_step_from_name(const std::string& name, EXIT_STEP& step);
