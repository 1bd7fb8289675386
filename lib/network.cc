/*
 * Creates TCP sockets and finds a free loopback port by binding a temporary socket to port 0 and
 * reading back the number the system picked.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/unique_fd.h"

int open_tcp_socket(int& fd, int family) {
  // Close-on-exec from the start, so no child started meanwhile inherits it.
  fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return ERR_SOCKET;
  }
  return 0;
}

int get_free_port(int& port) {
  int fd;
  int retval = open_tcp_socket(fd, AF_INET);
  if (retval) return retval;
  // Closes the socket on every return below, which also gives the port back so that the caller can
  // bind it.
  UNIQUE_FD socket_fd(fd);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system chooses
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    retval = ERR_BIND;
  } else {
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      retval = ERR_BIND;
    } else {
      // port is written only here, so it keeps its old value on an error.
      port = ntohs(addr.sin_port);
    }
  }
  return retval;
}
