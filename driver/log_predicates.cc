/*
 * Classifies VM log text by searching it for fixed VirtualBox status names, matching case exactly;
 * one hit anywhere is enough, and an empty log matches nothing.
 */
#include "driver/log_predicates.h"

#include <initializer_list>

namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
  for (const char* marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool log_shows_guest_out_of_memory(const std::string& vm_log) {
  return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

bool log_shows_no_memory(const std::string& vm_log) {
  // Both names are needed: "VERR_EM_NO_MEMORY" does not contain "VERR_NO_MEMORY".
  return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool log_shows_accel_unsupported(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_shows_accel_in_use(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_shows_accel_disabled(const std::string& vm_log) {
  return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                               "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

// The code arrives as a negative int (-2135228409 for 0x80BB0007), so it is compared as unsigned.
bool is_session_lock_error(int code) { return static_cast<unsigned>(code) == 0x80BB0007u; }
