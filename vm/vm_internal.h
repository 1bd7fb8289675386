// Helpers shared by the files of VM control and by nothing else.
#pragma once

#include <string>

// Makes state the last reported VM state (see last_reported_vm_state).
void set_last_reported_vm_state(const std::string& state);
