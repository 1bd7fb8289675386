// Queries: --version, list, showvminfo, showhdinfo.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "tools/vboxmanage/commands.h"
#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

namespace {

// A value as showvminfo --machinereadable writes it: quotes, backslashes and
// line breaks escaped, so no value can pose as another key.
std::string machine_value(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // Adds only the backslash; the character itself follows at the end of the loop body. Line
    // breaks are replaced by two characters and so skip that last step. The value a"b becomes
    // "a\"b" with its outer quotes.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Falls back to "unknown" if uname fails, so callers can put the result straight into their text.
std::string kernel_release() {
  struct utsname names;
  return uname(&names) == 0 ? names.release : "unknown";
}

// Takes the value after the colon on the first "model name" line, so on a machine with several
// processors the first one stands for all. If the file or the line is missing, a fixed text is
// returned.
std::string cpu_description() {
  std::string text;
  if (read_whole_file("/proc/cpuinfo", text)) {
    size_t at = text.find("model name");
    if (at != std::string::npos) {
      size_t colon = text.find(':', at);
      size_t end = text.find('\n', at);
      // The colon has to be on the same line, or text from a later line would be taken. If the
      // file ends without a line break, end is npos and the comparison still holds.
      if (colon != std::string::npos && colon < end) {
        size_t start = text.find_first_not_of(' ', colon + 1);
        // Fails when only blanks follow the colon, because the first non-blank is then the line
        // break itself or lies beyond it.
        if (start < end) return text.substr(start, end - start);
      }
    }
  }
  return "Stand-in processor";
}

// Prints the host report from a mix of real values, such as memory and kernel release, and fixed
// ones, such as the 2400 MHz speed. A positive processor count in the scenario overrides the real
// one.
void host_info(Call& call) {
  const Scenario& s = call.scenario;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, so anything not positive becomes one processor and the
  // report has at least one entry.
  int processors = s.processors > 0 ? s.processors : static_cast<int>(online > 0 ? online : 1);
  long pages = sysconf(_SC_PHYS_PAGES);
  long free_pages = sysconf(_SC_AVPHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // The leading 1LL makes the product long long, which matters where long has 32 bits. The shift
  // turns bytes into megabytes: 2097152 pages of 4096 bytes give 8192. If the system does not
  // report a value, a fixed figure is used.
  long long memory_mb = pages > 0 && page > 0 ? (1LL * pages * page) >> 20 : 4096;
  long long free_mb = free_pages > 0 && page > 0 ? (1LL * free_pages * page) >> 20 : 2048;
  std::string release = kernel_release();
  std::string cpu = cpu_description();
  // Reused for each formatted block, so it must be appended to call.out before the next snprintf.
  // An overlong processor description is cut off at the buffer's size and cannot run past it.
  char text[512];
  call.out += "Host Information:\n\n";
  call.out += "Host time: " + iso_time(static_cast<double>(time(nullptr))) + "Z\n";
  snprintf(text, sizeof text,
           "Processor online count: %d\nProcessor count: %d\nProcessor online core count: %d\n"
           "Processor core count: %d\nProcessor supports HW virtualization: yes\n"
           "Processor supports PAE: yes\nProcessor supports long mode: yes\n"
           "Processor supports nested HW virtualization: yes\n",
           processors, processors, processors, processors);
  call.out += text;
  for (int i = 0; i < processors; ++i) {
    snprintf(text, sizeof text, "Processor#%d speed: 2400 MHz\nProcessor#%d description: %s\n", i,
             i, cpu.c_str());
    call.out += text;
  }
  snprintf(text, sizeof text,
           "Memory size: %lld MByte\nMemory available: %lld MByte\nOperating system: Linux\n"
           "Operating system version: %s\n",
           memory_mb, free_mb, release.c_str());
  call.out += text;
}

std::string guest_additions_path(Call& call) {
  // Tests the flag and not the text, so a scenario can also set an empty path and have it reported
  // as such.
  if (call.scenario.guest_additions_set) return call.scenario.guest_additions;
  // The image VirtualBox installs beside itself; created on first use.
  std::string path = call.home.dir + "/VBoxGuestAdditions.iso";
  // Written only if missing, so an existing image is left alone. The path is returned even if the
  // write fails.
  if (!file_exists(path)) write_file_atomic(path, "stand-in Guest Additions image\n");
  return path;
}

// Printing the properties is not purely a read: the last line calls guest_additions_path, which
// may create the image file.
void system_properties(Call& call) {
  call.out +=
      "API version:                     7_0\n"
      "Minimum guest RAM size:          4 Megabytes\n"
      "Maximum guest RAM size:          2097152 Megabytes\n"
      "Minimum guest CPU count:         1\n"
      "Maximum guest CPU count:         64\n"
      "Default machine folder:          " +
      call.home.dir +
      "/Machines\n"
      "Default hard disk format:        VDI\n"
      "Log history count:               3\n"
      "Default Guest Additions ISO:     " +
      guest_additions_path(call) + "\n";
}

void extension_packs(Call& call) {
  const Scenario& s = call.scenario;
  if (!s.oracle_extpack) {
    call.out += "Extension Packs: 0\n";
    return;
  }
  // The pack carries the version of VirtualBox it belongs to.
  size_t revision_at = s.version.find_first_of("r_");
  std::string version = s.version.substr(0, revision_at);
  // Searches from the end, because a packager's suffix can stand between the version and the
  // revision.
  size_t r = s.version.rfind('r');
  std::string revision = r == std::string::npos ? "" : s.version.substr(r + 1);
  // An "r" can also belong to a word, as in "7.0_rc", where the rest would be "c". Anything but
  // digits is dropped and the revision is printed empty.
  if (revision.find_first_not_of("0123456789") != std::string::npos) revision.clear();
  call.out += "Extension Packs: 1\n";
  call.out += std::string("Pack no. 0:   ") +
              (s.version_at_least(7, 1) ? "Oracle VirtualBox Extension Pack"
                                        : "Oracle VM VirtualBox Extension Pack") +
              "\n";
  call.out += "Version:        " + version + "\nRevision:       " + revision + "\n";
  call.out += "Edition:        \n";
  call.out += s.version_at_least(7, 0)
                  ? "Description:    Oracle Cloud Infrastructure integration, Host Webcam, "
                    "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
                  : "Description:    USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
                    "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n";
  call.out +=
      "VRDE Module:    VBoxVRDP\n"
      "Usable:         true\n"
      "Why unusable:   \n";
}

// Prints the media of one type in registry order. The blank line goes before each entry but the
// first, so the output neither starts nor ends with one. Parent, type and format lines are written
// for disks only.
void list_media(Call& call, const std::string& type) {
  bool first = true;
  for (const auto& m : call.registry.media) {
    if (m.type != type) continue;
    if (!first) call.out += "\n";
    first = false;
    call.out += "UUID:           " + m.uuid + "\n";
    if (type == "disk") call.out += "Parent UUID:    base\n";
    // The state is not stored but worked out now from whether the file exists, so a deleted image
    // shows as inaccessible while it is still registered.
    call.out +=
        std::string("State:          ") + (file_exists(m.path) ? "created" : "inaccessible") + "\n";
    if (type == "disk") call.out += "Type:           normal (base)\n";
    call.out += "Location:       " + m.path + "\n";
    if (type == "disk") call.out += "Storage format: VDI\n";
    auto users = call.registry.vms_using(m.path);
    if (!users.empty()) {
      call.out += "In use by VMs:  ";
      for (size_t i = 0; i < users.size(); ++i)
        call.out += (i ? ", " : "") + users[i]->name + " (UUID: " + users[i]->uuid + ")";
      call.out += "\n";
    }
  }
}

// Writes one key=value line per fact for scripts to parse. Free text goes through machine_value,
// while UUIDs, states and numbers are written directly. New fields that can hold user text need
// the same escaping.
void machine_readable(Call& call, const Vm& vm) {
  std::string& o = call.out;
  o += "name=" + machine_value(vm.name) + "\n";
  o += "groups=\"/\"\n";
  o += "ostype=" + machine_value(vm.os_type) + "\n";
  o += "UUID=\"" + vm.uuid + "\"\n";
  o += "CfgFile=" + machine_value(vm.settings_file) + "\n";
  o += "SnapFldr=" + machine_value(vm.folder() + "/Snapshots") + "\n";
  o += "LogFldr=" + machine_value(vm.folder() + "/Logs") + "\n";
  // setting returns a pointer, which is null when the option was never set. The defaults 128 and 1
  // are then printed. Both lines are written without quotes, unlike the settings in the loop
  // below.
  const std::string* memory = vm.setting("memory");
  const std::string* cpus = vm.setting("cpus");
  o += "memory=" + (memory ? *memory : std::string("128")) + "\n";
  o += "cpus=" + (cpus ? *cpus : std::string("1")) + "\n";
  o += "VMState=\"" + vm.state + "\"\n";
  o += "VMStateChangeTime=\"" + iso_time(vm.state_since) + "\"\n";
  o += "cpuexecutioncap=" + std::to_string(vm.cpu_cap) + "\n";
  for (const auto& kv : vm.settings) {
    // These two were printed above, with their defaults, and would otherwise appear twice.
    if (kv.first == "memory" || kv.first == "cpus") continue;
    o += kv.first + "=" + machine_value(kv.second) + "\n";
  }
  for (size_t i = 0; i < vm.controllers.size(); ++i) {
    const auto& c = vm.controllers[i];
    std::string n = std::to_string(i);
    o += "storagecontrollername" + n + "=" + machine_value(c.name) + "\n";
    o += "storagecontrollertype" + n + "=\"" + c.model + "\"\n";
    o += "storagecontrollerportcount" + n + "=\"" + std::to_string(c.port_count) + "\"\n";
    o += "storagecontrollerbootable" + n + "=\"on\"\n";
  }
  for (const auto& a : vm.attachments) {
    // The key joins controller, port and device, as in "SATA-0-0"="/vms/web/web.vdi". The key is
    // quoted and escaped as well, because the controller name is the user's own text.
    std::string where = std::to_string(a.port) + "-" + std::to_string(a.device);
    o += machine_value(a.controller + "-" + where) + "=" +
         machine_value(a.path.empty() ? "emptydrive" : a.path) + "\n";
    const Medium* m = call.registry.find_medium(a.path, medium_type_of(a.type));
    // The UUID line appears only if the attached file is a registered medium of the matching type.
    if (m) o += machine_value(a.controller + "-ImageUUID-" + where) + "=\"" + m->uuid + "\"\n";
  }
  for (size_t i = 0; i < vm.port_forwards.size(); ++i)
    o += "Forwarding(" + std::to_string(i) + ")=" + machine_value(vm.port_forwards[i]) + "\n";
  for (size_t i = 0; i < vm.bandwidth_groups.size(); ++i) {
    const auto& b = vm.bandwidth_groups[i];
    o += "BandwidthGroup" + std::to_string(i) + "=" +
         machine_value(b.name + "," + b.type + "," + b.limit) + "\n";
  }
  for (size_t i = 0; i < vm.shared_folders.size(); ++i) {
    // Shared folders are numbered from 1, whereas controllers, forwarding rules and bandwidth
    // groups start at 0.
    std::string n = std::to_string(i + 1);
    o += "SharedFolderNameMachineMapping" + n + "=" + machine_value(vm.shared_folders[i].name) +
         "\n";
    o += "SharedFolderPathMachineMapping" + n + "=" +
         machine_value(vm.shared_folders[i].host_path) + "\n";
  }
  for (size_t i = 0; i < vm.snapshots.size(); ++i) {
    // The first snapshot has no suffix and the next ones get -1, -2 and so on, giving
    // SnapshotName, SnapshotName-1, SnapshotName-2.
    std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
    o += "SnapshotName" + suffix + "=" + machine_value(vm.snapshots[i].name) + "\n";
    o += "SnapshotUUID" + suffix + "=\"" + vm.snapshots[i].uuid + "\"\n";
  }
  // The machine stores just the UUID of its current snapshot, so the name has to be looked up. If
  // no snapshot matches, both lines are left out.
  for (const auto& s : vm.snapshots) {
    if (s.uuid != vm.current_snapshot) continue;
    o += "CurrentSnapshotName=" + machine_value(s.name) + "\n";
    o += "CurrentSnapshotUUID=\"" + s.uuid + "\"\n";
  }
  o += "description=" + machine_value(vm.description) + "\n";
}

// A shorter report for people, with values printed unescaped. The description comes last, since it
// may run over several lines.
void human_readable(Call& call, const Vm& vm) {
  std::string& o = call.out;
  const std::string* memory = vm.setting("memory");
  o += "Name:                        " + vm.name + "\n";
  o += "Groups:                      /\n";
  o += "Guest OS:                    " + vm.os_type + "\n";
  o += "UUID:                        " + vm.uuid + "\n";
  o += "Config file:                 " + vm.settings_file + "\n";
  o += "Memory size:                 " + (memory ? *memory : std::string("128")) + "MB\n";
  o += "State:                       " + vm.state + " (since " + iso_time(vm.state_since) + ")\n";
  o += "CPU exec cap:                " + std::to_string(vm.cpu_cap) + "%\n";
  for (const auto& a : vm.attachments)
    o += a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) +
         "): " + (a.path.empty() ? "Empty" : a.path) + "\n";
  o += "Description:\n" + vm.description + "\n";
}

}  // namespace

// Returns the warning about the missing kernel driver, or an empty string when the driver is
// loaded, so a caller can print the result as it is. Distribution packages get their own advice in
// place of a setup command.
std::string kernel_driver_warning(const Scenario& s) {
  if (s.vboxdrv_loaded) return "";
  if (s.distribution_package) {
    return "WARNING: The character device /dev/vboxdrv does not exist.\n"
           "\t Please install the virtualbox-dkms package and the appropriate\n"
           "\t headers, most likely linux-headers-generic.\n\n"
           "\t You will not be able to start VMs until this problem is fixed.\n";
  }
  // The newest version must be tested first: 7.0 also satisfies the 5.0 test and would otherwise
  // get the older command. Versions below 5.0 fall through to the init script.
  const char* setup = s.version_at_least(5, 1)   ? "sudo /sbin/vboxconfig"
                      : s.version_at_least(5, 0) ? "sudo /sbin/rcvboxdrv setup"
                                                 : "sudo /etc/init.d/vboxdrv setup";
  return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (" +
         kernel_release() +
         ") or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           " +
         setup +
         "\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n";
}

int cmd_version(Call& call) {
  call.out += call.scenario.version + "\n";
  return 0;
}

// Sends each list type to its printer. An unknown type is a syntax error, and an empty list prints
// nothing and still succeeds.
int cmd_list(Call& call) {
  if (call.args.size() < 2) return syntax_error(call, "Missing subcommand for \"list\" command");
  const std::string& what = call.args[1];
  if (what == "hostinfo") {
    host_info(call);
  } else if (what == "systemproperties") {
    system_properties(call);
  } else if (what == "extpacks") {
    extension_packs(call);
  } else if (what == "vms" || what == "runningvms") {
    // Both lists share the loop and the line format. For runningvms a machine is listed if its
    // state implies a VM process, the same test that locks its settings elsewhere.
    for (const auto& vm : call.registry.vms)
      if (what == "vms" || state_has_process(vm.state))
        call.out += "\"" + vm.name + "\" {" + vm.uuid + "}\n";
  } else if (what == "hdds") {
    list_media(call, "disk");
  } else if (what == "dvds") {
    list_media(call, "dvd");
  } else if (what == "floppies") {
    list_media(call, "floppy");
  } else {
    return syntax_error(call, "Unknown list type '" + what + "'");
  }
  return 0;
}

// Checks the options before looking the machine up, so a bad option is reported even if the
// machine does not exist either.
int cmd_showvminfo(Call& call) {
  if (call.args.size() < 2) return syntax_error(call, "VM name or UUID required");
  bool machine = false;
  for (size_t i = 2; i < call.args.size(); ++i) {
    const std::string& a = call.args[i];
    if (a == "--machinereadable")
      machine = true;
    else if (a != "--details")
      return syntax_error(call, "Invalid parameter '" + a + "'");
  }
  Vm* vm = find_vm_or_report(call, call.args[1]);
  if (!vm) return 1;
  if (machine)
    machine_readable(call, *vm);
  else
    human_readable(call, *vm);
  return 0;
}

int cmd_showhdinfo(Call& call) {
  if (call.args.size() != 2) return syntax_error(call, "Disk name or UUID required");
  // The command word itself is args[0], and it decides the type passed to the lookup. Called as
  // showhdinfo, the handler looks for disks.
  std::string type = call.args[0] == "showhdinfo" ? "disk" : "";
  std::string id = call.args[1];
  Medium* m = call.registry.find_medium(id, type);
  // Tries the text as typed first, then as an absolute path, so a UUID and a relative file name
  // both work.
  if (!m) m = call.registry.find_medium(absolute(id), type);
  if (!m) {
    std::string path = absolute(id);
    // Tells two failures apart: the file does not exist at all, or it exists but was never
    // registered as a medium. Each has its own exit code.
    if (!file_exists(path))
      return vbox_error(call.err,
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        FILE_ERROR, "MediumWrap");
    return vbox_error(call.err, "Could not find an open hard disk with location '" + path + "'",
                      OBJECT_NOT_FOUND, "VirtualBoxWrap");
  }
  struct stat info;
  // If the file cannot be examined the size is 0, so a registered medium whose file is gone still
  // gets a full report. The shift by 20 gives whole megabytes rounded down, so a file of 1.5 MB
  // shows as 1.
  long long size = stat(m->path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
  call.out += "UUID:           " + m->uuid + "\n";
  call.out += "Parent UUID:    base\n";
  call.out +=
      std::string("State:          ") + (file_exists(m->path) ? "created" : "inaccessible") + "\n";
  call.out += "Type:           normal (base)\n";
  call.out += "Location:       " + m->path + "\n";
  call.out += "Storage format: VDI\n";
  call.out += "Format variant: dynamic default\n";
  call.out += "Capacity:       " + std::to_string(size >> 20) + " MBytes\n";
  call.out += "Size on disk:   " + std::to_string(size >> 20) + " MBytes\n";
  call.out += "Encryption:     disabled\n";
  auto users = call.registry.vms_using(m->path);
  if (!users.empty()) {
    call.out += "In use by VMs:  ";
    for (size_t i = 0; i < users.size(); ++i)
      call.out += (i ? ", " : "") + users[i]->name + " (UUID: " + users[i]->uuid + ")";
    call.out += "\n";
  }
  return 0;
}

}  // namespace vboxstandin
