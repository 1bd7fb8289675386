/*
 * Turns a failed start's result code and the text it left into a verdict: the job is postponed,
 * lost, or failed for an unknown reason. The shared rules of common_start_failure_verdict are
 * asked first, then two codes known by value, then the marker searches over the text, and last the
 * session lock code. Each rule returns at once, so moving one changes its priority.
 */
#include "vm/start_diagnosis.h"

#include <initializer_list>

#include "lib/error_codes.h"

#ifndef VMTENDER_VIRTUALIZATION_HELP_URL
#error "VMTENDER_VIRTUALIZATION_HELP_URL is set by the build"
#endif

namespace {

// Plain, case-sensitive search: a marker counts wherever it stands in the text, and an empty text
// matches none of the markers used here.
bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
  for (const char* marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// run_vm's codes that the diagnosis knows by value.
constexpr int kNeedsNewerClient = ERR_INVALID_PARAM;  // OS type needs acceleration
// The value does not fit a positive 32-bit int, so codes are cast to unsigned before they are
// compared with it.
constexpr unsigned kServiceCrashed = 0x800706BAu;     // VBoxSVC did not answer

constexpr char kCleanUpNote[] =
    "    ZORVA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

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

bool log_shows_no_memory(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool log_shows_accel_unsupported(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_shows_accel_in_use(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_shows_accel_disabled(const std::string& vm_log) {
  // No marker here contains another: the SMX name has extra letters in its middle, so the plain
  // VMXON marker would not find it.
  return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                               "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool is_session_lock_error(int code) { return static_cast<unsigned>(code) == 0x80BB0007u; }

START_FAILURE_VERDICT virtualbox_start_failure_verdict(int code, const std::string& start_log) {
  bool matched = false;
  // The verdict returned here counts only if the call sets matched; otherwise it is dropped and
  // the VirtualBox rules decide.
  START_FAILURE_VERDICT verdict = common_start_failure_verdict(code, matched);
  if (matched) return verdict;
  if (code == kNeedsNewerClient) {
    return postponed_start("", "Please upgrade ZORVA to the latest version.");
  }
  if (static_cast<unsigned>(code) == kServiceCrashed) {
    return lost_start(
        ERR_EXEC,
        "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
        "critical\n"
        "    operation and this job cannot be recovered.\n");
  }
  // The firmware case reports ERR_EXEC in place of the start's own code, while the unsupported
  // case below passes that code on. A text with markers of both gets the firmware verdict.
  if (log_shows_accel_disabled(start_log)) return lost_start(ERR_EXEC, firmware_note());
  if (log_shows_accel_unsupported(start_log)) {
    return lost_start(
        code,
        "   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
        "was configured to require\n"
        "    hardware acceleration for virtual machines, but your processor does not "
        "support the required feature.\n"
        "    Please report this issue to the project so that it can be addresssed.\n");
  }
  if (log_shows_accel_in_use(start_log)) {
    return postponed_start(
        "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
        "acceleration\n"
        "    for virtual machines feature in exclusive mode.\n",
        "Forign VM Hypervisor locked hardware acceleration features.");
  }
  if (log_shows_no_memory(start_log)) {
    return postponed_start(
        "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
        "virtual machine.\n"
        "    This might be a temporary problem and so this job will be rescheduled for another "
        "time.\n",
        "VM Hypervisor was unable to allocate enough memory to start VM.");
  }
  // Reached only when no marker was found: code 0x80BB0007 with VERR_NO_MEMORY in the text is
  // postponed for memory, not for a clean-up.
  if (is_session_lock_error(code)) {
    return postponed_start(
        std::string("   NOTE: VM session lock error encountered.\n") + kCleanUpNote,
        "VM environment needed to be cleaned up.");
  }
  // Keeps the original code, so a failure that no rule knows can still be told by its number.
  return unknown_start_failure(code);
}
