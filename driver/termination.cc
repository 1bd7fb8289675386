#include "driver/termination.h"

#include <signal.h>

#include <atomic>

namespace {

// Written by the handler on whichever thread the signal lands, read by the
// main thread: an atomic that needs no lock is safe in both places.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may not take a lock");

void record_termination(int sig) {
  int none = 0;
  received_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void install_termination_handlers() {
  struct sigaction action = {};
  action.sa_handler = record_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int termination_signal() { return received_signal.load(); }

void reset_termination_signal() { received_signal.store(0); }
