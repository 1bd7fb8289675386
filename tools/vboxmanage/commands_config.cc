// Building and removing VMs and media: createvm, registervm, unregistervm,
// modifyvm, storagectl, storageattach, bandwidthctl, sharedfolder, closemedium.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/vboxmanage/commands.h"
#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

namespace {

// Handlers that create, change and remove machines, their hardware settings and their media,
// working on the registry held in the Call. A typical handler parses its options into locals,
// finds the machine, refuses if a VM process holds it, checks the request against what exists, and
// then edits the machine in place and sets config_changed. Checks come before edits so that a
// refused command leaves the machine as it was. createvm and registervm add machines to the
// registry, storageattach adds media to it, and unregistervm and closemedium take entries out and
// can delete the files behind them.
double now_seconds() { return static_cast<double>(time(nullptr)); }

// Creates each missing level of the path in turn. Starting at 1 skips the leading slash, so "/a/b"
// calls mkdir for "/a" at position 2 and for "/a/b" at the end of the string. An empty path
// creates nothing and succeeds.
bool make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      // A level that is already there is normal, because parents are usually shared, so EEXIST
      // does not stop the walk. On any other failure errno is left set for the caller's message.
      if (mkdir(dir.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Exact and case-sensitive: "On" or "1" is refused.
bool is_on_off(const std::string& v) { return v == "on" || v == "off"; }

// A medium for the file, registered on first use as VirtualBox does when a
// file is attached.
Medium& register_medium(Registry& registry, const std::string& path, const std::string& type) {
  // The result refers to an element of registry.media in both cases. Use it before anything else
  // adds or removes media, because either can move the elements.
  Medium* m = registry.find_medium(path, type);
  if (m) return *m;
  registry.media.push_back({new_uuid(), type, path});
  return registry.media.back();
}

// Gives storageattach and closemedium the same message and exit code for a file that is not on
// disk.
int missing_file(Call& call, const std::string& path) {
  return vbox_error(call.err,
                    "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                    FILE_ERROR, "MediumWrap");
}

// Validates one modifyvm option value; an empty reason means it is fine.
std::string check_modify_value(const std::string& key, const std::string& value) {
  // Switch options that take just the words on and off. A key that matches no check in this
  // function is accepted with whatever value it has, so a new option that needs validation must be
  // added to one of these lists or tests.
  static const char* const on_off[] = {
      "acpi",     "ioapic", "usb", "natdnsproxy1", "cableconnected1",
      "hwvirtex", "vrde",   "pae", "nestedpaging", "rtcuseutc"};
  for (const char* k : on_off)
    if (key == k && !is_on_off(value)) return "Invalid --" + key + " argument '" + value + "'";
  // Receives the parsed number in the range tests below. In each test parse_int comes first, so n
  // is compared only after the text proved to be a number.
  int n = 0;
  if (key == "cpus" && (!parse_int(value, n) || n < 1 || n > 64))
    return "Invalid --cpus argument '" + value + "'";
  if (key == "memory" && (!parse_int(value, n) || n < 4))
    return "Invalid --memory argument '" + value + "'";
  // Zero is allowed for these two, unlike cpus, which starts at 1, and memory, which starts at 4.
  if ((key == "nicspeed1" || key == "vram") && (!parse_int(value, n) || n < 0))
    return "Invalid --" + key + " argument '" + value + "'";
  // Matches by prefix so that boot1 to boot4 share one test. The caller has already limited the
  // keys to its known list, where no other name starts with "boot"; adding one there would send it
  // through this device check too.
  if (key.compare(0, 4, "boot") == 0) {
    static const char* const devices[] = {"none", "floppy", "dvd", "disk", "net"};
    if (std::find_if(std::begin(devices), std::end(devices),
                     [&](const char* d) { return value == d; }) == std::end(devices))
      return "Invalid boot device '" + value + "'";
  }
  // Compares the whole key, so related options such as nictype1 and nicpromisc1 are not held to
  // this list.
  if (key == "nic1") {
    static const char* const kinds[] = {"none",   "null",     "nat",        "bridged",
                                        "intnet", "hostonly", "natnetwork", "generic"};
    if (std::find_if(std::begin(kinds), std::end(kinds),
                     [&](const char* d) { return value == d; }) == std::end(kinds))
      return "Invalid type '" + value + "' specfied for NIC 1";
  }
  return "";
}

// Adds a NAT forwarding rule "name,proto,hostip,hostport,guestip,guestport".
std::string add_port_forward(Vm& vm, const std::string& rule) {
  // Splits at every comma and keeps empty fields, because both addresses may be left out.
  // "ssh,tcp,,2222,,22" gives six parts: ssh, tcp, empty, 2222, empty, 22.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // The last field has no comma after it, so it is taken to the end of the string and pushed
    // before the loop stops. A rule with no comma at all therefore yields one part, which the
    // count test then refuses.
    size_t comma = rule.find(',', start);
    parts.push_back(
        rule.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  int host_port = 0, guest_port = 0;
  // The count has to be tested first: the conditions after it index parts up to 5 and rely on the
  // short circuit. Ports run from 1 to 65535, and the protocol must be lower case.
  if (parts.size() != 6 || (parts[1] != "tcp" && parts[1] != "udp") ||
      !parse_int(parts[3], host_port) || host_port < 1 || host_port > 65535 ||
      !parse_int(parts[5], guest_port) || guest_port < 1 || guest_port > 65535)
    return "Invalid NAT port-forwarding rule '" + rule + "'";
  // An unnamed rule gets a name made of protocol, host port and guest port, so ",tcp,,2222,,22" is
  // stored as tcp_2222_22. This must happen before the loop, which compares names, and it gives
  // "--natpf1 delete" something to refer to.
  if (parts[0].empty()) parts[0] = parts[1] + "_" + parts[3] + "_" + parts[5];
  for (const auto& existing : vm.port_forwards) {
    std::string name = existing.substr(0, existing.find(','));
    if (name == parts[0]) return "A NAT rule of this name already exists";
    // Cuts protocol, host address and host port out of the stored rule, which lie between its
    // first and fourth commas. A clash needs all three to be equal as text, so tcp and udp can
    // share a host port, as can two different host addresses. The guest side plays no part.
    size_t c1 = existing.find(',');
    size_t c2 = existing.find(',', c1 + 1);
    size_t c3 = existing.find(',', c2 + 1);
    size_t c4 = existing.find(',', c3 + 1);
    if (existing.substr(c1 + 1, c2 - c1 - 1) == parts[1] &&
        existing.substr(c2 + 1, c3 - c2 - 1) == parts[2] &&
        existing.substr(c3 + 1, c4 - c3 - 1) == parts[3])
      return "A NAT rule for this host port and this host IP already exists";
  }
  // Stored as one comma-joined string with the name first. The duplicate test above, the delete
  // branch of cmd_modifyvm and showvminfo all depend on that layout.
  vm.port_forwards.push_back(parts[0] + "," + parts[1] + "," + parts[2] + "," + parts[3] + "," +
                             parts[4] + "," + parts[5]);
  return "";
}

// Limits and controller models for one kind of bus. The maxima are counts, not highest indexes, so
// valid ports run from 0 to max_ports - 1 and devices from 0 to max_devices - 1. default_model
// also appears in models, so it can be named explicitly.
struct BusInfo {
  const char* bus;
  const char* default_model;
  int max_ports;
  int max_devices;
  std::vector<const char*> models;
};

// Looks the bus up without regard to case; the names in the table must stay lower case for that to
// work. The table is static, so the returned pointer stays valid for the life of the process. An
// unknown bus gives null.
const BusInfo* bus_info(const std::string& bus) {
  static const BusInfo buses[] = {
      {"ide", "PIIX4", 2, 2, {"PIIX3", "PIIX4", "ICH6"}},
      {"sata", "IntelAhci", 30, 1, {"IntelAhci"}},
      {"scsi", "LsiLogic", 16, 1, {"LsiLogic", "BusLogic"}},
      {"sas", "LsiLogicSas", 255, 1, {"LsiLogicSas"}},
      {"floppy", "I82078", 1, 2, {"I82078"}},
      {"usb", "USB", 8, 1, {"USB"}},
      {"pcie", "NVMe", 255, 1, {"NVMe"}},
      {"virtio", "VirtIO", 255, 1, {"VirtIO"}},
  };
  for (const auto& b : buses)
    if (lower(bus) == b.bus) return &b;
  return nullptr;
}

// Matches the name exactly, case included. The pointer refers to an element of vm.controllers, so
// it must not be kept across an insertion or removal there.
StorageController* find_controller(Vm& vm, const std::string& name) {
  for (auto& c : vm.controllers)
    if (c.name == name) return &c;
  return nullptr;
}

// The result is ignored on purpose: cleanup tries files that may not exist, such as older logs,
// and must go on when one is missing.
void remove_file_quietly(const std::string& path) { unlink(path.c_str()); }

}  // namespace

// Writes a settings file for a new machine and, with --register, adds the machine to the registry.
// Without --register the file just stays on disk, where registervm can pick it up later.
int cmd_createvm(Call& call) {
  std::string name, base_folder, os_type = "Other", uuid;
  bool do_register = false;
  const auto& a = call.args;
  for (size_t i = 1; i < a.size();) {
    // Takes the option name up to an equals sign, so "--name=web" and "--name web" both give
    // "--name". With no equals sign find returns npos and the whole argument is kept.
    std::string opt = a[i].substr(0, a[i].find('='));
    std::string value;
    if (opt == "--register") {
      do_register = true;
      ++i;
    } else if (opt == "--name" || opt == "--basefolder" || opt == "--ostype" || opt == "--uuid" ||
               opt == "--groups" || opt == "--default") {
      // --default is a plain flag here and must not swallow the next argument. --groups goes on to
      // option_value, so its value is consumed, but it is not stored.
      if (opt == "--default") {
        ++i;
        continue;
      }
      // The loop header has no increment: option_value moves i past the option and its value. A
      // branch that does not call it has to advance i itself, or the loop would not end.
      if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
      if (opt == "--name")
        name = value;
      else if (opt == "--basefolder")
        base_folder = value;
      else if (opt == "--ostype")
        os_type = value;
      else if (opt == "--uuid")
        uuid = lower(value);
    } else {
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    }
  }
  if (name.empty()) return syntax_error(call, "Parameter --name is required");
  // The name becomes both a folder name and a file name. A slash would add levels to the path, and
  // "." or ".." would name the base folder or its parent instead of a new folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    return vbox_error(call.err, "Invalid machine name '" + name + "'", E_INVALIDARG_CODE,
                      "VirtualBoxWrap");
  if (base_folder.empty()) base_folder = call.home.dir + "/Machines";
  // Made absolute before it goes into the settings path, so the stored path does not depend on the
  // directory the command was run from.
  base_folder = absolute(base_folder);
  Vm vm;
  vm.uuid = uuid.empty() ? new_uuid() : uuid;
  vm.name = name;
  vm.os_type = os_type;
  // With base folder /vms and name web this is /vms/web/web.vbox, so each machine gets its own
  // folder.
  vm.settings_file = base_folder + "/" + name + "/" + name + ".vbox";
  vm.state_since = now_seconds();
  // Tested whether or not --register was given, so an existing configuration is not overwritten.
  if (file_exists(vm.settings_file))
    return vbox_error(call.err, "Machine settings file '" + vm.settings_file + "' already exists",
                      FILE_ERROR, "VirtualBoxWrap");
  // Both lookups are needed: a new name can come with a --uuid that is already taken, and a fresh
  // UUID with a name that is. An unregistered machine cannot clash, so the test is skipped for it.
  if (do_register && (call.registry.find_vm(name) || call.registry.find_vm(vm.uuid)))
    return vbox_error(call.err, "A machine named '" + name + "' is already registered",
                      OBJECT_IN_USE, "VirtualBoxWrap");
  // The folder must exist before the file can be written, and the short circuit keeps that order.
  // The registry has not been touched yet, so a failure here registers nothing.
  if (!make_dirs(vm.folder()) || !write_file_atomic(vm.settings_file, settings_file_text(vm)))
    return vbox_error(
        call.err,
        "Could not create the settings file '" + vm.settings_file + "' (" + strerror(errno) + ")",
        FILE_ERROR, "VirtualBoxWrap");
  call.out += "Virtual machine '" + name + "' is created" + (do_register ? " and registered" : "") +
              ".\nUUID: " + vm.uuid + "\nSettings file: '" + vm.settings_file + "'\n";
  if (do_register) {
    service_log(call.home, "Machine '" + name + "' {" + vm.uuid + "} created and registered");
    call.registry.vms.push_back(vm);
  }
  return 0;
}

// Adds the machine described by an existing settings file. The file is read and parsed first, and
// the registry changes only once the UUID and the name are both known to be free.
int cmd_registervm(Call& call) {
  if (call.args.size() != 2) return syntax_error(call, "Incorrect number of parameters");
  std::string path = absolute(call.args[1]);
  std::string text, error;
  if (!read_whole_file(path, text))
    return vbox_error(call.err,
                      "Could not find file for the machine '" + path + "' (VERR_FILE_NOT_FOUND)",
                      FILE_ERROR, "VirtualBoxWrap");
  Vm vm;
  if (!parse_settings_file(text, vm, error))
    return vbox_error(call.err, "Error in " + path + ": " + error, XML_ERROR, "VirtualBoxWrap");
  if (call.registry.find_vm(vm.uuid))
    return vbox_error(call.err, "A machine with UUID {" + vm.uuid + "} is already registered",
                      OBJECT_IN_USE, "VirtualBoxWrap");
  if (call.registry.find_vm(vm.name))
    return vbox_error(call.err, "A machine named '" + vm.name + "' is already registered",
                      OBJECT_IN_USE, "VirtualBoxWrap");
  // The path given on the command line becomes the machine's settings path, so a machine whose
  // folder was moved is registered at its present place.
  vm.settings_file = path;
  // Only the configuration and a saved state come from the file; no process does.
  if (vm.state != "saved") vm.state = "poweroff";
  // Clears what belongs to a run of the machine. A "saved" state survives the line above, and any
  // other state text, "running" included, has become "poweroff".
  vm.pid = 0;
  vm.pid_start = 0;
  vm.cpu_cap = 100;
  vm.state_since = now_seconds();
  // Makes the attached files known as media too. Empty drives have no path, and files that are
  // gone are skipped without an error, so the machine still registers while its attachment entry
  // stays as it was.
  for (const auto& att : vm.attachments)
    if (!att.path.empty() && file_exists(att.path))
      register_medium(call.registry, att.path, medium_type_of(att.type));
  service_log(call.home, "Machine '" + vm.name + "' {" + vm.uuid + "} registered from " + path);
  call.registry.vms.push_back(vm);
  return 0;
}

// Takes a machine out of the registry and, with --delete, also removes its files and the hard
// disks nobody else uses. The steps below depend on their order.
int cmd_unregistervm(Call& call) {
  const auto& a = call.args;
  if (a.size() < 2) return syntax_error(call, "VM name or UUID required");
  bool delete_files = false;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--delete")
      delete_files = true;
    else
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
  }
  Vm* found = find_vm_or_report(call, a[1]);
  if (!found) return 1;
  // A copy, because found points into the list that is erased from below, while the name, paths
  // and attachments are needed until the end.
  Vm vm = *found;
  if (state_has_process(vm.state))
    return vbox_error(call.err,
                      "Cannot unregister the machine '" + vm.name + "' while it is locked",
                      INVALID_OBJECT_STATE);
  // Snapshots block a plain unregister. With --delete they do not, since the machine is being
  // discarded as a whole.
  if (!delete_files && !vm.snapshots.empty())
    return vbox_error(call.err,
                      "Cannot unregister the machine '" + vm.name + "' because it has " +
                          std::to_string(vm.snapshots.size()) + " snapshots",
                      INVALID_OBJECT_STATE);
  auto& vms = call.registry.vms;
  // Erases by UUID, which stays unique even if two names were alike. From here on the machine's
  // own attachments no longer count in registry lookups.
  vms.erase(std::remove_if(vms.begin(), vms.end(), [&](const Vm& v) { return v.uuid == vm.uuid; }),
            vms.end());
  service_log(call.home, "Machine '" + vm.name + "' {" + vm.uuid + "} unregistered");
  if (!delete_files) return 0;
  // Hard disks only this VM used are deleted with it; shared ones and
  // DVD and floppy images stay.
  for (const auto& att : vm.attachments) {
    // The machine has already left the registry, so vms_using reports other machines only. If this
    // ran before the erase, the machine would count as a user of its own disks and none would be
    // deleted.
    if (att.type != "hdd" || att.path.empty() || !call.registry.vms_using(att.path).empty())
      continue;
    auto& media = call.registry.media;
    // Drops the medium entry along with the file, so the registry does not go on listing a disk
    // that was just deleted.
    media.erase(std::remove_if(media.begin(), media.end(),
                               [&](const Medium& m) { return m.path == att.path; }),
                media.end());
    remove_file_quietly(att.path);
  }
  remove_file_quietly(vm.settings_file);
  remove_file_quietly(vm.settings_file + "-prev");
  remove_file_quietly(vm.log_path());
  // Removes the rotated logs with suffixes .1 to .3, the same number that "list systemproperties"
  // prints as the log history count.
  for (int i = 1; i <= 3; ++i) remove_file_quietly(vm.log_path() + "." + std::to_string(i));
  remove_file_quietly(call.home.run_file(vm.uuid));
  // rmdir removes a directory only if it is empty, so anything else the user put there keeps the
  // folder alive. The two subfolders go first, because the machine folder cannot be removed while
  // they exist.
  rmdir((vm.folder() + "/Logs").c_str());
  rmdir((vm.folder() + "/Snapshots").c_str());
  rmdir(vm.folder().c_str());
  call.out += progress_bar();
  return 0;
}

// Applies any number of options to a copy of the machine and stores the copy at the end. If the
// fifth option is bad, the first four are dropped with it. Options are handled left to right, so a
// repeated setting is passed to set_setting again in that order.
int cmd_modifyvm(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  // Changing settings needs the session that the VM process of a running VM
  // holds, as with VirtualBox; a scenario may let the cable through.
  bool only_cable = call.scenario.cable_while_running;
  // One option other than the cable switch is enough to require the lock. Only arguments that
  // start with two dashes are looked at, since the others are values. The 17 characters compared
  // are exactly "--cableconnected1", so the form "--cableconnected1=off" matches as well.
  for (size_t i = 2; i < a.size(); ++i)
    if (a[i].compare(0, 2, "--") == 0 && a[i].compare(0, 17, "--cableconnected1") != 0)
      only_cable = false;
  if (state_has_process(vm->state) && !only_cable) return session_locked(call, *vm);
  // All edits below go to this copy. The early returns need no undo, because the registered
  // machine has not changed.
  Vm changed = *vm;
  for (size_t i = 2; i < a.size();) {
    if (a[i].compare(0, 2, "--") != 0)
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    // Strips the two dashes and anything from the equals sign on. In "--memory=2048" the sign is
    // at index 8, so 8 - 2 = 6 characters are taken and the key is "memory".
    std::string key = a[i].substr(
        2, a[i].find('=') == std::string::npos ? std::string::npos : a[i].find('=') - 2);
    std::string value;
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for --" + key);
    if (key == "description") {
      changed.description = value;
    } else if (key == "ostype") {
      changed.os_type = value;
    } else if (key == "natpf1") {
      // "delete" is followed by one more argument, the rule name. option_value has already moved i
      // past "delete", so a[i] is that name and i++ steps over it; otherwise the loop would read
      // the name as an option.
      if (value == "delete") {
        if (i >= a.size()) return syntax_error(call, "Missing rule name for --natpf1 delete");
        std::string rule_name = a[i++];
        auto& rules = changed.port_forwards;
        // Compares the text before the first comma, which is where add_port_forward puts the rule
        // name, including a generated one such as tcp_2222_22.
        auto it = std::find_if(rules.begin(), rules.end(), [&](const std::string& r) {
          return r.substr(0, r.find(',')) == rule_name;
        });
        if (it == rules.end())
          return vbox_error(call.err, "Could not find a NAT rule named '" + rule_name + "'",
                            OBJECT_NOT_FOUND, "NATEngineWrap");
        rules.erase(it);
      } else {
        // Checks the new rule against the copy, so it also sees rules added or deleted earlier on
        // the same command line. Deleting a rule and adding its replacement in one call works.
        std::string reason = add_port_forward(changed, value);
        if (!reason.empty())
          return vbox_error(call.err, reason, E_INVALIDARG_CODE, "NATEngineWrap");
      }
    } else if (key == "uart1" || key == "uart2" || key == "lpt1" || key == "lpt2") {
      // These ports take two values unless switched off. "--uart1 0x3F8 4" is stored as the single
      // setting "0x3F8 4", and "off" takes no second argument.
      if (value != "off") {
        if (i >= a.size()) return syntax_error(call, "Missing IRQ for --" + key);
        value += " " + a[i++];
      }
      changed.set_setting(key, value);
    } else {
      // clang-format off
      static const char* const known[] = {
          "cpus", "memory", "acpi", "ioapic", "boot1", "boot2", "boot3", "boot4", "nic1",
          "natdnsproxy1", "cableconnected1", "usb", "audio", "audio-driver", "clipboard",
          "clipboard-mode", "draganddrop", "drag-and-drop", "hwvirtex", "nicspeed1", "vrde",
          "vrdeextpack", "vrdeauthlibrary", "vrdeauthtype", "vrdeport", "vrdeaddress",
          "vrdeproperty", "vrdemulticon", "vrdereusecon", "vram", "pae", "nestedpaging",
          "graphicscontroller", "rtcuseutc", "nictype1", "macaddress1", "nicpromisc1",
          "nicbandwidthgroup1", "natnet1", "largepages", "vtxvpid", "vtxux", "chipset",
          "firmware", "longmode", "x2apic", "paravirtprovider", "hpet", "mouse", "keyboard",
          "accelerate3d", "biosbootmenu"};
      // clang-format on
      if (std::find_if(std::begin(known), std::end(known),
                       [&](const char* k) { return key == k; }) == std::end(known))
        return syntax_error(call, "Invalid parameter '--" + key + "'");
      // Reached only for a key in the list above, so a misspelled option is reported as unknown
      // and not as a bad value. Keys without a rule in check_modify_value are stored as given.
      std::string reason = check_modify_value(key, value);
      if (!reason.empty()) return syntax_error(call, reason);
      changed.set_setting(key, value);
    }
  }
  // Set on the copy just before it replaces the registered machine, so the flag and the new
  // settings arrive together.
  changed.config_changed = true;
  *vm = changed;
  return 0;
}

// Works in three ways: --remove deletes a controller, --add creates one, and neither of them
// changes an existing one. --remove is tested first, so it wins if --add is given too.
int cmd_storagectl(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  std::string name, bus, model, host_io_cache, port_count;
  bool remove = false;
  for (size_t i = 2; i < a.size();) {
    std::string opt = a[i].substr(0, a[i].find('='));
    std::string value;
    if (opt == "--remove") {
      remove = true;
      ++i;
      continue;
    }
    // --bootable is accepted with its value, but no branch below stores it.
    if (opt != "--name" && opt != "--add" && opt != "--controller" && opt != "--hostiocache" &&
        opt != "--portcount" && opt != "--sataportcount" && opt != "--bootable")
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
    if (opt == "--name")
      name = value;
    else if (opt == "--add")
      bus = value;
    else if (opt == "--controller")
      model = value;
    else if (opt == "--hostiocache")
      host_io_cache = value;
    else if (opt == "--portcount" || opt == "--sataportcount")
      port_count = value;
  }
  if (name.empty()) return syntax_error(call, "Storage controller name not specified");
  if (state_has_process(vm->state)) return session_locked(call, *vm);
  if (remove) {
    if (!find_controller(*vm, name))
      return vbox_error(call.err, "Could not find a storage controller named '" + name + "'",
                        OBJECT_NOT_FOUND);
    // Attachments refer to their controller by name, so they go with it. Left behind, they would
    // point at nothing, or reappear on a later controller of the same name.
    auto& atts = vm->attachments;
    atts.erase(std::remove_if(atts.begin(), atts.end(),
                              [&](const Attachment& att) { return att.controller == name; }),
               atts.end());
    auto& ctls = vm->controllers;
    ctls.erase(std::remove_if(ctls.begin(), ctls.end(),
                              [&](const StorageController& c) { return c.name == name; }),
               ctls.end());
    vm->config_changed = true;
    return 0;
  }
  // Without --add the name must belong to an existing controller. Only the host I/O cache setting
  // is applied in this branch.
  if (bus.empty()) {
    StorageController* existing = find_controller(*vm, name);
    if (!existing)
      return vbox_error(call.err, "Could not find a storage controller named '" + name + "'",
                        OBJECT_NOT_FOUND);
    if (!host_io_cache.empty()) existing->host_io_cache = host_io_cache == "on";
    vm->config_changed = true;
    return 0;
  }
  const BusInfo* info = bus_info(bus);
  if (!info) return syntax_error(call, "Invalid --add argument '" + bus + "'");
  if (find_controller(*vm, name))
    return vbox_error(call.err, "Storage controller named '" + name + "' already exists",
                      OBJECT_IN_USE);
  // Built up locally and added to the machine only after model, cache and port count have passed,
  // so a bad option leaves no half-configured controller.
  StorageController c;
  c.name = name;
  c.bus = info->bus;
  c.model = info->default_model;
  if (!model.empty()) {
    // "ahci" is accepted as a short form of the table's IntelAhci. Both sides are compared in
    // lower case, but the spelling from the table is stored, so "AHCI" and "intelahci" both end up
    // as "IntelAhci".
    std::string wanted = lower(model) == "ahci" ? "intelahci" : lower(model);
    bool fits = false;
    // Searches the models of the chosen bus only, so "--add ide --controller LsiLogic" is refused
    // although LsiLogic is valid for scsi.
    for (const char* m : info->models) {
      if (lower(m) == wanted) {
        c.model = m;
        fits = true;
      }
    }
    if (!fits) return syntax_error(call, "Invalid --controller argument '" + model + "'");
  }
  if (!host_io_cache.empty()) {
    if (!is_on_off(host_io_cache))
      return syntax_error(call, "Invalid --hostiocache argument '" + host_io_cache + "'");
    c.host_io_cache = host_io_cache == "on";
  }
  c.port_count = c.bus == std::string("sata") ? 30 : info->max_ports;
  // A requested count replaces the default if it lies between 1 and the bus limit. For ide that
  // means 1 or 2.
  if (!port_count.empty()) {
    int n = 0;
    if (!parse_int(port_count, n) || n < 1 || n > info->max_ports)
      return syntax_error(call, "Invalid --portcount argument '" + port_count + "'");
    c.port_count = n;
  }
  vm->controllers.push_back(c);
  vm->config_changed = true;
  return 0;
}

// Puts a medium or an empty drive into one slot of a controller, or clears the slot with --medium
// none. A slot is the combination of controller name, port and device.
int cmd_storageattach(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  std::string controller, port_text = "0", device_text = "0", type, medium, set_uuid;
  bool have_set_uuid = false;
  for (size_t i = 2; i < a.size();) {
    std::string opt = a[i].substr(0, a[i].find('='));
    std::string value;
    if (opt != "--storagectl" && opt != "--port" && opt != "--device" && opt != "--type" &&
        opt != "--medium" && opt != "--setuuid" && opt != "--mtype" && opt != "--nonrotational" &&
        opt != "--discard")
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
    if (opt == "--storagectl")
      controller = value;
    else if (opt == "--port")
      port_text = value;
    else if (opt == "--device")
      device_text = value;
    else if (opt == "--type")
      type = value;
    else if (opt == "--medium")
      medium = value;
    else if (opt == "--setuuid") {
      set_uuid = value;
      // Records that --setuuid was given at all, because its value may be empty and the string
      // alone could not show the difference.
      have_set_uuid = true;
    }
  }
  if (controller.empty()) return syntax_error(call, "Storage controller name not specified");
  if (medium.empty()) return syntax_error(call, "Medium not specified");
  if (state_has_process(vm->state)) return session_locked(call, *vm);
  StorageController* c = find_controller(*vm, controller);
  if (!c)
    return vbox_error(call.err, "Could not find a controller named '" + controller + "'",
                      OBJECT_NOT_FOUND);
  const BusInfo* info = bus_info(c->bus);
  int port = 0, device = 0;
  // A sata controller is limited by its own port count: with --portcount 4 the valid ports are 0
  // to 3. Other buses use the limit from the table, so ide allows ports 0 and 1 with devices 0 and
  // 1.
  int max_port = (c->bus == "sata" ? c->port_count : info->max_ports) - 1;
  int max_device = info->max_devices - 1;
  // The options were kept as text until now so that the message can quote exactly what the user
  // typed, even if it is not a number. Left out, both default to "0".
  if (!parse_int(port_text, port) || !parse_int(device_text, device) || port < 0 ||
      port > max_port || device < 0 || device > max_device)
    return vbox_error(call.err,
                      "The port and/or device parameter are out of range: port=" + port_text +
                          " (must be in range [0, " + std::to_string(max_port) +
                          "]), device=" + device_text + " (must be in range [0, " +
                          std::to_string(max_device) + "])",
                      E_INVALIDARG_CODE);
  auto& atts = vm->attachments;
  auto at_slot = [&](const Attachment& att) {
    return att.controller == controller && att.port == port && att.device == device;
  };
  // Detaching needs no --type, which is why it comes before the type checks. Clearing a slot that
  // is already empty succeeds.
  if (medium == "none") {
    atts.erase(std::remove_if(atts.begin(), atts.end(), at_slot), atts.end());
    vm->config_changed = true;
    return 0;
  }
  // Only a floppy bus has an obvious drive type. The others can carry hard disks or DVD drives, so
  // the user has to say which.
  if (type.empty()) {
    if (c->bus != "floppy") return syntax_error(call, "Argument --type must be specified");
    type = "fdd";
  }
  if (type != "hdd" && type != "dvddrive" && type != "fdd")
    return syntax_error(call, "Invalid --type argument '" + type + "'");
  // Refuses both mismatches at once: a floppy drive on another bus, and another drive type on a
  // floppy controller.
  if ((type == "fdd") != (c->bus == "floppy"))
    return vbox_error(
        call.err,
        "The device type '" + type + "' cannot be attached to controller '" + controller + "'",
        E_INVALIDARG_CODE);
  Attachment att;
  att.controller = controller;
  att.port = port;
  att.device = device;
  att.type = type;
  // "emptydrive" leaves att.path empty, which is how the rest of the code recognises a drive
  // without a medium. A hard disk cannot be in that state and is refused below.
  if (medium != "emptydrive") {
    att.path = absolute(medium);
    if (!file_exists(att.path)) return missing_file(call, att.path);
    if (type == "hdd") {
      // A hard disk may belong to one machine only. The machine's own use is passed over, so a
      // disk can be moved to another slot or attached again. DVD and floppy images are not checked
      // and can be shared.
      for (const Vm* user : call.registry.vms_using(att.path))
        if (user->uuid != vm->uuid)
          return vbox_error(call.err,
                            "Medium '" + att.path + "' is already attached to the machine '" +
                                user->name + "' (UUID: " + user->uuid + ")",
                            OBJECT_IN_USE);
    }
    Medium& m = register_medium(call.registry, att.path, medium_type_of(type));
    // An empty --setuuid value asks for a fresh UUID, and any other is stored in lower case. The
    // change is made to the registered medium itself, so it applies wherever that medium is used.
    if (have_set_uuid) m.uuid = set_uuid.empty() ? new_uuid() : lower(set_uuid);
  } else if (type == "hdd") {
    return syntax_error(call, "A hard disk drive cannot be empty");
  }
  // Empties the slot before filling it, so attaching over an existing drive replaces it and a slot
  // holds one attachment at most. It stands after the last check, so a refused command keeps the
  // old drive.
  atts.erase(std::remove_if(atts.begin(), atts.end(), at_slot), atts.end());
  atts.push_back(att);
  vm->config_changed = true;
  return 0;
}

// Lists, adds, changes or removes a machine's bandwidth groups. Listing returns before
// config_changed is set, since it alters nothing.
int cmd_bandwidthctl(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  const std::string& action = a[2];
  if (action == "list") {
    for (const auto& b : vm->bandwidth_groups)
      call.out += "Name: '" + b.name + "', Type: " + b.type + ", Limit: " + b.limit + "\n";
    return 0;
  }
  if (a.size() < 4) return syntax_error(call, "Bandwidth group name required");
  std::string group = a[3], type, limit;
  for (size_t i = 4; i < a.size();) {
    std::string opt = a[i].substr(0, a[i].find('='));
    std::string value;
    if (opt != "--type" && opt != "--limit")
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
    if (opt == "--type")
      type = value;
    else
      limit = value;
  }
  if (!limit.empty()) {
    // Accepts digits with at most one unit letter after them. For "20m" the first non-digit is at
    // 2 and is the last character, so it passes. "20mb" fails because something follows the
    // letter, "m" because no digit comes first, and "20" passes with npos.
    size_t digits = limit.find_first_not_of("0123456789");
    if (digits == 0 || (digits != std::string::npos &&
                        (digits + 1 != limit.size() ||
                         std::string("kKmMgG").find(limit[digits]) == std::string::npos)))
      return syntax_error(call, "Invalid --limit argument '" + limit + "'");
  }
  auto& groups = vm->bandwidth_groups;
  // Looked up once for all actions: add needs it to be missing, set and remove need it to be
  // there. Nothing may change the list between this line and the use of the iterator.
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const BandwidthGroup& b) { return b.name == group; });
  if (action == "add") {
    if (type != "network" && type != "disk")
      return syntax_error(call, "Invalid --type argument '" + type + "'");
    if (limit.empty()) return syntax_error(call, "Parameter --limit is required");
    if (state_has_process(vm->state)) return session_locked(call, *vm);
    if (it != groups.end())
      return vbox_error(call.err, "Bandwidth group named '" + group + "' already exists",
                        OBJECT_IN_USE, "BandwidthControlWrap");
    groups.push_back({group, type, limit});
  } else if (action == "set" || action == "remove") {
    if (it == groups.end())
      return vbox_error(call.err, "Could not find a bandwidth group named '" + group + "'",
                        OBJECT_NOT_FOUND, "BandwidthControlWrap");
    // Changing a limit has no process check, so it can be done while the machine runs. Adding and
    // removing groups is refused then.
    if (action == "set") {
      if (limit.empty()) return syntax_error(call, "Parameter --limit is required");
      it->limit = limit;
    } else {
      if (state_has_process(vm->state)) return session_locked(call, *vm);
      groups.erase(it);
    }
  } else {
    return syntax_error(call, "Invalid parameter '" + action + "'");
  }
  vm->config_changed = true;
  return 0;
}

