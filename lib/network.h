// TCP helpers for VM creation: a free port on the host's loopback address for
// port forwarding and the remote desktop when the job names none.
#pragma once

// A TCP socket of the family, with close-on-exec set. 0, or ERR_SOCKET after
// printing the system error with perror("socket").
int open_tcp_socket(int& fd, int family);

// A port on 127.0.0.1 that nobody used at the moment of the call (another
// process may take it before the caller does). 0, ERR_SOCKET or ERR_BIND.
int get_free_port(int& port);
