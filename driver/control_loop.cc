#include "driver/control_loop.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/checkpoint.h"
#include "driver/failure_policy.h"
#include "driver/log_predicates.h"
#include "driver/shared_files.h"
#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "runtime/timer_thread.h"

namespace {

constexpr double kPassSeconds = 1;
constexpr double kLongestCountedPass = 60;
constexpr int kSlowDutyEvery = 10;  // passes between CPU readings and trigger checks
constexpr double kStatusReportInterval = 6000;
constexpr double kNetPollPasses = 600;

void log_status_report(const DRIVER_STATE& state, const VM_JOB& vm, const APP_INIT_DATA& aid) {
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

void report_status(DRIVER_STATE& state, const HYPERVISOR_CONTROL& vm) {
  if (!state.report_net_usage) {
    zorva_report_app_status(state.current_cpu_time, state.last_checkpoint_time,
                            state.fraction_done);
    return;
  }
  // New byte counts ride on the pass's one report: a second report right
  // after it would find the channel still full.
  if (zorva_report_app_status_ex(state.current_cpu_time, state.last_checkpoint_time,
                                 state.fraction_done, vm.vm_pid, state.bytes_sent,
                                 state.bytes_received) == 0) {
    state.report_net_usage = false;
  }
}

// The checkpoint step. The runtime is asked only once the job's own minimum
// interval has passed: each true answer opens a critical section that only a
// completed checkpoint closes, and the runtime watches for a lost client only
// outside critical sections. A pass whose elapsed time is past the job's
// duration ends the job instead: times saved beyond the duration would make
// a run killed before the end is recorded restart as a job whose time was
// used up, leaving its VM behind.
OUTCOME maybe_checkpoint(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm) {
  if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) return go_on();
  double due =
      vm.minimum_checkpoint_interval + state.last_checkpoint_time + state.checkpoint_offset;
  if (state.elapsed_time < due || state.elapsed_time < state.next_checkpoint_try) return go_on();
  if (!zorva_time_to_checkpoint()) return go_on();
  if (state.checkpoint_offset > 0) state.checkpoint_offset = 0;
  return take_checkpoint(state, vm);
}

// The snapshot is taken but its times could not be saved: the snapshot goes,
// so that the VM's current snapshot is again the one the saved times describe.
void drop_checkpoint(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, int error) {
  driver_log(
      "ERROR: Checkpoint state could not be saved in %s: %s. The checkpoint is dropped and "
      "will be tried again later.\n",
      CHECKPOINT_FILENAME, describe_code(error).c_str());
  if (int retval = vm.delete_current_snapshot(stop_on_request())) {
    driver_log("ERROR: The dropped checkpoint's snapshot could not be deleted: %s\n",
               describe_code(retval).c_str());
  }
  state.next_checkpoint_try = state.elapsed_time + vm.minimum_checkpoint_interval;
}

// No snapshot could be taken now: the checkpoint waits a minimum
// checkpoint interval, as a dropped one does.
void skip_checkpoint(DRIVER_STATE& state, const VM_JOB& vm) {
  state.next_checkpoint_try = state.elapsed_time + vm.minimum_checkpoint_interval;
  driver_log(
      "WARNING: The VM refused the checkpoint's snapshot for now (%s); the checkpoint is "
      "skipped and tried again after %.0f seconds of job time.\n",
      describe_code(ERR_IN_PROGRESS).c_str(), vm.minimum_checkpoint_interval);
}

void reread_preferences(HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid, DRIVER_STATE& state) {
  runtime_status.reread_init_data = 0;
  driver_log("Preference change detected\n");
  zorva_load_init_data();
  zorva_get_init_data(aid);
  apply_throttles(aid, vm, state);
  driver_log("Checkpoint Interval is now %d seconds.\n",
             clamp_to_int(aid.checkpoint_period, INT_MIN, INT_MAX));
}

// The part of a pass that runs while the client suspends the task.
OUTCOME suspended_pass(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm) {
  if (!state.client_suspension_seen) {
    state.client_suspension_seen = true;
    driver_log("Suspend requested by the client.\n");
  }
  if (!vm.suspended && vm.lost_control(vm.pause_vm(stop_on_request()))) {
    return unmanageable_outcome(
        "ERROR: VM task failed to pause, rescheduling task for a later time.\n");
  }
  return go_on();
}

// The part of a pass that runs while the client lets the task run.
OUTCOME running_pass(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid) {
  if (state.client_suspension_seen) {
    state.client_suspension_seen = false;
    driver_log("Resume requested by the client.\n");
  }
  if (vm.suspended && vm.lost_control(vm.resume_vm(stop_on_request()))) {
    return unmanageable_outcome(
        "ERROR: VM task failed to resume, rescheduling task for a later time.\n");
  }
  if (state.loop_count % kSlowDutyEvery == 0) {
    state.current_cpu_time = state.starting_cpu_time + vm.vm_process_cpu_time();
    check_trickle_triggers(state, vm);
    if (!vm.completion_trigger_file.empty() && check_completion_trigger(state, vm)) {
      return completion_trigger_outcome();
    }
  }
  if (vm.job_duration != 0) {
    state.fraction_done = state.elapsed_time / vm.job_duration;
  } else if (!vm.fraction_done_filename.empty()) {
    read_fraction_done_file(state.fraction_done, vm);
  }
  if (state.fraction_done > 1) state.fraction_done = 1;
  report_status(state, vm);
  if (state.elapsed_time - state.last_status_report_time >= kStatusReportInterval) {
    state.last_status_report_time = state.elapsed_time;
    log_status_report(state, vm, aid);
  }
  OUTCOME outcome = maybe_checkpoint(state, vm);
  if (outcome.ends()) return outcome;
  if (state.trickle_period != 0) send_periodic_trickle(state);
  if (runtime_status.reread_init_data) reread_preferences(vm, aid, state);
  if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) {
    return timed_completion_outcome();
  }
  return go_on();
}

