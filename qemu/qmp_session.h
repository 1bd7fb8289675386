// One long-lived connection to a VM's QMP monitor, held by QEMU VM control
// for as long as the VM runs: the greeting and capability handshake within
// a time limit, commands each sent with an id of its own and answered by the
// reply that carries it, and the events QEMU writes at any time kept in a
// queue for whoever waits on them (the run state, snapshot jobs). QEMU's
// monitor takes one client at a time and accepts only while its main loop
// runs, so a connection made once and kept means no wait on its backlog
// after the start. A line longer than the limit is an error, so a
// misbehaving peer cannot make the controller hold unbounded text. Each wait
// takes the stop token of the call it serves (lib/stop_token.h), which can
// end it early. Every deadline is on the
// monotonic clock, so a step of the host's clock neither stretches nor cuts
// a wait.
//
// A session that ends (QEMU exits, the socket closes) is no error of the VM:
// whether the VM runs is told by its process (qemu/vm_process.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "lib/stop_token.h"
#include "lib/unique_fd.h"
#include "qemu/qmp_message.h"

// QMP commands answered in this process so far (for the benchmarks).
long qmp_round_trips();

// An event as QEMU sent it.
struct QMP_EVENT {
  std::string name;  // "STOP", "SHUTDOWN", "JOB_STATUS_CHANGE", ...
  std::string data;  // its "data" as JSON text; "{}" when it has none
};

class QMP_SESSION {
 public:
  static const size_t kMaxLine = 4 << 20;
  // Events kept unread at most; beyond, the oldest are dropped.
  static const size_t kMaxQueuedEvents = 256;
  // How often the stop token is asked while a wait goes on (the first time
  // that long into it, so a quick answer never asks); a stop ends the wait
  // with ERR_ABORTED_ON_EXIT.
  static constexpr double kStopCheckInterval = 0.25;

  // Connects and negotiates within timeout seconds; a path of any length
  // (one past a socket address's size is reached through its folder). An
  // open session is closed first. 0, ERR_CONNECT (no VM listening),
  // ERR_TIMEOUT, ERR_ABORTED_ON_EXIT, or ERR_READ (the peer is not a QMP
  // server); the session is closed after an error.
  int open(const std::string& socket_path, double timeout, const STOP_TOKEN& stop);
  bool is_open() const { return fd_.get() >= 0; }
  // Ends the connection; the events already read stay queued.
  void close() { fd_.reset(); }

  // Sends one command line (qmp_message.h) with an id of its own and reads
  // until the reply that carries it, within timeout seconds: events read
  // meanwhile are queued, and a reply to an earlier command that was given
  // up is passed over. A reply without an id (QEMU gives none to a command
  // it could not read) answers the command waiting. 0 with reply of kind
  // RETURN or ERROR. ERR_TIMEOUT or ERR_ABORTED_ON_EXIT leave the session
  // open (a late reply is known by its id); ERR_CONNECT (not open),
  // ERR_WRITE or ERR_READ (the peer went, or broke the protocol) leave it
  // closed.
  int execute(const std::string& command, QMP_REPLY& reply, double timeout,
              const STOP_TOKEN& stop);

  // Reads what the peer has sent without waiting, queueing its events.
  // True while the session is open; false once it has ended (closed then).
  bool read_available();

  // The first queued event of that name, else the first to come within
  // timeout seconds; other events stay queued, in order. 0 with event;
  // ERR_TIMEOUT, ERR_ABORTED_ON_EXIT, or ERR_READ once the session has
  // ended (closed then).
  int wait_event(const std::string& name, QMP_EVENT& event, double timeout,
                 const STOP_TOKEN& stop);

  // Every queued event, oldest first; the queue is left empty.
  std::deque<QMP_EVENT> take_events();

  // Waits until the peer closes the socket: 0 when it did within timeout
  // (or the session was not open), else ERR_TIMEOUT, ERR_READ or
  // ERR_ABORTED_ON_EXIT. The session is closed afterwards either way.
  int wait_closed(double timeout, const STOP_TOKEN& stop);

 private:
  // read_line's result when the peer has ended the connection.
  static constexpr int kPeerEnded = 1;
  // The next line within the deadline (monotonic): 0, kPeerEnded, or
  // ERR_TIMEOUT, ERR_READ (an error, an overlong line) or ERR_ABORTED_ON_EXIT.
  // A deadline already passed reads only what is there.
  int read_line(std::string& line, double deadline, const STOP_TOKEN& stop);
  // The next message within the deadline, as read_line says; a session that
  // ended, or broke, is closed and gives ERR_READ.
  int next_message(QMP_REPLY& message, double deadline, const STOP_TOKEN& stop);
  // Queues the line when it is an event; true when it was.
  bool queue_if_event(const QMP_REPLY& line);
  // Starts the stop token's schedule for a new wait.
  void begin_wait();
  // True when the token is due to be asked and says stop.
  bool stop_asked(const STOP_TOKEN& stop);
  static constexpr int kSendRetryMs = 20;  // while the socket is full

  UNIQUE_FD fd_;
  std::string buffer_;
  std::deque<QMP_EVENT> events_;
  int64_t next_id_ = 1;
  double next_stop_check_ = 0;
};
