// One connection to a VM's QMP socket: the greeting and capability handshake,
// commands with a time limit on every answer, and the wait for QEMU to close
// the socket as it exits. The VM writes events onto the same socket at any
// time; they are read and passed over. A line longer than the limit is an
// error, so a misbehaving peer cannot make the controller hold unbounded text.
#pragma once

#include <string>

#include "lib/unique_fd.h"
#include "qemu/qmp_message.h"

class QMP_CLIENT {
 public:
  static const size_t kMaxLine = 4 << 20;

  // Connects and negotiates within timeout seconds. 0, ERR_CONNECT (no VM
  // listening), ERR_TIMEOUT, or ERR_READ (the peer is not a QMP server).
  int connect(const std::string& socket_path, double timeout);
  bool connected() const { return fd_.get() >= 0; }
  void close() { fd_.reset(); }

  // Sends one command line and reads lines until its answer, within timeout
  // seconds. 0 with reply of kind RETURN or ERROR; ERR_TIMEOUT, ERR_WRITE or
  // ERR_READ otherwise (the connection is closed then).
  int execute(const std::string& command, QMP_REPLY& reply, double timeout);

  // Waits until the peer closes the socket: true when it did within timeout.
  bool wait_closed(double timeout);

 private:
  // The next line within the deadline; false on timeout, error or end.
  bool read_line(std::string& line, double deadline, bool& ended);

  UNIQUE_FD fd_;
  std::string buffer_;
};
