// Bringing the task's VM up: find it registered again, register its settings
// file, or create and configure it command by command; then power off a copy
// still running, return to the last snapshot when asked, and start it.
#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "hypervisor/slot_state.h"
#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/file_utils.h"
#include "lib/foreign_file.h"
#include "lib/network.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "vm/acceleration.h"
#include "vm/vm_control.h"
#include "vm/vm_internal.h"

namespace {

// Only these two spellings count; a mixed-case one is treated as another controller type.
bool is_sata(const std::string& type) { return type == "sata" || type == "SATA"; }

// The slot file that says creation of the VM it names went to its end, as
// versions before the slot's record read it; the record answers first.
const char kCreationMark[] = "vbox_created.txt";
// This controller's name in the slot's record.
const char kHypervisor[] = "virtualbox";

// The slot's record, in the slot beside the mark.
std::string slot_record_path(const std::string& mark_path) {
  return mark_path.substr(0, mark_path.rfind('/') + 1) + SLOT_STATE_FILENAME;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Removes a directory and everything in it, on its own file system only and
// without following a link.
void remove_tree(const std::string& path) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace

// The error text is looked for first, because a failed query has no name line and would otherwise
// count as unclear. An answer naming some other VM is unclear too, so it never leads to a removal
// by itself.
REGISTRATION_STATE registration_state(const std::string& output, const std::string& vm_name,
                                      std::string& uuid) {
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return VM_NOT_REGISTERED;
  std::string name;
  if (!machine_readable_value(output, "name", name)) return VM_REGISTRATION_UNCLEAR;
  machine_readable_value(output, "UUID", uuid);
  if (name == vm_name) return VM_REGISTERED;
  // VirtualBox cannot read the settings of the VM registered under the name.
  if (name == "<inaccessible>") return VM_INACCESSIBLE;
  return VM_REGISTRATION_UNCLEAR;
}

int VM_CONTROL::run_vm(bool restore_snapshot, const APP_INIT_DATA& aid, const STOP_TOKEN& stop) {
  VM_REGISTRATION registration = check_registration(stop);
  int rc = registration.code;
  if (registration.state == VM_INACCESSIBLE) {
    driver_log(
        "VM %s is registered, but VirtualBox cannot read its settings: it is removed and "
        "created afresh.\n",
        vm_base_name.c_str());
    int err =
        remove_incomplete_vm(registration.uuid.empty() ? vm_base_name : registration.uuid, stop);
    if (err != 0) return err;
    rc = ERR_NOT_FOUND;
  } else if (rc == 0 && !creation_mark_present()) {
    driver_log("VM %s was not completely created: it is removed and created afresh.\n",
               vm_base_name.c_str());
    int err = remove_incomplete_vm(vm_base_name, stop);
    if (err != 0) return err;
    rc = ERR_NOT_FOUND;
  }
  if (rc == ERR_NOT_FOUND) {
    if (vm_settings_file_exists() && !creation_mark_present()) {
      driver_log(
          "VM settings file of %s is from an incomplete creation: the VM is created "
          "afresh.\n",
          vm_base_name.c_str());
      remove_settings_files();
    }
    int err;
    if (vm_settings_file_exists()) {
      err = register_existing_vm(aid, stop);
    } else {
      err = create_afresh(aid, stop);
      created_afresh = err == 0;
    }
    if (err != 0) return err;
  }
  if (register_only) return ERR_FOPEN;
  vm_name = vm_base_name;
  poll_state(false, stop);
  if (online) {
    if (power_off_vm(stop) != 0) return ERR_PROCESS_DIDNT_EXIT;
  }
  // A VM created just now has no snapshot to return to: it boots from its disk.
  if (restore_snapshot && !created_afresh) {
    int err = restore_current_snapshot(stop);
    if (err != 0) return err;
  }
  return start_vm(stop);
}

int VM_CONTROL::create_afresh(const APP_INIT_DATA& aid, const STOP_TOKEN& stop) {
  for (int attempt = 1;; ++attempt) {
    if (disk_image_registered(stop)) {
      int err = remove_stale_registration(stop);
      if (err != 0) return err;
    }
    creation_call_unanswered_ = false;
    int err = create_vm(aid, stop);
    // A step made again after a call that gave no answer may be refused for
    // what the first call did (a controller or a rule that is there
    // already): the half-made VM goes, as the next run would remove it, and
    // the creation starts over once.
    if (err == 0 || !creation_call_unanswered_ || attempt == 2 || stop.stop_requested()) {
      return err;
    }
    driver_log(
        "A command of the VM's creation gave no answer: VM %s is removed and created "
        "afresh.\n",
        vm_base_name.c_str());
    err = remove_incomplete_vm(vm_base_name, stop);
    if (err != 0) return err;
  }
}

VM_REGISTRATION VM_CONTROL::check_registration(const STOP_TOKEN& stop, RUN_MODE mode) {
  VBOX_COMMAND command("showvminfo \"<vm_base_name>\" --machinereadable ",
                       {{"vm_base_name", vm_base_name}});
  std::string output;
  VM_REGISTRATION registration;
  registration.code = run_vboxmanage(command, output, "registration detection", mode, stop);
  registration.state = registration_state(output, vm_base_name, registration.uuid);
  if (registration.state == VM_NOT_REGISTERED) {
    registration.code = ERR_NOT_FOUND;
  } else if (registration.code != 0 || registration.state == VM_REGISTRATION_UNCLEAR) {
    driver_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", registration.code,
               command.with_program_prefix().text.c_str(), output.c_str());
  }
  return registration;
}

std::string VM_CONTROL::creation_mark_path() {
  std::string slot;
  current_directory(slot);
  return slot + "/" + kCreationMark;
}

bool VM_CONTROL::creation_mark_present() {
  const SLOT_STATE slot =
      slot_state_of(kHypervisor, vm_base_name, slot_record_path(creation_mark_path()).c_str());
  if (slot.created) return *slot.created;
  // The slot's record does not know (a slot of an older version, or a
  // damaged record begun anew): the mark beside it answers.
  std::string text;
  read_record_file(creation_mark_path().c_str(), text, 4096);
  return text == vm_base_name + "\n";
}

int VM_CONTROL::write_creation_mark() {
  // VirtualBox's own settings file first, so that the mark never stands for
  // settings that a power cut could still take back.
  flush_file_to_disk(settings_file_path());
  // The slot's record answers first, then the mark an older vmtender reads:
  // a record that cannot be written is removed, and the mark answers.
  int recorded = record_vm_created(kHypervisor, vm_base_name, true,
                                   slot_record_path(creation_mark_path()).c_str());
  int marked = write_file_durably(creation_mark_path(), vm_base_name + "\n");
  return recorded == 0 ? 0 : marked;
}

int VM_CONTROL::clear_creation_mark() {
  int recorded = record_vm_created(kHypervisor, vm_base_name, false,
                                   slot_record_path(creation_mark_path()).c_str());
  const std::string path = creation_mark_path();
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT || recorded == 0 ? 0 : ERR_UNLINK;
  // Whatever else stands there (a directory, a link, a FIFO) is no record of
  // ours and would keep the record from being written: it is cleared, a
  // link removed and never followed.
  if (!S_ISREG(info.st_mode)) {
    driver_log("NOTE: %s in the slot is not a file: it is removed.\n", kCreationMark);
    if (S_ISDIR(info.st_mode)) remove_tree(path);
  }
  int cleared = delete_file_durably(path);
  return recorded == 0 ? 0 : cleared;
}

// For slot /slots/3 and VM job_a this is /slots/3/job_a/job_a.vbox, the place where createvm puts
// it when given the slot as its base folder.
std::string VM_CONTROL::settings_file_path() {
  std::string slot;
  current_directory(slot);
  return slot + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
}

// VirtualBox keeps the previous settings beside the current ones with the suffix "-prev"; both go,
// so nothing of the old VM is left to be picked up.
void VM_CONTROL::remove_settings_files() {
  delete_file(settings_file_path().c_str());
  delete_file((settings_file_path() + "-prev").c_str());
}

int VM_CONTROL::remove_incomplete_vm(const std::string& id, const STOP_TOKEN& stop) {
  // A copy still running (its record damaged after it started) holds the
  // VM: VirtualBox removes none while it runs.
  vm_name = id;
  if (power_off_vm(stop) != 0) return ERR_PROCESS_DIDNT_EXIT;
  // Without --delete: VirtualBox deletes none of the files the VM uses, so
  // the slot's disk image stays whatever the VM got as far as attaching. The
  // media it registered are closed by the stale-registration clean-up that
  // creation runs next, and its settings file goes here, so that a new one
  // can be written; not while the VM is still registered, whose settings
  // VirtualBox would write again.
  VBOX_COMMAND command("unregistervm \"<vm>\" ", {{"vm", id}});
  std::string output;
  int rc = run_vboxmanage(command, output, "unregister incomplete VM", CLEAN_UP_STEP, stop);
  if (rc != 0 && check_registration(stop, CLEAN_UP_STEP).state != VM_NOT_REGISTERED) {
    driver_log("ERROR: VM %s could not be removed: %s\n", id.c_str(), describe_code(rc).c_str());
    return rc;
  }
  remove_settings_files();
  return 0;
}

bool VM_CONTROL::vm_settings_file_exists() { return file_exists(settings_file_path().c_str()); }

int VM_CONTROL::register_existing_vm(const APP_INIT_DATA& aid, const STOP_TOKEN& stop) {
  vm_name = vm_base_name;
  driver_log("Register VM. (%s, slot#%d) \n", vm_name.c_str(), aid.slot);
  std::string slot;
  current_directory(slot);
  VBOX_COMMAND command("registervm \"<slot>/<vm>/<vm>.vbox\" ", {{"slot", slot}, {"vm", vm_name}});
  std::string output;
  return run_vboxmanage(command, output, "register", REPORT_AND_RETRY, stop,
                        [this, &stop] { return vm_known(stop); });
}

bool VM_CONTROL::vm_known(const STOP_TOKEN& stop) {
  return check_registration(stop).state == VM_REGISTERED;
}

bool VM_CONTROL::disk_image_registered(const STOP_TOKEN& stop) {
  std::string slot;
  current_directory(slot);
  VBOX_COMMAND command("showhdinfo \"<slot>/<disk_image_file>\" ",
                       {{"slot", slot}, {"disk_image_file", disk_image_file}});
  std::string output;
  if (run_vboxmanage(command, output, "hdd registration", QUIET_ONCE, stop) != 0) return false;
  return output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
         output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
         output.find("does not match the value") == std::string::npos;
}

int VM_CONTROL::run_creation_step(const VBOX_COMMAND& command, const char* item,
                                  bool stop_on_failure, const STOP_TOKEN& stop,
                                  const EFFECT_LOOKUP& effect_done) {
  std::string output;
  // A call without an answer that is made again is noted: the first may
  // have done what the second is then refused for.
  const EFFECT_LOOKUP noted = [&] {
    const bool done = effect_done && effect_done();
    if (!done) creation_call_unanswered_ = true;
    return done;
  };
  if (stop_on_failure) {
    return run_vboxmanage(command, output, item, REPORT_AND_RETRY, stop, noted);
  }
  run_vboxmanage(command, output, item, QUIET_ONCE, stop, noted);
  return 0;
}

// Builds the command piece by piece, because option names and the controller model depend on the
// version. Above 4.3.0, type sata with model AHCI gives --add "sata" --controller "AHCI"
// --hostiocache off --portcount 3. At 4.3.0 or below, sata always gets IntelAHCI and
// --sataportcount 3.
VBOX_COMMAND VM_CONTROL::disk_controller_command() {
  VBOX_COMMAND command(
      "storagectl \"<vm>\" --name \"Hard Disk Controller\" --add \"<vm_disk_controller_type>\" ",
      {{"vm", vm_name}, {"vm_disk_controller_type", vm_disk_controller_type}});
  const VBOX_COMMAND::VALUES model = {{"vm_disk_controller_model", vm_disk_controller_model}};
  bool newer_than_4_3_0 = version_newer_than(4, 3, 0);
  if (newer_than_4_3_0) {
    command.append("--controller \"<vm_disk_controller_model>\" ", model);
  } else if (is_sata(vm_disk_controller_type)) {
    command.append("--controller \"IntelAHCI\" ");
  } else {
    command.append("--controller \"<vm_disk_controller_model>\" ", model);
  }
  command.append("--hostiocache off ");
  if (is_sata(vm_disk_controller_type)) {
    // Three ports are what create_vm needs at most: 0 for the ISO image or the fixed disk, 1 for
    // the cache disk and 2 for the Guest Additions.
    command.append(newer_than_4_3_0 ? "--portcount 3" : "--sataportcount 3");
  }
  return command;
}

int VM_CONTROL::set_up_port_forwarding(const STOP_TOKEN& stop) {
  set_network_enabled(true, stop);
  if (pf_guest_port != 0) {
    PORT_FORWARD rule;
    rule.guest_port = pf_guest_port;
    rule.host_port = pf_host_port;
    rule.is_remote = false;
    if (pf_host_port == 0) {
      int port = 0;
      int rc = get_free_port(port);
      if (rc != 0) return rc;
      rule.host_port = port;
      pf_host_port = port;
    }
    port_forwards.push_back(rule);
  }
  for (const PORT_FORWARD& forward : port_forwards) {
    driver_log("forwarding host port %d to guest port %d\n", forward.host_port, forward.guest_port);
    char rule[128];
    snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", forward.is_remote ? "" : "127.0.0.1",
             forward.host_port, forward.guest_port);
    VBOX_COMMAND command("modifyvm \"<vm>\" --natpf1 \"<rule>\" ",
                         {{"vm", vm_name}, {"rule", rule}});
    int rc = run_creation_step(command, "add updated port forwarding rule", true, stop);
    if (rc != 0) return rc;
  }
  return 0;
}

