/*
 * Turns a kind of end into the value that tells the driver how to leave. One constant table holds
 * a row per kind, and end_of copies the row's way out and steps into a fresh OUTCOME, to which
 * finish and postpone add a status or a reason. Nothing is carried out here; the steps are only
 * listed. The lookups by name go the other way, from the text of a finish record back to a kind or
 * a step.
 */
#include "driver/outcome.h"

#include <algorithm>
#include <utility>

namespace {

using STEPS = std::vector<EXIT_STEP>;
using S = EXIT_STEP;

// One row for every kind of end, in the order of END_KIND. A finish's log
// dump comes before the VM's removal, which takes the VM's own logs with it.
struct END_ROW {
  // Repeats the row's own position: end_kind_from_name hands this field out, while row_of goes by
  // position alone, so the two must agree.
  END_KIND end;
  // Compared exactly when a record is read back, so a renamed kind would no longer be found in
  // records already written.
  const char* name;  // as the finish record stores it
  // No row holds GO_ON, so ends() is true for whatever end_of builds.
  OUTCOME::KIND way_out;
  STEPS steps;
  const char* words;
};

// The order inside each steps list matters, as it is the order of execution: SAVE_TIMES stands
// before LOG in the start-failure finishes, and DUMP_LOGS before CLEAN_UP wherever both occur. The
// vectors are filled at run time before main, so static initialisers in other files must not use
// this table.
const END_ROW kEnds[] = {
    {END_KIND::JOB_DONE,
     "job_done",
     OUTCOME::FINISH,
     {S::LOG, S::CLEAN_UP, S::OUTPUT_MARKER},
     "task done: the job's time is over"},
    {END_KIND::GUEST_DONE,
     "guest_done",
     OUTCOME::FINISH,
     {S::LOG, S::DUMP_LOGS, S::CLEAN_UP},
     "task done: the guest reported its work complete"},
    {END_KIND::VM_EXITED,
     "vm_exited",
     OUTCOME::FINISH,
     {S::LOG, S::REPORT_EXIT_CODE, S::CLEAN_UP},
     "task done: the VM ended by itself"},
    {END_KIND::PREMATURE_STOP,
     "premature_stop",
     OUTCOME::FINISH,
     {S::LOG, S::DUMP_LOGS, S::CLEAN_UP},
     "task failed: the VM ended before the job was done"},
    {END_KIND::GUEST_OUT_OF_MEMORY,
     "guest_out_of_memory",
     OUTCOME::FINISH,
     {S::LOG, S::RESTORE_PRIORITY, S::DUMP_LOGS, S::CLEAN_UP},
     "task failed: the guest ran out of memory"},
    {END_KIND::ABORT,
     "abort",
     OUTCOME::FINISH,
     {S::LOG, S::RESTORE_PRIORITY, S::DUMP_LOGS, S::CLEAN_UP},
     "task aborted by the client"},
    {END_KIND::START_FAILURE_LOST,
     "start_failure_lost",
     OUTCOME::FINISH,
     {S::SAVE_TIMES, S::LOG, S::CLEAN_UP},
     "task failed: the VM could not be started"},
    {END_KIND::START_FAILURE_UNKNOWN,
     "start_failure_unknown",
     OUTCOME::FINISH,
     {S::SAVE_TIMES, S::LOG, S::DUMP_LOGS, S::CLEAN_UP},
     "task failed: the VM could not be started, for a cause not recognised"},
    {END_KIND::REGISTERED_ONLY,
     "registered_only",
     OUTCOME::FINISH,
     {S::SAVE_TIMES, S::LOG},
     "task ended: the VM is registered and, as --register_only asks, not started"},
    {END_KIND::JOB_REFUSED,
     "job_refused",
     OUTCOME::FINISH,
     {S::LOG},
     "task failed: the job cannot run as it is described"},
    {END_KIND::QUIT,
     "quit",
     OUTCOME::POSTPONE,
     {S::LOG, S::RESTORE_PRIORITY, S::POWER_OFF},
     "task postponed: the client asked it to quit"},
    {END_KIND::CLIENT_LOST,
     "client_lost",
     OUTCOME::POSTPONE,
     {S::LOG, S::RESTORE_PRIORITY, S::POWER_OFF},
     "task postponed: contact with the client was lost"},
    {END_KIND::SIGNALLED,
     "signalled",
     OUTCOME::POSTPONE,
     {S::LOG, S::RESTORE_PRIORITY, S::POWER_OFF},
     "task postponed: a termination signal arrived"},
    {END_KIND::HOST_OUT_OF_MEMORY,
     "host_out_of_memory",
     OUTCOME::POSTPONE,
     {S::LOG, S::RESTORE_PRIORITY, S::POWER_OFF},
     "task postponed: the hypervisor could not get the memory to go on"},
    {END_KIND::ONLINE_TIMEOUT,
     "online_timeout",
     OUTCOME::POSTPONE,
     {S::LOG, S::RESTORE_PRIORITY, S::POWER_OFF},
     "task postponed: the VM did not come online in time"},
    {END_KIND::UNMANAGEABLE,
     "unmanageable",
     OUTCOME::POSTPONE,
     {S::LOG, S::POWER_OFF},
     "task postponed: the VM could not be managed"},
    // The VM is neither cleaned up nor powered off: the next run meets it.
    {END_KIND::START_FAILURE_POSTPONED,
     "start_failure_postponed",
     OUTCOME::POSTPONE,
     {S::REPORT_VM_PID, S::PAUSE, S::LOG},
     "task postponed: the VM could not be started for now"},
    {END_KIND::HOST_UNSUITABLE,
     "host_unsuitable",
     OUTCOME::POSTPONE,
     {S::LOG},
     "task postponed: this host cannot run it for now"},
    // Another vmtender runs in the slot: its VM is not this run's to touch.
    {END_KIND::SLOT_IN_USE,
     "slot_in_use",
     OUTCOME::POSTPONE,
     {S::LOG},
     "task postponed: another process holds the task's slot"},
    // Carried out in place of a finish whose clean-up failed; its finish
    // record stays for the next run.
    {END_KIND::CLEAN_UP_PENDING,
     "clean_up_pending",
     OUTCOME::POSTPONE,
     {S::LOG},
     "task postponed: its VM could not be removed, and the task's next run completes its end"},
    {END_KIND::TIME_USED_UP,
     "time_used_up",
     OUTCOME::RETURN,
     {S::LOG},
     "task not run: earlier runs used up its job time"},
};

// A row for every kind; the table's test checks that each sits at its kind's place.
constexpr END_KIND kLastKind = END_KIND::TIME_USED_UP;
// Kinds count from 0, so TIME_USED_UP is 20 and 21 rows are needed. This checks the number of
// rows, not their order. A kind added after TIME_USED_UP must also become kLastKind, or the check
// still passes without its row.
static_assert(sizeof(kEnds) / sizeof(kEnds[0]) == static_cast<size_t>(kLastKind) + 1,
              "every kind of end has its row");

// Indexes without a bounds check: QUIT has value 10 and gets the eleventh row. Pass only declared
// kinds, never a number cast from outside input.
const END_ROW& row_of(END_KIND end) { return kEnds[static_cast<size_t>(end)]; }

// Pairs are found by search, so their order is free, but no check at compile time notices a step
// left out.
struct STEP_NAME {
  EXIT_STEP step;
  const char* name;
};

// The step names of the landed finish record, which listed its steps.
const STEP_NAME kStepNames[] = {
    {EXIT_STEP::LOG, "log"},
    {EXIT_STEP::RESTORE_PRIORITY, "restore_priority"},
    {EXIT_STEP::REPORT_VM_PID, "report_vm_pid"},
    {EXIT_STEP::PAUSE, "pause"},
    {EXIT_STEP::POWER_OFF, "power_off"},
    {EXIT_STEP::CLEAN_UP, "clean_up"},
    {EXIT_STEP::SAVE_TIMES, "save_times"},
    {EXIT_STEP::DUMP_LOGS, "dump_logs"},
    {EXIT_STEP::REPORT_EXIT_CODE, "report_exit_code"},
    {EXIT_STEP::OUTPUT_MARKER, "output_marker"},
};

}  // namespace