void follow_network_suspension(HYPERVISOR_CONTROL& vm) {
  if (!vm.enable_network) return;
  bool suspend = runtime_status.suspend_network != 0;
  if (suspend && !vm.network_suspended) {
    driver_log("Network suspension requested by the client.\n");
    vm.set_network_enabled(false, stop_on_request());
  }
  if (!suspend && vm.network_suspended) {
    driver_log("Network suspension lifted by the client.\n");
    vm.set_network_enabled(true, stop_on_request());
  }
}

void poll_network_statistics(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm,
                             const APP_INIT_DATA& aid) {
  if (aid.global_preferences.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) {
    return;
  }
  if (--state.net_poll_countdown > 0) return;
  state.net_poll_countdown = kNetPollPasses;
  double total = 0;
  if (vm.network_bytes_sent(total, stop_on_request()) == 0 && total != state.bytes_sent) {
    state.bytes_sent = total;
    state.report_net_usage = true;
  }
  if (vm.network_bytes_received(total, stop_on_request()) == 0 && total != state.bytes_received) {
    state.bytes_received = total;
    state.report_net_usage = true;
  }
}

}  // namespace

OUTCOME take_checkpoint(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm) {
  int retval = vm.take_snapshot(state.elapsed_time, stop_on_request());
  // The guest's present state refuses a snapshot (under QEMU: it keeps the
  // shared directory mounted). The VM is sound and runs on; a temporary
  // exit would power it off and lose the work since the last checkpoint,
  // only to meet the same guest again, so the job goes on without this one.
  const bool refused = retval == ERR_IN_PROGRESS;
  bool saved = false;
  if (retval == 0) {
    if (int error = write_checkpoint(state.elapsed_time, state.current_cpu_time, vm)) {
      drop_checkpoint(state, vm, error);
    } else {
      saved = true;
      state.last_checkpoint_time = state.elapsed_time;
      retval = vm.delete_stale_snapshots(false, stop_on_request());
    }
  }
  if (saved && retval == 0) driver_log("Checkpoint completed.\n");
  // A quit or an abort goes first: it may have broken the snapshot off, and
  // ending the critical section would carry it out in the runtime itself,
  // past the driver's own exits.
  STOP_REQUESTS requests = pending_stop_requests();
  if (requests.any()) return stop_request_outcome(requests);
  if (refused) {
    skip_checkpoint(state, vm);
    retval = 0;
  }
  if (retval != 0) {
    return unmanageable_outcome(
        "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (" +
        std::to_string(retval) + ")\n");
  }
  if (saved) {
    zorva_checkpoint_completed();
  } else {
    zorva_end_critical_section();  // the client is not told of it
  }
  return go_on();
}