int VM_CONTROL::enable_remote_desktop(const STOP_TOKEN& stop) {
  if (!vrde_extension_pack_installed(stop)) {
    driver_log("Required extension pack not installed, remote desktop not enabled.\n");
    return 0;
  }
  int port = 0;
  int rc = get_free_port(port);
  if (rc != 0) return rc;
  remote_desktop_port = port;
  // The server accepts anyone (authentication type null), so it listens on
  // the loopback address only; the client announces it as localhost.
  VBOX_COMMAND command(
      "modifyvm \"<vm>\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
      "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport <remote_desktop_port> ",
      {{"vm", vm_name}, {"remote_desktop_port", std::to_string(remote_desktop_port)}});
  return run_creation_step(command, "remote desktop", true, stop);
}

int VM_CONTROL::create_vm(const APP_INIT_DATA& aid, const STOP_TOKEN& stop) {
  vm_name = vm_base_name;
  driver_log("Create VM. (%s, slot#%d) \n", vm_name.c_str(), aid.slot);
  std::string slot;
  current_directory(slot);
  const VBOX_COMMAND::VALUES values = {
      {"vm", vm_name},
      {"slot", slot},
      {"os_name", os_name},
      {"vm_description", vm_description},
      {"vm_cpu_count", vm_cpu_count},
      {"memory_size_mb", memory_size_mb},
      {"iso_image_file", iso_image_file},
      {"guest_additions_iso", guest_additions_iso},
      {"cache_disk_file", cache_disk_file},
      {"disk_image_file", disk_image_file},
      {"floppy_image_file", floppy_image_file},
  };
  auto step = [&](const char* message, const char* command_template, const char* item,
                  bool stop_on_failure) {
    if (message) driver_log("%s", message);
    return run_creation_step(VBOX_COMMAND(command_template, values), item, stop_on_failure, stop);
  };
  int rc;
  // A mark left by an earlier VM of this name must not vouch for this one.
  clear_creation_mark();

  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    driver_log("Updating drive controller type and model for desired configuration.\n");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "AHCI";
  }

  // A createvm that gave no answer may have made the VM; or written its
  // settings file and no more, which would make a new createvm fail.
  const EFFECT_LOOKUP vm_made = [this, &stop] {
    if (vm_known(stop)) return true;
    remove_settings_files();
    return false;
  };
  rc = run_creation_step(
      VBOX_COMMAND(
          "createvm --name \"<vm>\" --basefolder \"<slot>\" --ostype \"<os_name>\" --register",
          values),
      "create", true, stop, vm_made);
  if (rc != 0) return rc;
  step(nullptr, "modifyvm \"<vm>\" --description \"<vm_description>\" ", "modifydescription",
       false);
  driver_log("Setting CPU Count for VM. (%s)\n", vm_cpu_count.c_str());
  rc = step(nullptr, "modifyvm \"<vm>\" --cpus <vm_cpu_count> ", "modifycpu", true);
  if (rc != 0) return rc;
  driver_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
  rc = step(nullptr, "modifyvm \"<vm>\" --memory <memory_size_mb> ", "modifymem", true);
  if (rc != 0) return rc;
  rc = step("Setting Chipset Options for VM.\n", "modifyvm \"<vm>\" --acpi on --ioapic on ",
            "modifychipset", true);
  if (rc != 0) return rc;
  rc = step("Setting Boot Options for VM.\n",
            "modifyvm \"<vm>\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ", "modifyboot",
            true);
  if (rc != 0) return rc;
  rc = step("Setting Network Configuration for VM.\n",
            "modifyvm \"<vm>\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
            "modifynetwork", true);
  if (rc != 0) return rc;
  step("Disabling USB Support for VM.\n", "modifyvm \"<vm>\" --usb off ", "modifyusb", false);
  step("Disabling COM Port Support for VM.\n", "modifyvm \"<vm>\" --uart1 off --uart2 off ",
       "modifycom", false);
  step("Disabling LPT Port Support for VM.\n", "modifyvm \"<vm>\" --lpt1 off --lpt2 off ",
       "modifylpt", false);
  step("Disabling Audio Support for VM.\n", "modifyvm \"<vm>\" --audio none ", "modifyaudio",
       false);
  step("Disabling Clipboard Support for VM.\n", "modifyvm \"<vm>\" --clipboard disabled ",
       "modifyclipboard", false);
  step("Disabling Drag and Drop Support for VM.\n", "modifyvm \"<vm>\" --draganddrop disabled ",
       "modifydragdrop", false);

  const ACCELERATION_VERDICT acceleration = decide_acceleration(aid, vm_cpu_count, os_name);
  for (const std::string& message : acceleration.messages) driver_log_lines("%s", message.c_str());
  if (acceleration.unsupported) return ERR_INVALID_PARAM;
  if (acceleration.switch_off) {
    rc = step("Disabling hardware acceleration support for virtualization.\n",
              "modifyvm \"<vm>\" --hwvirtex off ", "VT-x/AMD-V support", true);
    if (rc != 0) return rc;
  }

  driver_log("Adding storage controller to VM.\n");
  rc = run_creation_step(disk_controller_command(), "add storage controller (fixed disk)", true,
                         stop);
  if (rc != 0) return rc;
  if (enable_floppyio) {
    rc = step(nullptr, "storagectl \"<vm>\" --name \"Floppy Controller\" --add floppy ",
              "add storage controller (floppy)", true);
    if (rc != 0) return rc;
  }
  if (enable_isocontextualization) {
    driver_log("Adding virtual ISO 9660 disk drive to VM. (%s)\n", iso_image_file.c_str());
    rc = step(nullptr,
              "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
              "--type dvddrive --medium \"<slot>/<iso_image_file>\" ",
              "storage attach (ISO 9660 image)", true);
    if (rc != 0) return rc;
    rc = step("Adding VirtualBox Guest Additions to VM.\n",
              "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" --port 2 --device 0 "
              "--type dvddrive --medium \"<guest_additions_iso>\" ",
              "storage attach (guest additions image)", true);
    if (rc != 0) return rc;
    if (enable_cache_disk) {
      driver_log("Adding virtual cache disk drive to VM. (%s)\n", cache_disk_file.c_str());
      rc = step(nullptr,
                "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                "--type hdd --setuuid \"\" --medium \"<slot>/<cache_disk_file>\" ",
                "storage attach (cached disk)", true);
      if (rc != 0) return rc;
    }
  } else {
    driver_log("Adding virtual disk drive to VM. (%s)\n", disk_image_file.c_str());
    rc = step(nullptr,
              "storageattach \"<vm>\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
              "--type hdd --setuuid \"\" --medium \"<slot>/<disk_image_file>\" ",
              "storage attach (fixed disk)", true);
    if (rc != 0) return rc;
  }
  if (version_newer_than(4, 2, 0)) {
    rc = step("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
              "bandwidthctl \"<vm>\" add \"<vm>_net\" --type network --limit 1024G ",
              "network throttle group (add)", true);
    if (rc != 0) return rc;
  }
  if (enable_floppyio) {
    floppy.reset(new FloppyIO(floppy_image_file.c_str()));
    if (!floppy->ready()) {
      driver_log_lines(
          "Creating virtual floppy image failed.\nError Code '%d' Error Message '%s'\n",
          floppy->error_code, floppy->error_log.c_str());
      return ERR_FWRITE;
    }
    rc = step("Adding virtual floppy disk drive to VM.\n",
              "storageattach \"<vm>\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
              "--medium \"<slot>/<floppy_image_file>\" ",
              "storage attach (floppy disk)", true);
    if (rc != 0) return rc;
  }
  if (enable_network) {
    rc = set_up_port_forwarding(stop);
    if (rc != 0) return rc;
  }
  if (enable_remotedesktop) {
    driver_log("Enabling remote desktop for VM.\n");
    rc = enable_remote_desktop(stop);
    if (rc != 0) return rc;
  }
  if (enable_shared_directory) {
    rc = step("Enabling shared directory for VM.\n",
              "sharedfolder add \"<vm>\" --name \"shared\" --hostpath \"<slot>/shared\"",
              "enable shared dir", true);
    if (rc != 0) return rc;
  }
  rc = write_creation_mark();
  // The VM is complete all the same: the task runs on. Only a restart would
  // take it for incomplete, and build it afresh.
  if (rc != 0) {
    driver_log(
        "WARNING: Could not record that the VM was created (%s): should this run be cut "
        "short, the next one creates the VM afresh.\n",
        describe_code(rc).c_str());
  }
  return 0;
}
