/*
 * Turns the byte stream of a QMP socket into lines, pairs each command with its reply and keeps
 * the events read on the way. read_line is the base: it cuts lines out of buffer_ and refills it
 * with poll and recv. next_message parses a line and closes a broken session; execute and
 * wait_event loop on it until their own message comes. They, read_available and wait_closed hand
 * events to queue_if_event, so one that comes during another wait is not lost to wait_event. A
 * wait calls begin_wait before it reads, as stop_asked goes by that schedule.
 */
#include "qemu/qmp_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/unix_socket.h"
#include "lib/process_utils.h"

namespace {

// Shared by all sessions of the process, hence atomic; error replies and the handshake count too.
std::atomic<long> g_round_trips{0};

}  // namespace

long qmp_round_trips() { return g_round_trips; }

int QMP_SESSION::open(const std::string& socket_path, double timeout, const STOP_TOKEN& stop) {
  close();
  // Bytes left from the former connection would be taken for the start of the new greeting. Queued
  // events and the id count carry over.
  buffer_.clear();
  // Bounded: QEMU accepts only while its main loop runs (not while it is
  // stopped or busy in a snapshot), one client at a time.
  const double deadline = monotonic_time() + timeout;
  if (int rc = connect_unix_socket(socket_path, timeout, stop, fd_)) return rc;
  begin_wait();
  std::string line;
  int rc = read_line(line, deadline, stop);
  // kPeerEnded is private to the class, so it becomes an error code before it can reach the
  // caller.
  if (rc == kPeerEnded || (rc == 0 && parse_qmp_line(line).kind != QMP_KIND::GREETING))
    rc = ERR_READ;
  QMP_REPLY reply;
  // QEMU refuses other commands until qmp_capabilities is answered. It gets only the time that
  // connecting and the greeting have left.
  if (rc == 0)
    rc = execute(qmp_command("qmp_capabilities"), reply, deadline - monotonic_time(), stop);
  if (rc == 0 && reply.kind != QMP_KIND::RETURN) rc = ERR_READ;
  if (rc != 0) close();
  return rc;
}

int QMP_SESSION::execute(const std::string& command, QMP_REPLY& reply, double timeout,
                         const STOP_TOKEN& stop) {
  reply = QMP_REPLY();
  if (!is_open()) return ERR_CONNECT;
  // An id is used up even when the command fails, so a late reply cannot match a later command.
  const int64_t id = next_id_++;
  const std::string line = qmp_with_id(command, id);
  // A send to a peer that has gone must not raise SIGPIPE. The socket is
  // non-blocking, and a monitor that reads nothing fills it: that wait is
  // bounded like the answer's.
  begin_wait();
  const double deadline = monotonic_time() + timeout;
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (monotonic_time() >= deadline) return ERR_TIMEOUT;
      if (stop_asked(stop)) return ERR_ABORTED_ON_EXIT;
      // The result is not needed: the next send tells whether there is room, and the short wait
      // brings the deadline and the stop token round again.
      pollfd watch{fd_.get(), POLLOUT, 0};
      poll(&watch, 1, kSendRetryMs);
      continue;
    }
    if (n <= 0) {
      close();
      return ERR_WRITE;
    }
    sent += static_cast<size_t>(n);
  }
  for (;;) {
    QMP_REPLY answer;
    if (int rc = next_message(answer, deadline, stop)) return rc;
    if (queue_if_event(answer)) continue;
    const bool answers = answer.kind == QMP_KIND::RETURN || answer.kind == QMP_KIND::ERROR;
    // If command 7 timed out and 8 is now waiting, a late reply with id 7 is skipped and the loop
    // reads on to 8. An id of -1 is what parse_qmp_line leaves when the reply has none.
    if (answers && (answer.id == id || answer.id == -1)) {
      ++g_round_trips;
      reply = answer;
      return 0;
    }
  }
}

bool QMP_SESSION::read_available() {
  while (is_open()) {
    std::string text;
    // Deadline 0 has long passed on the monotonic clock, so poll does not wait and an empty socket
    // gives ERR_TIMEOUT.
    int rc = read_line(text, 0, STOP_TOKEN::never());
    if (rc == ERR_TIMEOUT) return true;  // nothing more there
    if (rc != 0) {
      close();
      return false;
    }
    queue_if_event(parse_qmp_line(text));  // a late reply is passed over
  }
  return false;
}

