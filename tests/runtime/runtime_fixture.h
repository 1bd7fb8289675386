// A fixture for runtime tests: fresh runtime state, a segment in memory that
// plays the client's side, and a temporary slot directory as the working
// directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/channel.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"
#include "tests/support/temp_dir.h"

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state();
    segment_clear(seg);
  }
  void TearDown() override { reset_runtime_state(); }

  // Runs as if start-up had attached the segment with these options.
  void attach(const RUNTIME_OPTIONS& options) {
    runtime_state.options.set(options);
    runtime_state.segment = &seg;
    runtime_state.heartbeat_deadline = 1 << 30;  // tests that watch it set it
  }

  void ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick_result = timer_tick();
  }

  // What the task sent on a channel, or "" when nothing waits there.
  static std::string take(SHM_CHANNEL& channel) {
    char buf[CHANNEL_MSG_SIZE];
    return channel_receive(channel, buf) ? std::string(buf) : std::string();
  }

  SHM_SEGMENT seg;
  TempDir slot;
  ScopedWorkingDir in_slot{slot.path()};
  bool timer_tick_result = true;
};

// The driver's options: watch the heartbeat, read control messages.
inline RUNTIME_OPTIONS driver_options() {
  RUNTIME_OPTIONS o;
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.handle_control_msgs = 1;
  return o;
}
