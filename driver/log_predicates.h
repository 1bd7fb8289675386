// What VirtualBox's VM log says about a failed start or a stopped VM: plain
// substring searches over the log text that VM control last read. The failure
// policy decides with them whether a task is lost or only postponed.
#pragma once

#include <string>

bool log_shows_guest_out_of_memory(const std::string& vm_log);
bool log_shows_no_memory(const std::string& vm_log);
bool log_shows_accel_unsupported(const std::string& vm_log);
bool log_shows_accel_in_use(const std::string& vm_log);
bool log_shows_accel_disabled(const std::string& vm_log);

// VirtualBox's "object is locked by another session" result, 0x80BB0007.
bool is_session_lock_error(int code);
