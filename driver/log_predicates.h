// What the guest says in the VM log, whichever hypervisor runs it: a plain
// substring search over the log text that VM control last read.
#pragma once

#include <string>

// The guest reports that it ran out of memory (EXIT_OUT_OF_MEMORY).
bool log_shows_guest_out_of_memory(const std::string& vm_log);
