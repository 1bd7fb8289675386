// The once-a-second control loop that runs from the moment the VM is online
// to the end of the task: it polls the VM, obeys the client, reports progress,
// takes checkpoints, sends trickle-ups, applies throttles and watches the
// network. It never returns; every way out finishes or postpones the task.
#pragma once

#include "driver/driver.h"

struct APP_INIT_DATA;
struct GLOBAL_PREFS;
class VM_CONTROL;

[[noreturn]] void run_control_loop(DRIVER_STATE& state, VM_CONTROL& vm, APP_INIT_DATA& aid);

// One pass of the loop, without its pacing.
void control_loop_pass(DRIVER_STATE& state, VM_CONTROL& vm, APP_INIT_DATA& aid);

// The caps that the preferences ask for: CPU percent (1 to 100) and network
// kilobytes per second (0: leave the current network cap as it is).
struct THROTTLE_SETTINGS {
  int cpu_percent = 100;
  int network_kbps = 0;
};
THROTTLE_SETTINGS throttle_settings(const GLOBAL_PREFS& prefs);

// Sets the VM's CPU and network caps from the user's preferences.
void apply_throttles(const APP_INIT_DATA& aid, VM_CONTROL& vm);

// Pacing of one pass that took `duration` seconds: how long to sleep to fill
// the second, and how much elapsed job time the pass counts for.
struct PASS_PACING {
  double sleep = 0;
  double credit = 0;
};
PASS_PACING pass_pacing(double duration);
