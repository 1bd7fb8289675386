// Connecting to a local (Unix stream) socket, such as a QEMU VM's monitor or
// its network filter, within a time limit and however deep its path is.
#pragma once

#include <string>

#include "lib/stop_token.h"
#include "lib/unique_fd.h"

// Connects a non-blocking socket to the one at `path`. A listener accepts
// only while its owner's main loop runs and has a backlog of one, so a
// blocking connect could sleep in the kernel without limit: this one tries
// again every 20 ms until `timeout` seconds have passed or `stop` asks to end
// (asked four times a second). A path longer than a socket address allows is
// reached through a descriptor of its folder. Returns 0 with the socket in
// `fd`, else ERR_CONNECT (no such socket, nobody listening, a path that
// cannot be made short), ERR_SOCKET, ERR_TIMEOUT or ERR_ABORTED_ON_EXIT.
int connect_unix_socket(const std::string& path, double timeout, const STOP_TOKEN& stop,
                        UNIQUE_FD& fd);
