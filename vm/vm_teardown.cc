// Removing the VM and its media from VirtualBox: the clean-up at the end of a
// job, and the removal of a stale registration of the disk image before a VM
// is created again.
#include <cstdio>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"
#include "vm/vm_control.h"

namespace {

// Runs a clean-up command; the clean-up goes on whatever it returns. A call
// that hung or could not be started is tried again.
int clean_up_step(VM_CONTROL& vm, const STOP_TOKEN& stop, const std::string& command_template,
                  const VBOX_COMMAND::VALUES& values, const char* item,
                  RUN_MODE mode = CLEAN_UP_STEP) {
  std::string output;
  return vm.run_vboxmanage(VBOX_COMMAND(command_template, values), output, item,
                           mode.with_time_limit(vm.clean_up_step_time_limit), stop);
}

}  // namespace

int VM_CONTROL::deregister_vm(bool delete_media, const STOP_TOKEN& stop) {
  std::string slot;
  current_directory(slot);
  const VBOX_COMMAND::VALUES values = {{"vm", vm_name},
                                       {"slot", slot},
                                       {"iso_image_file", iso_image_file},
                                       {"cache_disk_file", cache_disk_file},
                                       {"disk_image_file", disk_image_file},
                                       {"floppy_image_file", floppy_image_file}};
  const std::string deletion = delete_media ? "--delete " : "";
  // The job's own media (disk image, ISO image, cache disk) are the
  // administrator's files in a standalone run: closed, never deleted. The
  // floppy image is ours.
  const std::string job_media_deletion = keep_disk_image ? "" : deletion;

  driver_log("Deregistering VM.\n");
  delete_stale_snapshots(true, stop);
  if (version_newer_than(4, 2, 0)) {
    driver_log("Removing network bandwidth throttle group from VM.\n");
    clean_up_step(*this, stop, "bandwidthctl \"<vm>\" remove \"<vm>_net\" ", values,
                  "network throttle group (remove)");
  }
  driver_log("Removing storage controller(s) from VM.\n");
  int detached =
      clean_up_step(*this, stop, "storagectl \"<vm>\" --name \"Hard Disk Controller\" --remove ",
                    values, "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    clean_up_step(*this, stop, "storagectl \"<vm>\" --name \"Floppy Controller\" --remove ", values,
                  "deregister storage controller (floppy disk)");
  }
  driver_log("Removing VM from VirtualBox.\n");
  // unregistervm --delete also deletes every medium still attached. Media
  // that must be kept (a stale VM still holding the slot's disk image, the
  // image of a standalone run) are safe only once their controller is gone;
  // otherwise the VM's files stay.
  const bool keep_vm_files = (!delete_media || keep_disk_image) && detached != 0;
  const int removed = clean_up_step(
      *this, stop, keep_vm_files ? "unregistervm \"<vm>\" " : "unregistervm \"<vm>\" --delete ",
      values, "delete VM");
  if (enable_isocontextualization) {
    driver_log("Removing virtual ISO 9660 disk from VirtualBox.\n");
    clean_up_step(*this, stop, "closemedium dvd \"<slot>/<iso_image_file>\" " + job_media_deletion,
                  values, "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      driver_log("Removing virtual cache disk from VirtualBox.\n");
      clean_up_step(*this, stop,
                    "closemedium disk \"<slot>/<cache_disk_file>\" " + job_media_deletion, values,
                    "remove virtual cache disk");
    }
  } else {
    driver_log("Removing virtual disk drive from VirtualBox.\n");
    clean_up_step(*this, stop,
                  "closemedium disk \"<slot>/<disk_image_file>\" " + job_media_deletion, values,
                  "remove virtual disk");
  }
  if (enable_floppyio) {
    driver_log("Removing virtual floppy disk from VirtualBox.\n");
    clean_up_step(*this, stop, "closemedium floppy \"<slot>/<floppy_image_file>\" " + deletion,
                  values, "remove virtual floppy disk");
  }
  return removed;
}

int VM_CONTROL::remove_stale_registration(const STOP_TOKEN& stop) {
  std::string slot;
  current_directory(slot);
  const VBOX_COMMAND::VALUES values = {{"slot", slot},
                                       {"iso_image_file", iso_image_file},
                                       {"cache_disk_file", cache_disk_file},
                                       {"disk_image_file", disk_image_file},
                                       {"floppy_image_file", floppy_image_file}};
  VBOX_COMMAND query("showhdinfo \"<slot>/<disk_image_file>\" ", values);
  std::string output;
  int rc = run_vboxmanage(query, output, "get HDD info", REPORT_AND_RETRY, stop);
  if (rc != 0) return rc;

  const std::string label = "(UUID: ";
  size_t at = output.find(label);
  size_t close = at == std::string::npos ? at : output.find(')', at + label.size());
  if (close != std::string::npos) {
    // The VM that holds the image; a cut id (no closing parenthesis) names
    // no VM and is treated as none.
    size_t start = at + label.size();
    vm_name = output.substr(start, close - start);
    // Creation finds out soon enough whether the image is free now.
    deregister_vm(false, stop);
    return 0;
  }

  clean_up_step(*this, stop, "closemedium disk \"<slot>/<disk_image_file>\" ", values,
                "remove virtual disk");
  if (enable_floppyio) {
    clean_up_step(*this, stop, "closemedium floppy \"<slot>/<floppy_image_file>\" ", values,
                  "remove virtual floppy disk");
  }
  if (enable_isocontextualization) {
    clean_up_step(*this, stop, "closemedium dvd \"<slot>/<iso_image_file>\" ", values,
                  "remove virtual ISO 9660 disk", QUIET_RETRY);
    if (enable_cache_disk) {
      clean_up_step(*this, stop, "closemedium disk \"<slot>/<cache_disk_file>\" ", values,
                    "remove virtual cache disk", QUIET_RETRY);
    }
  }
  return 0;
}

int VM_CONTROL::clean_up_vm(const STOP_TOKEN& stop) {
  const int powered_off = power_off_vm(stop);
  const int removed = deregister_vm(true, stop);
  // Done only when VirtualBox no longer knows the VM; until then the record
  // that it was created stays, and the caller keeps the task for a run that
  // finishes the clean-up.
  VM_REGISTRATION registration = check_registration(stop, CLEAN_UP_STEP);
  // One whose settings VirtualBox cannot read answers to its UUID only.
  if (registration.state == VM_INACCESSIBLE && !registration.uuid.empty()) {
    remove_incomplete_vm(registration.uuid, stop);
    vm_name = vm_base_name;
    registration = check_registration(stop, CLEAN_UP_STEP);
  }
  const bool gone = registration.state == VM_NOT_REGISTERED;
  if (gone) clear_creation_mark();
  sleep_seconds(5);
  if (gone) return 0;
  int rc = powered_off != 0 ? powered_off : removed != 0 ? removed : registration.code;
  // VirtualBox said it worked, and shows the VM all the same.
  if (rc == 0) rc = ERR_BAD_RESULT_STATE;
  driver_log("ERROR: VM %s is still registered after the clean-up: %s\n", vm_name.c_str(),
             describe_code(rc).c_str());
  return rc;
}