THROTTLE_SETTINGS throttle_settings(const GLOBAL_PREFS& prefs) {
  THROTTLE_SETTINGS settings;
  double cpu = prefs.cpu_usage_limit;
  settings.cpu_percent = cpu == 0 || std::isnan(cpu) ? 100 : clamp_to_int(cpu, 1, 100);
  // A limit that is not a positive number is no limit.
  auto limit_of = [](double bytes) { return bytes > 0 ? bytes : 0; };
  double up = limit_of(prefs.max_bytes_sec_up), down = limit_of(prefs.max_bytes_sec_down);
  double limit = up == 0 ? down : (down == 0 ? up : (up < down ? up : down));
  // Any limit is at least 1 KB/s: VirtualBox's cap counts whole kilobytes.
  if (limit > 0) settings.network_kbps = clamp_to_int(limit / 1024, 1, INT_MAX);
  return settings;
}

void apply_throttles(const APP_INIT_DATA& aid, HYPERVISOR_CONTROL& vm, DRIVER_STATE& state) {
  THROTTLE_SETTINGS settings = throttle_settings(aid.global_preferences);
  vm.set_cpu_throttle(settings.cpu_percent, stop_on_request());
  if (settings.network_kbps == 0 && state.network_cap_kbps == 0) return;
  int retval = vm.set_network_throttle(settings.network_kbps, stop_on_request());
  state.network_cap_kbps = retval == 0 ? settings.network_kbps : -1;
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

double cut_pass_credit(double duration) {
  return duration > 0 && duration < kPassSeconds ? duration : kPassSeconds;
}

OUTCOME control_loop_pass(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid) {
  state.loop_count++;
  vm.poll_state(true, stop_on_request());
  OUTCOME outcome = stop_request_outcome(pending_stop_requests());
  if (outcome.ends()) return outcome;
  if (!vm.online) return stop_diagnosis(state, vm);
  if (log_shows_guest_out_of_memory(vm.vm_log)) return guest_out_of_memory_outcome();
  const bool client_suspended = runtime_status.client_suspended != 0;
  outcome = client_suspended ? suspended_pass(state, vm) : running_pass(state, vm, aid);
  if (outcome.ends()) return outcome;
  follow_network_suspension(vm);
  poll_network_statistics(state, vm, aid);
  // A suspended pass sends no report of its own; the byte counts go alone.
  if (client_suspended && state.report_net_usage) report_status(state, vm);
  return go_on();
}

OUTCOME run_control_loop(DRIVER_STATE& state, HYPERVISOR_CONTROL& vm, APP_INIT_DATA& aid) {
  for (;;) {
    double start = wall_time();
    OUTCOME outcome = control_loop_pass(state, vm, aid);
    if (outcome.ends()) return outcome;
    PASS_PACING pacing = pass_pacing(wall_time() - start);
    // A client request, or a sign from the VM that it may have changed, runs
    // the next pass at once: the volunteer gets the CPU back within the
    // runtime's tick, and a VM that died is seen as it dies. The cut second
    // counts for what it lasted.
    if (pacing.sleep > 0 && wait_for_client_request(pacing.sleep, vm.wake_fd())) {
      pacing.credit = cut_pass_credit(wall_time() - start);
    }
    if (!runtime_status.client_suspended && !vm.suspended) state.elapsed_time += pacing.credit;
  }
}