// Adds or removes a shared folder by name. The options fill one SharedFolder, of which remove uses
// only the name.
int cmd_sharedfolder(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3 || (a[1] != "add" && a[1] != "remove"))
    return syntax_error(call, "Expected add or remove");
  Vm* vm = find_vm_or_report(call, a[2]);
  if (!vm) return 1;
  SharedFolder folder;
  bool transient = false;
  for (size_t i = 3; i < a.size();) {
    std::string opt = a[i].substr(0, a[i].find('='));
    std::string value;
    if (opt == "--readonly" || opt == "--automount" || opt == "--transient") {
      if (opt == "--readonly") folder.readonly = true;
      if (opt == "--automount") folder.automount = true;
      if (opt == "--transient") transient = true;
      ++i;
      continue;
    }
    if (opt != "--name" && opt != "--hostpath" && opt != "--auto-mount-point")
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
    if (opt == "--name")
      folder.name = value;
    else if (opt == "--hostpath")
      folder.host_path = value;
  }
  if (folder.name.empty()) return syntax_error(call, "Parameter --name is required");
  // --transient lets the command through while a VM process holds the machine; otherwise the
  // machine has to be free.
  if (state_has_process(vm->state) && !transient) return session_locked(call, *vm);
  auto& folders = vm->shared_folders;
  auto it = std::find_if(folders.begin(), folders.end(),
                         [&](const SharedFolder& f) { return f.name == folder.name; });
  if (a[1] == "remove") {
    if (it == folders.end())
      return vbox_error(call.err, "Could not find a shared folder named '" + folder.name + "'",
                        OBJECT_NOT_FOUND);
    folders.erase(it);
  } else {
    // The empty case is ruled out first, because the next test reads the first character. The path
    // must then be absolute and an existing directory on the host.
    if (folder.host_path.empty()) return syntax_error(call, "Parameter --hostpath is required");
    if (folder.host_path[0] != '/')
      return vbox_error(call.err, "Given host path '" + folder.host_path + "' is not absolute",
                        E_INVALIDARG_CODE);
    if (!is_directory(folder.host_path))
      return vbox_error(call.err,
                        "Shared folder path '" + folder.host_path + "' does not exist on the host",
                        FILE_ERROR);
    if (it != folders.end())
      return vbox_error(call.err, "Shared folder named '" + folder.name + "' already exists",
                        OBJECT_IN_USE);
    folders.push_back(folder);
  }
  vm->config_changed = true;
  return 0;
}

