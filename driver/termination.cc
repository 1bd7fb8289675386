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

std::vector<int> termination_signals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                              SIGSTKFLT, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ};
  // The real-time signals the C library leaves to programs.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

void install_termination_handlers() {
  struct sigaction action = {};
  action.sa_handler = record_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int sig : termination_signals()) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    const bool is_default = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (is_default) sigaction(sig, &action, nullptr);
  }
}

int termination_signal() { return received_signal.load(); }

void reset_termination_signal() { received_signal.store(0); }

void restore_child_signal() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}
