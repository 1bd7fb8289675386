// The runtime's status record and its copy.
#include "runtime/runtime_status.h"

// Defines the single status record and the field-by-field copy behind its assignment and copy
// constructor.
RUNTIME_STATUS runtime_status;

RUNTIME_STATUS& RUNTIME_STATUS::operator=(const RUNTIME_STATUS& other) {
  if (this == &other) return *this;
  // Fields are copied independently, so a copy made while the timer thread writes can mix old and
  // new values. A new field must be added below.
  constexpr auto relaxed = std::memory_order_relaxed;
  client_lost.store(other.client_lost.load(relaxed), relaxed);
  client_suspended.store(other.client_suspended.load(relaxed), relaxed);
  quit_requested.store(other.quit_requested.load(relaxed), relaxed);
  reread_init_data.store(other.reread_init_data.load(relaxed), relaxed);
  abort_requested.store(other.abort_requested.load(relaxed), relaxed);
  wss.store(other.wss.load(relaxed), relaxed);
  max_wss.store(other.max_wss.load(relaxed), relaxed);
  suspend_network.store(other.suspend_network.load(relaxed), relaxed);
  return *this;
}
