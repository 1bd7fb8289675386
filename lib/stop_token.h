// STOP_TOKEN: whether a call that waits (for a tool, a hypervisor's answer,
// a retry's pause) should give up waiting because the task is ending. Every
// controller call that can wait takes one, and hands it down to the waits
// that ask it a few times a second; a cancelled token ends the wait at once
// and the call fails with ERR_ABORTED_ON_EXIT.
//
// The driver's start and control loop pass a token that the client's
// requests (quit, abort, a lost client, a termination signal) cancel, so a
// request is carried out however long the hypervisor takes. The exit's own
// steps pass tokens that no request cancels: STOP_TOKEN::never(), and for
// the clean-up one that only its time bound cancels.
#pragma once

#include <functional>
#include <utility>

class STOP_TOKEN {
 public:
  // A token that is never cancelled: waits run to their limits.
  static STOP_TOKEN never() { return STOP_TOKEN(); }
  // Cancelled whenever cancelled() says true; it is asked while waits go on,
  // from the thread that waits.
  explicit STOP_TOKEN(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}

  // A stop is asked for now.
  bool stop_requested() const { return cancelled_ && cancelled_(); }
  // The token can ever be cancelled (false for never()): a wait that cannot
  // be cut need not wake to ask.
  bool can_stop() const { return static_cast<bool>(cancelled_); }

 private:
  STOP_TOKEN() = default;
  std::function<bool()> cancelled_;
};
