#include "driver/control_loop.h"

#include <cstdio>

#include "driver/checkpoint.h"
#include "driver/failure_policy.h"
#include "driver/log_predicates.h"
#include "driver/shared_files.h"
#include "lib/driver_log.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "vm/vm_control.h"

namespace {

constexpr double kPassSeconds = 1;
constexpr double kLongestCountedPass = 60;
constexpr int kSlowDutyEvery = 10;  // passes between CPU readings and trigger checks
constexpr double kStatusReportInterval = 6000;
constexpr double kNetPollPasses = 600;

void log_status_report(const DRIVER_STATE& state, const VM_CONTROL& vm, const APP_INIT_DATA& aid) {
  if (vm.job_duration != 0) driver_log("Status Report: Job Duration: '%f'\n", vm.job_duration);
  if (state.elapsed_time != 0) {
    driver_log("Status Report: Elapsed Time: '%f'\n", state.elapsed_time);
  }
  driver_log("Status Report: CPU Time: '%f'\n", state.current_cpu_time);
  if (aid.global_preferences.daily_xfer_limit_mb != 0) {
    driver_log("Status Report: Network Bytes Sent (Total): '%f'\n", state.bytes_sent);
    driver_log("Status Report: Network Bytes Received (Total): '%f'\n", state.bytes_received);
  }
}

// The checkpoint step. The runtime is asked only once the job's own minimum
// interval has passed: each true answer opens a critical section that only a
// completed checkpoint closes, and the runtime watches for a lost client only
// outside critical sections.
void maybe_checkpoint(DRIVER_STATE& state, VM_CONTROL& vm) {
  double due =
      vm.minimum_checkpoint_interval + state.last_checkpoint_time + state.checkpoint_offset;
  if (state.elapsed_time < due || !zorva_time_to_checkpoint()) return;
  if (state.checkpoint_offset > 0) state.checkpoint_offset = 0;
  int retval = vm.take_snapshot(state.elapsed_time);
  if (retval) {
    driver_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
               retval);
    exit_unmanageable(vm);
    return;
  }
  state.last_checkpoint_time = state.elapsed_time;
  write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
  zorva_checkpoint_completed();
}

void reread_preferences(VM_CONTROL& vm, APP_INIT_DATA& aid) {
  runtime_status.reread_init_data = 0;
  driver_log("Preference change detected\n");
  zorva_load_init_data();
  zorva_get_init_data(aid);
  apply_throttles(aid, vm);
  driver_log("Checkpoint Interval is now %d seconds.\n", static_cast<int>(aid.checkpoint_period));
}

void finish_timed_job(VM_CONTROL& vm) {
  vm.clean_up_vm();
  if (vm.enable_plix_dataformat) {
    if (FILE* f = fopen("output", "w")) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  zorva_finish(0);
}

// The part of a pass that runs while the client lets the task run.
void running_pass(DRIVER_STATE& state, VM_CONTROL& vm, APP_INIT_DATA& aid) {
  if (vm.suspended) {
    int retval = vm.resume_vm();
    if (retval && is_session_lock_error(retval)) {
      driver_log("ERROR: VM task failed to resume, rescheduling task for a later time.\n");
      exit_unmanageable(vm);
    }
  }
  if (state.loop_count % kSlowDutyEvery == 0) {
    state.current_cpu_time = state.starting_cpu_time + vm.vm_process_cpu_time();
    check_trickle_triggers(state, vm);
    if (!vm.completion_trigger_file.empty()) check_completion_trigger(state, vm);
  }
  if (vm.job_duration != 0) {
    state.fraction_done = state.elapsed_time / vm.job_duration;
  } else if (!vm.fraction_done_filename.empty()) {
    read_fraction_done_file(state.fraction_done, vm);
  }
  if (state.fraction_done > 1) state.fraction_done = 1;
  zorva_report_app_status(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done);
  if (state.elapsed_time - state.last_status_report_time >= kStatusReportInterval) {
    state.last_status_report_time = state.elapsed_time;
    log_status_report(state, vm, aid);
  }
  maybe_checkpoint(state, vm);
  if (state.trickle_period != 0) send_periodic_trickle(state);
  if (runtime_status.reread_init_data) reread_preferences(vm, aid);
  if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) finish_timed_job(vm);
}

