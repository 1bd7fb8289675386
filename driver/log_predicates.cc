/*
 * Looks for the guest's marker as a case-sensitive substring; an empty log gives false.
 */
#include "driver/log_predicates.h"

bool log_shows_guest_out_of_memory(const std::string& vm_log) {
  return vm_log.find("EXIT_OUT_OF_MEMORY") != std::string::npos;
}
