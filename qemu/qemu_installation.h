// The QEMU a task runs under: where its two programs are and whether its
// version can run vmtender's VMs. Used by QEMU VM control at a task's start
// and by `vmtender --doctor`, so that both say the same.
//
// The programs are the ones the environment names (VMTENDER_QEMU for the
// emulator, VMTENDER_QEMU_IMG for qemu-img), else the first found on PATH,
// else in the places distributions install them outside PATH (Red Hat and
// its kin: /usr/libexec/qemu-kvm).
#pragma once

#include <string>

#include "lib/stop_token.h"

// Older QEMUs refuse -action, and lack the snapshot jobs.
constexpr int kQemuMinimumMajor = 6;
constexpr int kQemuMinimumMinor = 0;

// QEMU's seccomp filter: no obsolete system calls, no change of its
// privileges, no new processes, no change of its own scheduling or limits.
extern const char kQemuSandbox[];

struct QEMU_INSTALLATION {
  std::string qemu;      // the emulator's path; "" when none was found
  std::string qemu_img;  // qemu-img's path; "" when none was found
  std::string version;   // as the emulator gives it ("7.2.22"); "" when unread
  bool sandbox = false;  // built with its seccomp sandbox, and takes kQemuSandbox
  // Why QEMU tasks cannot run here, as a sentence without its end; "" when they can.
  std::string problem;
  bool stopped = false;  // a stop cut the version query short: nothing is known

};

// The version is asked of the emulator within a time limit that stop can
// cut short (then stopped, and a problem).
QEMU_INSTALLATION find_qemu_installation(const STOP_TOKEN& stop);

// The version in the first line of `qemu-system-x86_64 --version`
// ("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7)"): its text and its
// first two numbers. False when the line has none.
bool parse_qemu_version(const std::string& output, std::string& version, int& major, int& minor);
