/*
 * Finds the emulator and qemu-img, then runs the emulator to learn its version and whether it
 * takes the sandbox options. Each step hands its result on in one QEMU_INSTALLATION, and the first
 * problem ends the search, so the fields after it keep their defaults. The emulator is run only
 * once both programs are found.
 */
#include "qemu/qemu_installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "qemu/qemu_process.h"

namespace {

// Seconds for one run of the emulator, not for the whole search: run_tool starts the time anew for
// each repeat, and a second query may follow the first.
const double kVersionTimeout = 10;

// The S_ISREG test matters because a directory that may be searched passes X_OK too. stat follows
// symbolic links, so a link to a program counts.
bool executable(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program the variable names, else the first of the names on PATH,
// else the first of the places that holds one. "" and a problem when the
// variable names no program.
std::string find_program(const char* variable, std::initializer_list<const char*> names,
                         std::initializer_list<const char*> places, std::string& problem) {
  const char* named = getenv(variable);
  // A variable set to nothing counts as unset. One that names no program ends the search here,
  // without falling back to PATH, so a mistyped setting is reported and no other QEMU is used in
  // its place.
  if (named && *named) {
    if (executable(named)) return named;
    problem = std::string(variable) + " names " + named + ", which is not an executable file";
    return "";
  }
  std::string path;
  for (const char* name : names)
    if (find_on_path(name, path)) return path;
  for (const char* place : places)
    if (executable(place)) return place;
  // Empty with no problem set: the caller tells "not found" from "wrongly named" by that, and
  // words the message itself.
  return "";
}

}  // namespace

// A const array is private to its source file unless declared extern before; the header's
// declaration gives it to the others.
const char kQemuSandbox[] = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

bool parse_qemu_version(const std::string& output, std::string& version, int& major, int& minor) {
  const std::string lead = "version ";
  size_t at = output.find(lead);
  size_t line_end = output.find('\n');
  // A "version " after the first line break does not count, so a warning printed on a line before
  // it makes the parse fail.
  if (at == std::string::npos || (line_end != std::string::npos && at > line_end)) return false;
  at += lead.size();
  size_t end = output.find_first_not_of("0123456789.", at);
  std::string text = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  int a = 0, b = 0;
  char extra = 0;
  // Two numbers are enough: "7.2.22" gives 7 and 2, with the second dot in extra, while "7" alone
  // gives one number and fails. The results are set only after this test, so a failure leaves the
  // caller's values alone.
  if (sscanf(text.c_str(), "%d.%d%c", &a, &b, &extra) < 2) return false;
  version = text;
  major = a;
  minor = b;
  return true;
}

QEMU_INSTALLATION find_qemu_installation(const STOP_TOKEN& stop) {
  QEMU_INSTALLATION found;
  found.qemu = find_program("VMTENDER_QEMU", {"qemu-system-x86_64", "qemu-kvm"},
                            {"/usr/libexec/qemu-kvm", "/usr/local/bin/qemu-system-x86_64"},
                            found.problem);
  if (!found.problem.empty()) return found;
  found.qemu_img =
      find_program("VMTENDER_QEMU_IMG", {"qemu-img"}, {"/usr/local/bin/qemu-img"}, found.problem);
  if (!found.problem.empty()) return found;
  if (found.qemu.empty()) {
    found.problem = "qemu-system-x86_64 was not found (on PATH, as /usr/libexec/qemu-kvm, or "
                    "named by VMTENDER_QEMU)";
    return found;
  }
  if (found.qemu_img.empty()) {
    found.problem = "qemu-img was not found (on PATH, or named by VMTENDER_QEMU_IMG)";
    return found;
  }
  // QEMU checks -sandbox before it prints its version: a build without
  // seccomp refuses it.
  std::string output;
  int rc = run_tool({found.qemu, "-sandbox", kQemuSandbox, "-version"}, kVersionTimeout, output,
                    stop);
  found.sandbox = rc == 0;
  // Whatever made the first query fail, other than a stop, the plain one decides whether this QEMU
  // can be used; its output replaces the first's.
  if (!found.sandbox && rc != ERR_ABORTED_ON_EXIT)
    rc = run_tool({found.qemu, "--version"}, kVersionTimeout, output, stop);
  if (rc == ERR_ABORTED_ON_EXIT) {
    found.stopped = true;
    found.problem = found.qemu + " was not asked its version to the end";
    return found;
  }
  int major = 0, minor = 0;
  if (!parse_qemu_version(output, found.version, major, minor)) {
    found.problem = found.qemu + " --version did not give its version";
    return found;
  }
  // The minor number counts only when the majors are equal: with a minimum of 6.0, 5.2 is refused
  // and 7.0 passes.
  if (major < kQemuMinimumMajor || (major == kQemuMinimumMajor && minor < kQemuMinimumMinor)) {
    found.problem = "QEMU " + found.version + " (" + found.qemu + ") is too old: vmtender needs " +
                    std::to_string(kQemuMinimumMajor) + "." + std::to_string(kQemuMinimumMinor) +
                    " or later";
  }
  return found;
}
