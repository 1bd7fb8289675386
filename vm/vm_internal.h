// Helpers shared by the files of VM control and by nothing else.
#pragma once

#include <string>

// Writes the whole text to standard error in one call.
void write_stderr(const std::string& text);
// Makes state the last reported VM state (see last_reported_vm_state).
void set_last_reported_vm_state(const std::string& state);
