// The relay that keeps a QEMU guest's network away from the host's own
// services. QEMU hands every frame the guest sends to user-mode networking
// over a socket instead (a filter-redirector on the network, set up by
// qemu/qemu_command_line.cc), and reads back from a FIFO what is to go on;
// the relay reads the socket, passes on what the rule of
// qemu/guest_packet_filter.h allows, and drops the rest. QEMU VM control
// starts it with the VM (and with a VM it finds running) and stops it with
// the VM.
//
// Without the relay the guest's frames go nowhere: QEMU drops what it cannot
// hand over, so a relay that is gone leaves the guest without a network,
// never with the host's loopback. QEMU then writes a line into qemu.log for
// each frame it drops ("filter redirector send failed"), held to that log's
// size limit; no set-up of the socket avoids it (a client socket fails its
// writes alike, a FIFO would freeze the VM once full, and a filter switched
// off lets the frames through unchecked).
//
// The way back is a FIFO that QEMU holds open for reading and writing,
// because QEMU's filter stops reading a socket for good once its peer has
// closed it: through the FIFO a relay of a later vmtender, which finds the
// VM running, gets frames back to it. Each frame goes into the FIFO in one
// write of at most PIPE_BUF bytes, so a relay that ends never leaves half a
// frame there.
//
// QEMU's main loop waits while the socket of the guest's frames is full, so
// the relay never stops reading it: frames that QEMU does not take back as
// fast are held up to a bound, then dropped as a congested link drops them.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/stop_token.h"
#include "lib/unique_fd.h"

// The frames on QEMU's socket: each is a 4-byte big-endian length, then the
// frame. Pure; fed in pieces of any size.
class FRAME_STREAM {
 public:
  // The largest frame QEMU takes back (its network buffer); larger ones
  // are skipped, since QEMU would stop reading the socket at one.
  static constexpr size_t kMaxFrame = 4096 + 65536;

  // Calls on_frame for every frame that the bytes complete.
  void feed(const uint8_t* data, size_t size,
            const std::function<void(const uint8_t* frame, size_t size)>& on_frame);

 private:
  uint8_t length_bytes_[4] = {};
  size_t length_read_ = 0;
  size_t frame_size_ = 0;
  size_t skip_ = 0;  // bytes left of a frame too large to keep
  std::vector<uint8_t> frame_;
};

// What a relay dropped of the guest's frames while it ran.
struct RELAY_DROPS {
  uint64_t held_back = 0;  // by the rule: to the host's own addresses and the like
  uint64_t oversized = 0;  // too large to pass on (kMaxPassedFrame)
  bool any() const { return held_back != 0 || oversized != 0; }
};

// The log's note of the drops ("" when there were none).
std::string dropped_frames_note(const RELAY_DROPS& drops);

class NETWORK_RELAY {
 public:
  // Frames that wait for QEMU to take them back, at most.
  static constexpr size_t kMaxBacklog = 1 << 20;

  NETWORK_RELAY() = default;
  ~NETWORK_RELAY() { stop(); }
  NETWORK_RELAY(const NETWORK_RELAY&) = delete;
  NETWORK_RELAY& operator=(const NETWORK_RELAY&) = delete;

  // The largest frame that goes into the FIFO whole (with its length);
  // larger ones are dropped. A guest with the usual MTU of 1500 sends none.
  static constexpr size_t kMaxPassedFrame = PIPE_BUF - 4;

  // Connects to QEMU's socket of the guest's frames (from_guest, within
  // timeout seconds while its backlog is full, or until stop_waiting says to
  // end)
  // and opens the FIFO that QEMU reads back from (to_network), and relays
  // on a thread of its own until stop(), or until QEMU closes the socket or
  // the FIFO has no reader. Replaces a relay in force. 0, or ERR_CONNECT,
  // ERR_TIMEOUT, ERR_ABORTED_ON_EXIT, ERR_SOCKET or ERR_OPEN (no QEMU holds
  // the FIFO).
  int start(const std::string& from_guest, const std::string& to_network, double timeout,
            const STOP_TOKEN& stop_waiting);
  // Ends the relay: the frames it dropped while it ran, none when none was
  // started.
  RELAY_DROPS stop();
  // Started and relaying still (QEMU has not closed its sockets).
  bool running() const { return thread_.joinable() && !ended_; }
  // Frames the rule held back since the start.
  uint64_t held_back() const { return held_back_; }

 private:
  void run();

  UNIQUE_FD from_guest_, to_network_, wake_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> held_back_{0};
  std::atomic<uint64_t> oversized_{0};
};
