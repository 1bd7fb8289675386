// One connection to a VM's QMP socket: the greeting and capability handshake,
// commands with a time limit on every answer, and the wait for QEMU to close
// the socket as it exits. The VM writes events onto the same socket at any
// time; they are read and passed over. A line longer than the limit is an
// error, so a misbehaving peer cannot make the controller hold unbounded text.
// A stop (lib/stop_token.h) ends any of the waits early.
#pragma once

#include <string>
#include <utility>

#include "lib/stop_token.h"
#include "lib/unique_fd.h"
#include "qemu/qmp_message.h"

class QMP_CLIENT {
 public:
  static const size_t kMaxLine = 4 << 20;
  // How often the stop token is asked while a wait goes on.
  static constexpr double kStopCheckInterval = 0.25;

  // stop is asked every kStopCheckInterval while a wait for the peer goes
  // on (the first time that long into it, so a quick answer never asks); a
  // stop ends the wait with ERR_ABORTED_ON_EXIT and closes the connection.
  explicit QMP_CLIENT(STOP_TOKEN stop) : stop_(std::move(stop)) {}

  // Connects and negotiates within timeout seconds; a path of any length
  // (one past a socket address's size is reached through its folder). 0,
  // ERR_CONNECT (no VM listening), ERR_TIMEOUT, ERR_ABORTED_ON_EXIT, or
  // ERR_READ (the peer is not a QMP server).
  int connect(const std::string& socket_path, double timeout);
  bool connected() const { return fd_.get() >= 0; }
  void close() { fd_.reset(); }

  // Sends one command line and reads lines until its answer, within timeout
  // seconds. 0 with reply of kind RETURN or ERROR; ERR_TIMEOUT, ERR_WRITE,
  // ERR_READ or ERR_ABORTED_ON_EXIT otherwise (the connection is closed then).
  int execute(const std::string& command, QMP_REPLY& reply, double timeout);

  // Waits until the peer closes the socket: 0 when it did within timeout,
  // else ERR_TIMEOUT, ERR_READ or ERR_ABORTED_ON_EXIT (closed on our side).
  int wait_closed(double timeout);

 private:
  // read_line's result when the peer has ended the connection.
  static constexpr int kPeerEnded = 1;
  // The next line within the deadline: 0, kPeerEnded, or ERR_TIMEOUT,
  // ERR_READ (an error, an overlong line) or ERR_ABORTED_ON_EXIT.
  int read_line(std::string& line, double deadline);
  // Starts the stop token's schedule for a new wait.
  void begin_wait();
  static constexpr int kConnectRetryMs = 20;  // while the monitor's backlog is full

  UNIQUE_FD fd_;
  std::string buffer_;
  STOP_TOKEN stop_;
  double next_stop_check_ = 0;
};
