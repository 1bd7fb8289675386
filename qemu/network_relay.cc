/*
 * Carries a guest's frames from a socket to a FIFO on one thread, dropping those that may not
 * pass. run() polls the socket, the FIFO and an eventfd; what it reads goes through FRAME_STREAM,
 * which cuts the bytes into frames, then through the filter and a size check into a backlog that
 * is written to the FIFO. start() opens the descriptors before the thread exists and stop() closes
 * them after joining it, so the thread uses them without a lock. Atomics carry the drop counts and
 * the end of the relay to other threads.
 */
#include "qemu/network_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/unix_socket.h"
#include "qemu/guest_packet_filter.h"

namespace {

const size_t kReadSize = 64 * 1024;

}  // namespace

// Progress is kept in the members, so a call may end inside a length, a frame or a skipped frame,
// and the next call resumes there.
void FRAME_STREAM::feed(const uint8_t* data, size_t size,
                        const std::function<void(const uint8_t*, size_t)>& on_frame) {
  while (size > 0) {
    if (skip_ > 0) {
      size_t n = std::min(skip_, size);
      skip_ -= n;
      data += n;
      size -= n;
      continue;
    }
    if (length_read_ < sizeof length_bytes_) {
      length_bytes_[length_read_++] = *data++;
      --size;
      if (length_read_ < sizeof length_bytes_) continue;
      frame_size_ = static_cast<size_t>(length_bytes_[0]) << 24 |
                    static_cast<size_t>(length_bytes_[1]) << 16 |
                    static_cast<size_t>(length_bytes_[2]) << 8 | length_bytes_[3];
      frame_.clear();
      if (frame_size_ > kMaxFrame) {
        skip_ = frame_size_;
        length_read_ = 0;
        continue;
      }
      // A zero length falls through: no further byte is needed to complete the empty frame.
      if (frame_size_ > 0) continue;
    }
    size_t n = std::min(frame_size_ - frame_.size(), size);
    frame_.insert(frame_.end(), data, data + n);
    data += n;
    size -= n;
    if (frame_.size() == frame_size_) {
      on_frame(frame_.data(), frame_.size());
      length_read_ = 0;
    }
  }
}

int NETWORK_RELAY::start(const std::string& from_guest, const std::string& to_network,
                         double timeout, const STOP_TOKEN& stop_waiting) {
  stop();
  int rc = connect_unix_socket(from_guest, timeout, stop_waiting, from_guest_);
  if (rc == 0) {
    // ENXIO: no QEMU holds the FIFO open for reading.
    to_network_.reset(open(to_network.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (to_network_.get() < 0) rc = ERR_OPEN;
  }
  if (rc == 0) {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) rc = ERR_SOCKET;
  }
  if (rc != 0) {
    from_guest_.reset();
    to_network_.reset();
    return rc;
  }
  ended_ = false;
  held_back_ = 0;
  oversized_ = 0;
  // The thread inherits the mask: signals stay with the threads that
  // handle them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // The blocked mask also matters to run(): a write to a FIFO without a reader then returns EPIPE
  // and leaves SIGPIPE pending, instead of ending the process.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread(&NETWORK_RELAY::run, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

std::string dropped_frames_note(const RELAY_DROPS& drops) {
  std::string note;
  if (drops.held_back != 0) {
    note = "The VM's network dropped " + std::to_string(drops.held_back) +
           " packets that the guest sent to the host's own addresses (10.0.2.2 is the host's "
           "127.0.0.1 there): a guest reaches the outside, not the host.";
  }
  if (drops.oversized != 0) {
    // With a PIPE_BUF of 4096 the limit is 4092 bytes; less the 14-byte Ethernet header, the MTU
    // comes to 4078.
    note += std::string(note.empty() ? "The VM's network" : " It also") + " dropped " +
            std::to_string(drops.oversized) + " frames larger than " +
            std::to_string(NETWORK_RELAY::kMaxPassedFrame) +
            " bytes, which its filter cannot pass on: the guest's MTU must be at most " +
            std::to_string(NETWORK_RELAY::kMaxPassedFrame - 14) + ".";
  }
  return note;
}

RELAY_DROPS NETWORK_RELAY::stop() {
  // A thread that ended by itself is still joinable, so its counts are collected below too.
  if (!thread_.joinable()) return RELAY_DROPS();
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
    // An eventfd's counter cannot be full after one write: nothing to do.
  }
  thread_.join();
  from_guest_.reset();
  to_network_.reset();
  wake_.reset();
  RELAY_DROPS drops;
  drops.held_back = held_back_;
  drops.oversized = oversized_;
  return drops;
}

void NETWORK_RELAY::run() {
  FRAME_STREAM stream;
  std::vector<uint8_t> input(kReadSize);
  std::deque<std::vector<uint8_t>> backlog;  // framed, as QEMU reads them back
  size_t backlog_bytes = 0;
  auto pass_on = [&](const uint8_t* frame, size_t size) {
    // The rule comes first, so a refused frame that is also too large counts as held back.
    if (!guest_frame_allowed(frame, size)) {
      ++held_back_;
      return;
    }
    if (size > kMaxPassedFrame) {
      ++oversized_;
      return;
    }
    // The 4-byte length counts too: 690 frames of 1514 bytes fit in the 1 MiB, and one more is
    // dropped without entering either counter.
    if (backlog_bytes + 4 + size > kMaxBacklog) return;
    std::vector<uint8_t> framed = {static_cast<uint8_t>(size >> 24),
                                   static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    framed.insert(framed.end(), frame, frame + size);
    backlog_bytes += framed.size();
    backlog.push_back(std::move(framed));
  };
  bool relaying = true;
  while (relaying) {
    pollfd entries[3] = {
        {from_guest_.get(), POLLIN, 0},
        {to_network_.get(), static_cast<short>(backlog.empty() ? 0 : POLLOUT), 0},
        {wake_.get(), POLLIN, 0}};
    if (poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[2].revents != 0) break;
    // Any event counts, so a hang-up also leads to the read that returns 0.
    if (entries[0].revents != 0) {
      ssize_t n = read(from_guest_.get(), input.data(), input.size());
      if (n == 0) break;  // QEMU has ended
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) stream.feed(input.data(), static_cast<size_t>(n), pass_on);
    }
    // One write a frame, whole or not at all (at most PIPE_BUF bytes).
    while (!backlog.empty()) {
      const std::vector<uint8_t>& framed = backlog.front();
      ssize_t n = write(to_network_.get(), framed.data(), framed.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        if (error == EPIPE) {
          // QEMU has ended. The signal of the write waits, blocked, on this
          // thread: it is taken here so that it reaches no other.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          const timespec now{0, 0};
          sigtimedwait(&pipe_signal, nullptr, &now);
        }
        // EAGAIN means the FIFO is full: the frame stays at the front of the backlog until POLLOUT
        // reports room. Any other error ends the relay.
        relaying = error == EAGAIN;
        break;
      }
      backlog_bytes -= framed.size();
      backlog.pop_front();
    }
  }
  ended_ = true;
}