int QMP_SESSION::wait_event(const std::string& name, QMP_EVENT& event, double timeout,
                            const STOP_TOKEN& stop) {
  auto queued = [&] {
    auto it = std::find_if(events_.begin(), events_.end(),
                           [&](const QMP_EVENT& e) { return e.name == name; });
    if (it == events_.end()) return false;
    event = *it;
    events_.erase(it);
    return true;
  };
  // Asked before is_open, so an event read before the session ended can still be had.
  if (queued()) return 0;
  if (!is_open()) return ERR_READ;
  begin_wait();
  const double deadline = monotonic_time() + timeout;
  for (;;) {
    QMP_REPLY message;
    if (int rc = next_message(message, deadline, stop)) return rc;
    if (queue_if_event(message) && queued()) return 0;
  }
}

int QMP_SESSION::next_message(QMP_REPLY& message, double deadline, const STOP_TOKEN& stop) {
  std::string text;
  int rc = read_line(text, deadline, stop);
  // A timeout or a stop keeps the session open, with any half-read line still in buffer_ for the
  // next call.
  if (rc == kPeerEnded || rc == ERR_READ) {
    close();
    return ERR_READ;
  }
  if (rc == 0) message = parse_qmp_line(text);
  return rc;
}

std::deque<QMP_EVENT> QMP_SESSION::take_events() {
  std::deque<QMP_EVENT> taken;
  taken.swap(events_);
  return taken;
}

int QMP_SESSION::wait_closed(double timeout, const STOP_TOKEN& stop) {
  if (!is_open()) return 0;
  begin_wait();
  const double deadline = monotonic_time() + timeout;
  for (;;) {
    std::string text;
    int rc = read_line(text, deadline, stop);
    if (rc == 0) {
      queue_if_event(parse_qmp_line(text));  // SHUTDOWN comes before the end
      continue;
    }
    // Reached on a timeout or a stop as well, which next_message would leave open.
    close();
    return rc == kPeerEnded ? 0 : rc;
  }
}

bool QMP_SESSION::queue_if_event(const QMP_REPLY& line) {
  if (line.kind != QMP_KIND::EVENT) return false;
  // With 256 events queued, the next one pushes out the oldest.
  if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
  events_.push_back(QMP_EVENT{line.error_text, line.value});
  return true;
}

void QMP_SESSION::begin_wait() { next_stop_check_ = monotonic_time() + kStopCheckInterval; }

bool QMP_SESSION::stop_asked(const STOP_TOKEN& stop) {
  if (!stop.can_stop()) return false;
  const double now = monotonic_time();
  // The token is asked at most once per interval, however often the loops come by.
  if (now < next_stop_check_) return false;
  next_stop_check_ = now + kStopCheckInterval;
  return stop.stop_requested();
}

int QMP_SESSION::read_line(std::string& line, double deadline, const STOP_TOKEN& stop) {
  const bool can_stop = stop.can_stop();
  for (;;) {
    // A line already buffered is returned even when the deadline has passed.
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return 0;
    }
    // Tested only while no line feed is buffered, so a finished line may exceed the limit by up to
    // one chunk.
    if (buffer_.size() > kMaxLine) return ERR_READ;
    const double now = monotonic_time();
    const double left = std::max(0.0, deadline - now);
    if (left > 0 && stop_asked(stop)) return ERR_ABORTED_ON_EXIT;
    const double wait = can_stop ? std::min(left, std::max(0.0, next_stop_check_ - now)) : left;
    pollfd watch{fd_.get(), POLLIN, 0};
    // The added millisecond makes up for the cut to whole ones: 0.4 ms left would otherwise become
    // 0 and spin. With 2 s left and the stop check 0.25 s away, poll gets 251.
    const int ready = poll(&watch, 1, left > 0 ? static_cast<int>(wait * 1000) + 1 : 0);
    if (ready < 0 && errno != EINTR) return ERR_READ;
    // Before the deadline, an empty poll only means that the stop token is due.
    if (ready == 0 && monotonic_time() >= deadline) return ERR_TIMEOUT;
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // QEMU reads its monitor a byte at a time and can exit on a quit with the
    // rest of the line unread, which resets the connection instead of ending it.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return kPeerEnded;
    if (n < 0) return ERR_READ;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}
