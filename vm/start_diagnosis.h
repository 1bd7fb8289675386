// What VirtualBox's words and codes say about a VM that failed to start or
// stopped: plain substring searches over the VM log (and the start command's
// output), and the verdict on a failed start built from them. Pure, so the
// whole table is testable; VM_CONTROL gives the verdict to the driver.
#pragma once

#include <string>

#include "hypervisor/start_failure_verdict.h"

bool log_shows_no_memory(const std::string& vm_log);
bool log_shows_accel_unsupported(const std::string& vm_log);
bool log_shows_accel_in_use(const std::string& vm_log);
bool log_shows_accel_disabled(const std::string& vm_log);

// VirtualBox's "object is locked by another session" result, 0x80BB0007.
bool is_session_lock_error(int code);

// Classifies run_vm's result code under VirtualBox, using the text the failed
// start left (the VM log and the start command's output) for the markers
// VirtualBox writes; the first matching rule wins.
START_FAILURE_VERDICT virtualbox_start_failure_verdict(int code, const std::string& start_log);

// The note shown when the processor supports hardware virtualisation but the
// firmware has it switched off; it ends with the reference page's address.
std::string firmware_note();
