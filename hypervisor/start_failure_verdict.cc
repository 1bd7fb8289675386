#include "hypervisor/start_failure_verdict.h"

#include <utility>

#include "lib/error_codes.h"

START_FAILURE_VERDICT postponed_start(std::string message, std::string reason) {
  START_FAILURE_VERDICT verdict;
  verdict.fatal = false;
  verdict.message = std::move(message);
  verdict.reason = std::move(reason);
  return verdict;
}

START_FAILURE_VERDICT lost_start(int status, std::string message) {
  START_FAILURE_VERDICT verdict;
  verdict.status = status;
  verdict.message = std::move(message);
  return verdict;
}

START_FAILURE_VERDICT common_start_failure_verdict(int code, bool& matched) {
  matched = code == ERR_PROCESS_DIDNT_EXIT;
  if (!matched) return START_FAILURE_VERDICT();
  return postponed_start(
      "   NOTE: VM was already running.\n"
      "    ZORVA will be notified that it needs to clean up the environment.\n"
      "    This might be a temporary problem and so this job will be rescheduled for another "
      "time.\n",
      "VM environment needed to be cleaned up.");
}

START_FAILURE_VERDICT unknown_start_failure(int code) {
  START_FAILURE_VERDICT verdict = lost_start(code, "");
  verdict.full_logs = true;
  return verdict;
}
