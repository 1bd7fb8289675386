/*
 * Holds what the controllers share: construction, destruction and the exit-code line.
 */
#include "hypervisor/hypervisor_control.h"

#include <cstdio>

#include "floppy/floppy_io.h"
#include "lib/driver_log.h"

// Defined here because destroying the unique_ptr member needs FloppyIO complete.
HYPERVISOR_CONTROL::HYPERVISOR_CONTROL() = default;
HYPERVISOR_CONTROL::~HYPERVISOR_CONTROL() = default;

void HYPERVISOR_CONTROL::log_exit_code(int status) {
  if (status == 0) return;
  char line[64];
  snprintf(line, sizeof line, "\n    VM Exit Code: %d (0x%x)\n\n", status,
           static_cast<unsigned>(status));
  log_text(line);
}
