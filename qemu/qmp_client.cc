#include "qemu/qmp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/process_utils.h"

int QMP_CLIENT::connect(const std::string& socket_path, double timeout) {
  close();
  buffer_.clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket deep in the slot is reached through a descriptor of its folder,
  // whose path in /proc is short whatever the slot's is.
  std::string path = socket_path;
  UNIQUE_FD folder;
  if (path.size() >= sizeof address.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ERR_CONNECT;
    folder.reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return ERR_CONNECT;
    path = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
    if (path.size() >= sizeof address.sun_path) return ERR_CONNECT;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: QEMU accepts only while its main loop runs, and once its
  // backlog is full (QEMU stopped, busy in a snapshot, another client
  // waiting) a blocking connect would sleep in the kernel without limit.
  fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd_.get() < 0) return ERR_SOCKET;
  begin_wait();
  const double deadline = wall_time() + timeout;
  while (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    int failure = 0;
    if (errno != EAGAIN) {
      failure = ERR_CONNECT;
    } else if (wall_time() >= deadline) {
      failure = ERR_TIMEOUT;
    } else if (stop_.stop_requested()) {
      failure = ERR_ABORTED_ON_EXIT;
    }
    if (failure != 0) {
      close();
      return failure;
    }
    poll(nullptr, 0, kConnectRetryMs);
  }
  fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
  int rc;
  std::string line;
  rc = read_line(line, deadline);
  if (rc == kPeerEnded || (rc == 0 && parse_qmp_line(line).kind != QMP_KIND::GREETING))
    rc = ERR_READ;
  if (rc != 0) {
    close();
    return rc;
  }
  QMP_REPLY reply;
  rc = execute(qmp_command("qmp_capabilities"), reply, deadline - wall_time());
  if (rc != 0) return rc;
  if (reply.kind != QMP_KIND::RETURN) {
    close();
    return ERR_READ;
  }
  return 0;
}

int QMP_CLIENT::execute(const std::string& command, QMP_REPLY& reply, double timeout) {
  reply = QMP_REPLY();
  if (!connected()) return ERR_CONNECT;
  // A send to a peer that has gone must not raise SIGPIPE.
  size_t sent = 0;
  while (sent < command.size()) {
    ssize_t n = send(fd_.get(), command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();
      return ERR_WRITE;
    }
    sent += static_cast<size_t>(n);
  }
  begin_wait();
  double deadline = wall_time() + timeout;
  for (;;) {
    std::string line;
    int rc = read_line(line, deadline);
    if (rc != 0) {
      // Closed because an answer that came late would be taken for the answer to the next command.
      close();
      return rc == kPeerEnded ? ERR_READ : rc;
    }
    reply = parse_qmp_line(line);
    // Events and lines of other kinds go round again under the same deadline, so a stream of
    // events cannot prolong the wait.
    if (reply.kind == QMP_KIND::RETURN || reply.kind == QMP_KIND::ERROR) return 0;
  }
}

int QMP_CLIENT::wait_closed(double timeout) {
  if (!connected()) return 0;
  begin_wait();
  double deadline = wall_time() + timeout;
  for (;;) {
    std::string line;
    int rc = read_line(line, deadline);
    // Lines that still arrive, such as shutdown events, are dropped; what counts is the end of the
    // connection.
    if (rc == 0) continue;
    close();
    return rc == kPeerEnded ? 0 : rc;
  }
}

void QMP_CLIENT::begin_wait() { next_stop_check_ = wall_time() + kStopCheckInterval; }

int QMP_CLIENT::read_line(std::string& line, double deadline) {
  const bool can_stop = stop_.can_stop();
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return 0;
    }
    if (buffer_.size() > kMaxLine) return ERR_READ;
    double now = wall_time();
    double left = deadline - now;
    if (left <= 0) return ERR_TIMEOUT;
    if (can_stop && now >= next_stop_check_) {
      if (stop_.stop_requested()) return ERR_ABORTED_ON_EXIT;
      next_stop_check_ = now + kStopCheckInterval;
    }
    double wait = can_stop ? std::min(left, next_stop_check_ - now) : left;
    pollfd watch{fd_.get(), POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(wait * 1000) + 1);
    if (ready < 0 && errno != EINTR) return ERR_READ;
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // QEMU reads its monitor a byte at a time and can exit on a quit with the
    // rest of the line unread, which resets the connection instead of ending it.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return kPeerEnded;
    if (n < 0) return ERR_READ;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}