// Takes a medium out of the registry and, with --delete, removes its file as well. It refuses
// while any registered machine has the medium attached.
int cmd_closemedium(Call& call) {
  const auto& a = call.args;
  std::string type = "disk", id;
  bool delete_file = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--delete")
      delete_file = true;
    else if (id.empty() && (a[i] == "disk" || a[i] == "dvd" || a[i] == "floppy") && i == 1)
      type = a[i];
    else if (id.empty())
      id = a[i];
    else
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
  }
  if (id.empty()) return syntax_error(call, "Medium name or UUID required");
  Medium* m = call.registry.find_medium(id, type);
  // The first lookup uses the text as typed, which suits a UUID. The second turns it into an
  // absolute path, so a relative file name finds a medium registered under its full path.
  if (!m) m = call.registry.find_medium(absolute(id), type);
  // Copied out of the entry, since the path is still needed for deleting the file after the entry
  // is gone.
  std::string path = m ? m->path : absolute(id);
  if (m) {
    auto users = call.registry.vms_using(path);
    if (!users.empty())
      return vbox_error(call.err,
                        "Medium '" + path + "' cannot be closed because it is still attached to " +
                            std::to_string(users.size()) + " virtual machines",
                        OBJECT_IN_USE, "MediumWrap");
    // The UUID is copied first because m points into the list being changed. remove_if moves
    // elements while it runs, so comparing with m->uuid could read another medium's value.
    std::string uuid = m->uuid;
    auto& media = call.registry.media;
    media.erase(
        std::remove_if(media.begin(), media.end(), [&](const Medium& x) { return x.uuid == uuid; }),
        media.end());
  } else if (!file_exists(path)) {
    return missing_file(call, path);
  }
  if (delete_file) {
    // A file that is already gone counts as deleted, so a registered medium whose file was lost
    // can still be closed with --delete.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return vbox_error(
          call.err,
          "Could not delete the medium storage unit '" + path + "' (" + strerror(errno) + ")",
          FILE_ERROR, "MediumWrap");
    call.out += progress_bar();
  }
  return 0;
}

}  // namespace vboxstandin
