#include "driver/failure_policy.h"

#include <sys/wait.h>

#include <string>

#include "driver/checkpoint.h"
#include "driver/log_predicates.h"
#include "driver/start_failure.h"
#include "lib/driver_log.h"
#include "lib/process_utils.h"
#include "runtime/runtime.h"
#include "vm/vm_control.h"

namespace {

constexpr double kPauseBeforeTemporaryExit = 5;

constexpr char kTemporaryProblem[] =
    "  This might be a temporary problem and so this job will be rescheduled for another time.";

}  // namespace

void diagnose_start_failure(int code, DRIVER_STATE& state, VM_CONTROL& vm) {
  START_FAILURE_VERDICT verdict = classify_start_failure(code, vm.vm_log);
  if (verdict.fatal) {
    if (verdict.clean_up) vm.clean_up_vm();
    write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
    driver_log_note(verdict.message);
    if (verdict.full_logs) vm.report_hypervisor_logs(true);
    zorva_finish(verdict.status);
  }
  if (vm.vm_pid) {
    zorva_report_app_status_ex(state.current_cpu_time, state.last_checkpoint_time,
                               state.fraction_done, vm.vm_pid, state.bytes_sent,
                               state.bytes_received);
  }
  sleep_seconds(kPauseBeforeTemporaryExit);
  driver_log_note(verdict.message);
  zorva_temporary_exit(kTemporaryExitDelay, verdict.reason.c_str(), false);
}

void exit_on_online_timeout(VM_CONTROL& vm) {
  driver_log_lines("NOTE: VM failed to enter an online state within the timeout period.\n%s\n",
                   kTemporaryProblem);
  vm.restore_priority();
  vm.power_off_vm();
  zorva_temporary_exit(kTemporaryExitDelay,
                       "VM Hypervisor failed to enter an online state in a timely fashion.", false);
}

void diagnose_stop(const DRIVER_STATE& state, VM_CONTROL& vm) {
  if (log_shows_no_memory(vm.vm_log)) {
    driver_log_lines("NOTE: VirtualBox has failed to allocate enough memory to continue.\n%s\n",
                     kTemporaryProblem);
    vm.restore_priority();
    vm.power_off_vm();
    zorva_temporary_exit(kTemporaryExitDelay, "VM Hypervisor was unable to allocate enough memory.",
                         false);
    return;
  }
  vm.clean_up_vm();
  if (vm.crashed || vm.job_duration > state.elapsed_time) {
    driver_log("VM Premature Shutdown Detected.\n");
    vm.report_hypervisor_logs(true);
    int wait_status = 0;
    vm.vm_exit_status(wait_status);
    zorva_finish(premature_shutdown_status(wait_status));
  }
  driver_log("Virtual machine exited.\n");
  vm.report_hypervisor_logs(false);
  zorva_finish(0);
}

void exit_client_gone(VM_CONTROL& vm) {
  vm.restore_priority();
  vm.power_off_vm();
  zorva_temporary_exit(kTemporaryExitDelay, nullptr, false);
}

void exit_aborted(VM_CONTROL& vm) {
  vm.restore_priority();
  vm.clean_up_vm();
  vm.report_hypervisor_logs(true);
  zorva_finish(kAbortedStatus);
}

void exit_guest_out_of_memory(VM_CONTROL& vm) {
  driver_log("ERROR: VM reports there is not enough memory to finish the task.\n");
  vm.restore_priority();
  vm.report_hypervisor_logs(true);
  vm.power_off_vm();
  zorva_finish(kGuestOutOfMemoryStatus);
}

void exit_unmanageable(VM_CONTROL& vm) {
  vm.power_off_vm();
  zorva_temporary_exit(kTemporaryExitDelay, "VM job unmanageable, restarting later.", false);
}

int premature_shutdown_status(int wait_status) {
  int code = 0;
  if (WIFEXITED(wait_status)) {
    code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    code = 128 + WTERMSIG(wait_status);
  }
  return code ? code : kAbortedStatus;
}