void follow_network_suspension(VM_CONTROL& vm) {
  if (!vm.enable_network) return;
  bool suspend = runtime_status.suspend_network != 0;
  if (suspend && !vm.network_suspended) vm.set_network_enabled(false);
  if (!suspend && vm.network_suspended) vm.set_network_enabled(true);
}

void poll_network_statistics(DRIVER_STATE& state, VM_CONTROL& vm, const APP_INIT_DATA& aid) {
  if (aid.global_preferences.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) {
    return;
  }
  if (--state.net_poll_countdown > 0) return;
  state.net_poll_countdown = kNetPollPasses;
  double total = 0;
  if (vm.network_bytes_sent(total) == 0 && total != state.bytes_sent) {
    state.bytes_sent = total;
    state.report_net_usage = true;
  }
  if (vm.network_bytes_received(total) == 0 && total != state.bytes_received) {
    state.bytes_received = total;
    state.report_net_usage = true;
  }
}

}  // namespace

THROTTLE_SETTINGS throttle_settings(const GLOBAL_PREFS& prefs) {
  THROTTLE_SETTINGS settings;
  double cpu = prefs.cpu_usage_limit == 0 ? 100 : prefs.cpu_usage_limit;
  if (cpu < 1) cpu = 1;
  settings.cpu_percent = static_cast<int>(cpu);
  double up = prefs.max_bytes_sec_up, down = prefs.max_bytes_sec_down;
  double limit = up == 0 ? down : (down == 0 ? up : (up < down ? up : down));
  settings.network_kbps = static_cast<int>(limit / 1024);
  return settings;
}

void apply_throttles(const APP_INIT_DATA& aid, VM_CONTROL& vm) {
  THROTTLE_SETTINGS settings = throttle_settings(aid.global_preferences);
  vm.set_cpu_throttle(settings.cpu_percent);
  if (settings.network_kbps != 0) vm.set_network_throttle(settings.network_kbps);
}

PASS_PACING pass_pacing(double duration) {
  if (duration < 0 || duration > kLongestCountedPass) duration = 0;
  PASS_PACING pacing;
  double rest = kPassSeconds - duration;
  if (rest > 0) {
    pacing.sleep = rest;
    pacing.credit = kPassSeconds;
  } else {
    pacing.credit = duration;
  }
  return pacing;
}

void control_loop_pass(DRIVER_STATE& state, VM_CONTROL& vm, APP_INIT_DATA& aid) {
  state.loop_count++;
  vm.poll_state(true);
  if (runtime_status.client_lost || runtime_status.quit_requested) exit_client_gone(vm);
  if (runtime_status.abort_requested) exit_aborted(vm);
  if (!vm.online) {
    diagnose_stop(state, vm);
  } else if (log_shows_guest_out_of_memory(vm.vm_log)) {
    exit_guest_out_of_memory(vm);
  }
  if (runtime_status.client_suspended) {
    if (!vm.suspended) {
      int retval = vm.pause_vm();
      if (retval && is_session_lock_error(retval)) {
        driver_log("ERROR: VM task failed to pause, rescheduling task for a later time.\n");
        exit_unmanageable(vm);
      }
    }
  } else {
    running_pass(state, vm, aid);
  }
  follow_network_suspension(vm);
  poll_network_statistics(state, vm, aid);
  if (state.report_net_usage &&
      zorva_report_app_status_ex(state.elapsed_time, state.last_checkpoint_time,
                                 state.fraction_done, vm.vm_pid, state.bytes_sent,
                                 state.bytes_received) == 0) {
    state.report_net_usage = false;
  }
}

void run_control_loop(DRIVER_STATE& state, VM_CONTROL& vm, APP_INIT_DATA& aid) {
  for (;;) {
    double start = wall_time();
    control_loop_pass(state, vm, aid);
    PASS_PACING pacing = pass_pacing(wall_time() - start);
    if (pacing.sleep > 0) sleep_seconds(pacing.sleep);
    if (!runtime_status.client_suspended && !vm.suspended) state.elapsed_time += pacing.credit;
  }
}
