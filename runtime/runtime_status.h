// RUNTIME_STATUS: the flags the runtime raises for the application. The
// timer thread writes them and the driver's control loop reads runtime_status
// directly, so every field is atomic; a copy takes each field's current value.
#pragma once

#include <atomic>

struct RUNTIME_STATUS {
  std::atomic<int> client_lost{0};       // no heartbeat or the client process is gone
  std::atomic<int> client_suspended{0};  // suspended by the client, not yet resumed
  std::atomic<int> quit_requested{0};
  std::atomic<int> reread_init_data{0};  // init_data.xml changed; the application clears it
  std::atomic<int> abort_requested{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> suspend_network{0};

  RUNTIME_STATUS() = default;
  RUNTIME_STATUS(const RUNTIME_STATUS& other) { *this = other; }
  RUNTIME_STATUS& operator=(const RUNTIME_STATUS& other);
};

// The runtime's single status record.
extern RUNTIME_STATUS runtime_status;
