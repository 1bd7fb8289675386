// One task run under the client stand-in: slot, segment, the task, the
// once-a-tenth-second loop of heartbeats, script steps and received messages,
// the record, and the clean-up. main.cc calls run_client.
#pragma once

#include <string>

#include "tools/client/client_options.h"

// Exit status of the stand-in: the task's exit status, 128 + N when signal N
// ended it, 124 when it was ended at the limit, 3 when the slot or segment
// could not be set up (the message is printed to standard error).
constexpr int CLIENT_EXIT_TIMEOUT = 124;
constexpr int CLIENT_EXIT_SETUP = 3;

int run_client(const ClientOptions& options, const std::string& fixture);
