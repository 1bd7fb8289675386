/*
 * Holds what the controllers share: construction and destruction, defined here where FloppyIO is
 * complete for its unique_ptr, and the log line for a VM's end.
 */
#include "hypervisor/hypervisor_control.h"

#include <cstdio>

#include "floppy/floppy_io.h"
#include "lib/child_process.h"
#include "lib/driver_log.h"

HYPERVISOR_CONTROL::HYPERVISOR_CONTROL() = default;
HYPERVISOR_CONTROL::~HYPERVISOR_CONTROL() = default;

void HYPERVISOR_CONTROL::log_vm_end(const VM_END& end) {
  char line[128];
  // An exit code takes precedence over a signal.
  if (end.exit_code != 0) {
    snprintf(line, sizeof line, "\n    VM Exit Code: %d (0x%x)\n\n", end.exit_code,
             static_cast<unsigned>(end.exit_code));
  } else if (end.signal != 0) {
    snprintf(line, sizeof line, "\n    VM process ended by %s (signal %d)\n\n",
             signal_name(end.signal).c_str(), end.signal);
  } else {
    return;
  }
  log_text(line);
}
