/*
 * Turns the result code of a failed VM start, together with the VM log text, into a verdict for
 * the caller to carry out. The rules are tried from top to bottom and the first match returns:
 * exact codes, then markers in the log, then session lock errors, then a catch-all. Two small
 * builders fill in the verdict, one for a lost task and one for a start that is put off. The code
 * does not touch the VM and keeps no state between calls.
 */
#include "driver/start_failure.h"

#include "driver/log_predicates.h"
#include "lib/error_codes.h"

#ifndef VMTENDER_VIRTUALIZATION_HELP_URL
#error "VMTENDER_VIRTUALIZATION_HELP_URL is set by the build"
#endif

namespace {

// run_vm's codes that the diagnosis knows by value.
constexpr int kVmAlreadyRunning = ERR_PROCESS_DIDNT_EXIT;  // could not power it off
constexpr int kNeedsNewerClient = ERR_INVALID_PARAM;       // OS type needs acceleration
constexpr unsigned kServiceCrashed = 0x800706BAu;          // VBoxSVC did not answer
constexpr int kRegisteredOnly = ERR_FOPEN;                 // registered, not started

constexpr char kCleanUpNote[] =
    "    ZORVA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

START_FAILURE_VERDICT postponed(std::string message, std::string reason) {
  START_FAILURE_VERDICT verdict;
  verdict.fatal = false;
  verdict.message = std::move(message);
  verdict.reason = std::move(reason);
  return verdict;
}

// The defaults of fatal, clean_up and full_logs stay, so the VM is removed and no full logs are
// dumped unless the caller changes the verdict.
START_FAILURE_VERDICT lost(int status, std::string message) {
  START_FAILURE_VERDICT verdict;
  verdict.status = status;
  verdict.message = std::move(message);
  return verdict;
}

}  // namespace

std::string firmware_note() {
  return std::string(
             "   NOTE: ZORVA has detected that your computer's processor supports hardware "
             "acceleration for\n"
             "    virtual machines but the hypervisor failed to successfully launch with this "
             "feature enabled.\n"
             "    This means that the hardware acceleration feature has been disabled in the "
             "computer's BIOS.\n"
             "    Please enable this feature in your computer's BIOS.\n"
             "    Intel calls it 'VT-x'\n"
             "    AMD calls it 'AMD-V'\n"
             "    More information can be found here: ") +
         VMTENDER_VIRTUALIZATION_HELP_URL + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

START_FAILURE_VERDICT classify_start_failure(int code, const std::string& vm_log,
                                             bool register_only) {
  // The flag must be checked along with the code: without register_only the same code is an
  // ordinary failure and goes on to the log rules.
  if (register_only && code == kRegisteredOnly) {
    START_FAILURE_VERDICT verdict =
        lost(code, "   NOTE: The VM is registered and, as --register_only asks, not started.\n");
    verdict.clean_up = false;
    return verdict;
  }
  if (code == kVmAlreadyRunning) {
    return postponed(std::string("   NOTE: VM was already running.\n") + kCleanUpNote,
                     "VM environment needed to be cleaned up.");
  }
  if (code == kNeedsNewerClient) {
    return postponed("", "Please upgrade ZORVA to the latest version.");
  }
  // The constant lies above INT_MAX, so run_vm's int holds it as -2147023174 and is compared as
  // unsigned. The task finishes with ERR_EXEC instead of this code.
  if (static_cast<unsigned>(code) == kServiceCrashed) {
    START_FAILURE_VERDICT verdict =
        lost(ERR_EXEC,
             "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
             "critical\n"
             "    operation and this job cannot be recovered.\n");
    verdict.clean_up = false;
    return verdict;
  }
  // From here the log decides before the code does. This case finishes with ERR_EXEC, while the
  // next one passes run_vm's code on as the status.
  if (log_shows_accel_disabled(vm_log)) return lost(ERR_EXEC, firmware_note());
  if (log_shows_accel_unsupported(vm_log)) {
    return lost(code,
                "   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
                "was configured to require\n"
                "    hardware acceleration for virtual machines, but your processor does not "
                "support the required feature.\n"
                "    Please report this issue to the project so that it can be addresssed.\n");
  }
  if (log_shows_accel_in_use(vm_log)) {
    return postponed(
        "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
        "acceleration\n"
        "    for virtual machines feature in exclusive mode.\n",
        "Forign VM Hypervisor locked hardware acceleration features.");
  }
  if (log_shows_no_memory(vm_log)) {
    return postponed(
        "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
        "virtual machine.\n"
        "    This might be a temporary problem and so this job will be rescheduled for another "
        "time.\n",
        "VM Hypervisor was unable to allocate enough memory to start VM.");
  }
  // Tested after the log markers, so a lock error whose log also shows a lack of memory is
  // reported as the latter.
  if (is_session_lock_error(code)) {
    return postponed(std::string("   NOTE: VM session lock error encountered.\n") + kCleanUpNote,
                     "VM environment needed to be cleaned up.");
  }
  // With no explanation to offer, the verdict asks for the full logs and keeps run_vm's code.
  START_FAILURE_VERDICT verdict = lost(code, "");
  verdict.full_logs = true;
  return verdict;
}
