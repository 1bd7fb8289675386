// Removing the VM and its media from VirtualBox: the clean-up at the end of a
// job, and the removal of a stale registration of the disk image before a VM
// is created again.
#include <cstdio>

#include "lib/driver_log.h"
#include "lib/process_utils.h"
#include "vm/vm_control.h"

namespace {

// Runs a clean-up command; the clean-up goes on whatever it returns.
int clean_up_step(VM_CONTROL& vm, const std::string& command_template,
                  const VBOX_COMMAND::VALUES& values, const char* item,
                  RUN_MODE mode = QUIET_ONCE) {
  std::string output;
  return vm.run_vboxmanage(VBOX_COMMAND(command_template, values), output, item, mode);
}

}  // namespace

int VM_CONTROL::deregister_vm(bool delete_media) {
  std::string slot;
  current_directory(slot);
  const VBOX_COMMAND::VALUES values = {{"vm", vm_name},
                                       {"slot", slot},
                                       {"iso_image_file", iso_image_file},
                                       {"cache_disk_file", cache_disk_file},
                                       {"disk_image_file", disk_image_file},
                                       {"floppy_image_file", floppy_image_file}};
  const std::string deletion = delete_media ? "--delete " : "";

  driver_log("Deregistering VM.\n");
  delete_stale_snapshots(true);
  if (version_newer_than(4, 2, 0)) {
    driver_log("Removing network bandwidth throttle group from VM.\n");
    clean_up_step(*this, "bandwidthctl \"<vm>\" remove \"<vm>_net\" ", values,
                  "network throttle group (remove)");
  }
  driver_log("Removing storage controller(s) from VM.\n");
  int detached =
      clean_up_step(*this, "storagectl \"<vm>\" --name \"Hard Disk Controller\" --remove ", values,
                    "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    clean_up_step(*this, "storagectl \"<vm>\" --name \"Floppy Controller\" --remove ", values,
                  "deregister storage controller (floppy disk)");
  }
  driver_log("Removing VM from VirtualBox.\n");
  // unregistervm --delete also deletes every medium still attached. Media
  // that must be kept (a stale VM still holding the slot's disk image) are
  // safe only once their controller is gone; otherwise the VM's files stay.
  const bool keep_vm_files = !delete_media && detached != 0;
  clean_up_step(*this, keep_vm_files ? "unregistervm \"<vm>\" " : "unregistervm \"<vm>\" --delete ",
                values, "delete VM");
  if (enable_isocontextualization) {
    driver_log("Removing virtual ISO 9660 disk from VirtualBox.\n");
    clean_up_step(*this, "closemedium dvd \"<slot>/<iso_image_file>\" " + deletion, values,
                  "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      driver_log("Removing virtual cache disk from VirtualBox.\n");
      clean_up_step(*this, "closemedium disk \"<slot>/<cache_disk_file>\" " + deletion, values,
                    "remove virtual cache disk");
    }
  } else {
    driver_log("Removing virtual disk drive from VirtualBox.\n");
    clean_up_step(*this, "closemedium disk \"<slot>/<disk_image_file>\" " + deletion, values,
                  "remove virtual disk");
  }
  if (enable_floppyio) {
    driver_log("Removing virtual floppy disk from VirtualBox.\n");
    clean_up_step(*this, "closemedium floppy \"<slot>/<floppy_image_file>\" " + deletion, values,
                  "remove virtual floppy disk");
  }
  return 0;
}

int VM_CONTROL::remove_stale_registration() {
  std::string slot;
  current_directory(slot);
  const VBOX_COMMAND::VALUES values = {{"slot", slot},
                                       {"iso_image_file", iso_image_file},
                                       {"cache_disk_file", cache_disk_file},
                                       {"disk_image_file", disk_image_file},
                                       {"floppy_image_file", floppy_image_file}};
  VBOX_COMMAND query("showhdinfo \"<slot>/<disk_image_file>\" ", values);
  std::string output;
  int rc = run_vboxmanage(query, output, "get HDD info", REPORT_AND_RETRY);
  if (rc != 0) return rc;

  const std::string label = "(UUID: ";
  size_t at = output.find(label);
  size_t close = at == std::string::npos ? at : output.find(')', at + label.size());
  if (close != std::string::npos) {
    // The VM that holds the image; a cut id (no closing parenthesis) names
    // no VM and is treated as none.
    size_t start = at + label.size();
    vm_name = output.substr(start, close - start);
    return deregister_vm(false);
  }

  clean_up_step(*this, "closemedium disk \"<slot>/<disk_image_file>\" ", values,
                "remove virtual disk");
  if (enable_floppyio) {
    clean_up_step(*this, "closemedium floppy \"<slot>/<floppy_image_file>\" ", values,
                  "remove virtual floppy disk");
  }
  if (enable_isocontextualization) {
    clean_up_step(*this, "closemedium dvd \"<slot>/<iso_image_file>\" ", values,
                  "remove virtual ISO 9660 disk", QUIET_RETRY);
    if (enable_cache_disk) {
      clean_up_step(*this, "closemedium disk \"<slot>/<cache_disk_file>\" ", values,
                    "remove virtual cache disk", QUIET_RETRY);
    }
  }
  return 0;
}

int VM_CONTROL::clean_up_vm() {
  power_off_vm();
  deregister_vm(true);
  // The record that the VM was created goes with it; should the removal have
  // failed, the next run finds a VM without the record and removes it again.
  clear_creation_mark();
  sleep_seconds(5);
  return 0;
}
