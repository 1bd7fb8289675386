// Host and hypervisor detection: the VirtualBox user home, the version, the
// Guest Additions image, whether the service answers and whether the remote
// desktop extension pack is installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/str_util.h"
#include "records/app_init_data.h"
#include "vm/vm_control.h"

namespace {

// The two wordings of VirtualBox's warning that its kernel driver is missing:
// the vendor's package checks for the module, distribution packages for the
// device. VirtualBox prints it before the output of every command.
const char* const kDriverWarnings[] = {
    "The vboxdrv kernel module is not loaded.",
    "The character device /dev/vboxdrv does not exist.",
};

}  // namespace

// Reads three runs of digits parted by dots from the start of the text and ignores whatever
// follows the third, so "7.0.14r161095" gives 7, 0 and 14, while "7.0" fails at the missing second
// dot. The output arguments are written only on success.
bool parse_version(const std::string& version, int& major, int& minor, int& release) {
  int numbers[3] = {0, 0, 0};
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= version.size() || version[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    long value = 0;
    while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
      // Digits past this limit are consumed but not added: the largest value that can still grow
      // is 99999999, which becomes at most 999999999 and so fits an int.
      if (value < 100000000) value = value * 10 + (version[pos] - '0');
      ++pos;
    }
    // Each number needs at least one digit, so "7..1" is refused.
    if (pos == start) return false;
    numbers[k] = static_cast<int>(value);
  }
  major = numbers[0];
  minor = numbers[1];
  release = numbers[2];
  return true;
}

// The last line that parses as a version wins, because warnings are printed before the answer. If
// no line parses, the whole output is returned without its line breaks, so the result may be no
// version at all.
std::string version_from_output(const std::string& output) {
  int major, minor, release;
  std::string found;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // The line is returned whole, suffix included, so a carriage return left here would end up in
    // the stored version.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (parse_version(line, major, minor, release)) found = line;
    start = end + 1;
  }
  if (!found.empty()) return found;
  for (char c : output) {
    if (c != '\r' && c != '\n') found += c;
  }
  return found;
}

// Returns the wording without its "WARNING: " prefix, which check_host_ready puts back when it
// logs it; an empty string means no warning.
std::string vboxdrv_warning_in(const std::string& output) {
  for (const char* warning : kDriverWarnings) {
    if (output.find(std::string("WARNING: ") + warning) != std::string::npos) return warning;
  }
  return std::string();
}

bool extension_pack_listed(const std::string& output) {
  // The pack was renamed in VirtualBox 7.1.
  bool pack = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
              output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
  return pack && output.find("VBoxVRDP") != std::string::npos;
}

// The user home is settled first because child processes inherit VBOX_USER_HOME as it stands when
// they are started.
int VM_CONTROL::prepare_environment(const APP_INIT_DATA& aid, const STOP_TOKEN& stop) {
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home) {
    vbox_user_home = user_home;
  } else if (home) {
    vbox_user_home = std::string(home) + "/.VirtualBox";
  }
  // This replaces either choice made above, even a VBOX_USER_HOME that was already set. A
  // project_dir of "/a/projects/x" gives "/a/projects/x/../virtualbox", a folder beside the
  // project's own.
  if (aid.using_sandbox || !home) {
    vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
    if (!file_exists(vbox_user_home.c_str())) make_dir(vbox_user_home.c_str());
    if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
      driver_log("Failed to modify the VBOX_USER_HOME path.\n");
    }
  }
  int rc = detect_version(stop);
  if (rc != 0) return rc;
  return find_guest_additions_iso(stop);
}

int VM_CONTROL::detect_version(const STOP_TOKEN& stop) {
  VBOX_COMMAND command("--version ");
  std::string output;
  int rc = run_vboxmanage(command, output, "version check", REPORT_AND_RETRY, stop);
  // Version and driver warning are taken from the output even when the command failed;
  // check_host_ready falls back on the stored warning later.
  vbox_version = version_from_output(output);
  vboxdrv_warning = vboxdrv_warning_in(output);
  return rc;
}

int VM_CONTROL::find_guest_additions_iso(const STOP_TOKEN& stop) {
  VBOX_COMMAND command("list systemproperties");
  std::string output;
  int rc = run_vboxmanage(command, output, "guest additions", REPORT_AND_RETRY, stop);
  const char label[] = "Default Guest Additions ISO:";
  size_t at = output.find(label);
  // A missing label outranks the command's own result; once a path is found, that result is
  // returned instead.
  if (at == std::string::npos) return ERR_NOT_FOUND;
  size_t start = at + strlen(label);
  size_t end = output.find('\n', start);
  std::string path =
      output.substr(start, end == std::string::npos ? std::string::npos : end - start);
  strip_whitespace(path);
  guest_additions_iso = path;
  if (guest_additions_iso.empty()) return ERR_NOT_FOUND;
  return rc;
}

// Strictly newer: 7.0.14 is newer than 7.0.12 but not than 7.0.14. A stored version that does not
// parse counts as not newer.
bool VM_CONTROL::version_newer_than(int major, int minor, int release) const {
  int a, b, c;
  if (!parse_version(vbox_version, a, b, c)) return false;
  if (a != major) return a > major;
  if (b != minor) return b > minor;
  return c > release;
}

// The checks after the command can only withdraw readiness, and a later failure replaces an
// earlier reason, so a missing kernel driver is what the caller is told when several fail.
bool VM_CONTROL::check_host_ready(std::string& reason, const STOP_TOKEN& stop) {
  bool ready = false;
  VBOX_COMMAND command("list hostinfo ");
  std::string output;
  if (run_vboxmanage(command, output, "host info", REPORT_AND_RETRY, stop) == 0) ready = true;
  if (output.empty()) {
    driver_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
    reason = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (output.find("Processor count:") == std::string::npos) {
    driver_log("WARNING: Communication with VM Hypervisor failed.\n");
    reason = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // The warning may have come with the version query only.
  std::string warning = vboxdrv_warning_in(output);
  if (warning.empty()) warning = vboxdrv_warning;
  // A driver warning makes the host unready even if the query itself succeeded.
  if (!warning.empty()) {
    driver_log_lines("WARNING: %s\nWARNING: Please update/recompile VirtualBox kernel drivers.\n",
                     warning.c_str());
    reason = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

bool VM_CONTROL::vrde_extension_pack_installed(const STOP_TOKEN& stop) {
  VBOX_COMMAND command("list extpacks");
  std::string output;
  // A failed query gives the same answer as a pack that is not installed.
  if (run_vboxmanage(command, output, "extpack detection", QUIET_ONCE, stop) != 0) return false;
  return extension_pack_listed(output);
}
