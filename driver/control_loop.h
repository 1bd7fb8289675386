// The once-a-second control loop that runs from the moment the VM is online
// to the end of the task: it polls the VM, obeys the client, reports progress,
// takes checkpoints, sends trickle-ups, applies throttles and watches the
// network. A pass that ends the task says so with its outcome; the loop
// returns it for carry_out (task_exit.h).
#pragma once

#include "driver/driver.h"
#include "driver/outcome.h"

struct APP_INIT_DATA;
struct GLOBAL_PREFS;
class HYPERVISOR_CONTROL;

// Runs paced passes until one ends the task, and returns that outcome.
OUTCOME run_control_loop(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid);

// One pass of the loop, without its pacing.
OUTCOME control_loop_pass(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid);

// The checkpoint once the runtime said one is due (its critical section is
// open): the snapshot, then the saved times, then the older snapshots pruned.
// A checkpoint whose times cannot be saved is dropped (its snapshot deleted,
// the client not told) and tried again a minimum checkpoint interval later;
// so is one whose snapshot the VM refused for now (ERR_IN_PROGRESS), with a
// warning. Any other failed snapshot postpones the task.
OUTCOME take_checkpoint(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm);

// The caps that the preferences ask for: CPU percent (1 to 100) and network
// kilobytes per second (at least 1 for any limit; 0: no limit).
struct THROTTLE_SETTINGS {
  int cpu_percent = 100;
  int network_kbps = 0;
};
THROTTLE_SETTINGS throttle_settings(const GLOBAL_PREFS& prefs);

// Sets the VM's CPU and network caps from the user's preferences. Without a
// network limit a cap is removed unless none is known to be set: the cap is
// stored with the VM and outlives the run that set it.
void apply_throttles(const APP_INIT_DATA& aid, HYPERVISOR_CONTROL& vm, DRIVER_STATE& state);

// Pacing of one pass that took `duration` seconds: how long to sleep to fill
// the second, and how much elapsed job time the pass counts for.
struct PASS_PACING {
  double sleep = 0;
  double credit = 0;
};
PASS_PACING pass_pacing(double duration);
// The job time a pass counts for when a request or the VM cut its second
// short after `duration` seconds: that time, within one second.
double cut_pass_credit(double duration);
