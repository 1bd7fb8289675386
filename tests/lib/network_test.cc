/*
 * Tests the socket helpers against the real kernel: a port reported as free is bound on loopback,
 * a new socket's close-on-exec flag is read back, and descriptor exhaustion is provoked in a
 * forked child. The child reports through its exit status and a pipe standing in for standard
 * error.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/error_codes.h"

namespace {

TEST(Network, FreePortCanBeBoundRightAfterwards) {
  int port = -1;
  ASSERT_EQ(0, get_free_port(port));
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  // SO_REUSEADDR is not set here, so the bind below fails if the port is still held by another
  // socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr))
      << "port " << port << ": " << strerror(errno);
  close(fd);
}

TEST(Network, SocketIsCloseOnExec) {
  int fd = -1;
  ASSERT_EQ(0, open_tcp_socket(fd, AF_INET));
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST(Network, NoDescriptorLeftGivesSocketError) {
  // In a child, whose descriptors are used up and whose standard error goes
  // to a pipe.
  int err_pipe[2];
  ASSERT_EQ(0, pipe(err_pipe));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(err_pipe[0]);
    dup2(err_pipe[1], 2);
    // A low limit lets the loop below use up the descriptors after a few opens.
    struct rlimit limit = {32, 32};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    int fd = 0, port = 0;
    bool ok = open_tcp_socket(fd, AF_INET) == ERR_SOCKET && get_free_port(port) == ERR_SOCKET;
    _exit(ok ? 0 : 1);
  }
  // While the parent keeps its own write end open, the read loop never sees end of file.
  close(err_pipe[1]);
  std::string printed;
  char buf[256];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) printed.append(buf, n);
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child makes two failing calls and each prints this line once, hence the doubled text.
  std::string line = std::string("socket: ") + strerror(EMFILE) + "\n";
  EXPECT_EQ(line + line, printed);
}

}  // namespace