// Searches this outcome's own copy of the steps; for go_on() the list is empty and the answer is
// false.
bool OUTCOME::has(EXIT_STEP step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// Returns the same object so that the call can be chained onto finish or postpone. On a temporary,
// copy the result within the same expression, since the reference dies with it.
OUTCOME& OUTCOME::logging(std::string text, LOG_FORM form) {
  log = std::move(text);
  log_form = form;
  return *this;
}

// The end field still reads JOB_DONE here, so test ends() before looking at it.
OUTCOME go_on() { return OUTCOME(); }

// The steps are copied, so a caller may alter its outcome without touching the table.
OUTCOME end_of(END_KIND end, int status) {
  const END_ROW& row = row_of(end);
  OUTCOME outcome;
  outcome.kind = row.way_out;
  outcome.end = end;
  outcome.steps = row.steps;
  outcome.status = status;
  return outcome;
}

// The way out comes from the row, not from this function's name: finish(END_KIND::QUIT, 1) would
// still be a POSTPONE.
OUTCOME finish(END_KIND end, int status) { return end_of(end, status); }

// Leaves delay at one day and notice at false; a caller wanting otherwise sets them on the result.
OUTCOME postpone(END_KIND end, std::string reason) {
  OUTCOME outcome = end_of(end);
  outcome.reason = std::move(reason);
  return outcome;
}

OUTCOME::KIND way_out_of(END_KIND end) { return row_of(end).way_out; }
const std::vector<EXIT_STEP>& steps_of(END_KIND end) { return row_of(end).steps; }
const char* words_of(END_KIND end) { return row_of(end).words; }
const char* end_kind_name(END_KIND end) { return row_of(end).name; }

// On false, end keeps its earlier value, so the result must be checked before end is used.
bool end_kind_from_name(const std::string& name, END_KIND& end) {
  for (const END_ROW& row : kEnds) {
    if (name == row.name) {
      end = row.end;
      return true;
    }
  }
  return false;
}

bool exit_step_from_name(const std::string& name, EXIT_STEP& step) {
  for (const STEP_NAME& entry : kStepNames) {
    if (name == entry.name) {
      step = entry.step;
      return true;
    }
  }
  return false;
}
