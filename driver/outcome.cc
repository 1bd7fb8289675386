/*
 * Builds outcomes as plain values and translates their steps to and from stored names. Each
 * factory sets the kind and the fields it is given, leaving the rest at their defaults; logging()
 * can be chained onto the result. Both name lookups walk one table, so a stored name reads back as
 * the same step.
 */
#include "driver/outcome.h"

#include <algorithm>
#include <utility>

namespace {

struct STEP_NAME {
  EXIT_STEP step;
  const char* name;
};

// A new step needs a row here, or its name comes out as "" and cannot be read back.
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

bool OUTCOME::has(EXIT_STEP step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

OUTCOME& OUTCOME::logging(std::string text, LOG_FORM form) {
  log = std::move(text);
  log_form = form;
  // Steps {CLEAN_UP} become {LOG, CLEAN_UP}, while {DUMP_LOGS, LOG} keep their order. A second
  // call replaces the text without adding another LOG.
  if (!has(EXIT_STEP::LOG)) steps.insert(steps.begin(), EXIT_STEP::LOG);
  return *this;
}

OUTCOME go_on() { return OUTCOME(); }

OUTCOME finish(int status, std::vector<EXIT_STEP> steps) {
  OUTCOME outcome;
  outcome.kind = OUTCOME::FINISH;
  outcome.status = status;
  outcome.steps = std::move(steps);
  return outcome;
}

OUTCOME postpone(std::string reason, std::vector<EXIT_STEP> steps) {
  OUTCOME outcome;
  outcome.kind = OUTCOME::POSTPONE;
  outcome.reason = std::move(reason);
  outcome.steps = std::move(steps);
  return outcome;
}

OUTCOME return_status(int status) {
  OUTCOME outcome;
  outcome.kind = OUTCOME::RETURN;
  outcome.status = status;
  return outcome;
}

const char* exit_step_name(EXIT_STEP step) {
  for (const STEP_NAME& entry : kStepNames) {
    if (entry.step == step) return entry.name;
  }
  return "";
}

// On false, step keeps the caller's value.
bool exit_step_from_name(const std::string& name, EXIT_STEP& step) {
  for (const STEP_NAME& entry : kStepNames) {
    if (name == entry.name) {
      step = entry.step;
      return true;
    }
  }
  return false;
}
