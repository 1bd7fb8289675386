// The qemu-system-x86_64 command line of a task's VM, built from what the job
// asks for. Pure: QEMU VM control (qemu/qemu_control.h) fills the launch
// description and starts the program with the vector this returns.
#pragma once

#include <string>
#include <vector>

#include "hypervisor/hypervisor_control.h"

struct QEMU_LAUNCH {
  std::string program = "qemu-system-x86_64";
  std::string name;
  bool use_kvm = false;
  bool sandbox = false;  // QEMU's seccomp filter (qemu/qemu_installation.h)
  int memory_mb = 0;
  int cpu_count = 1;
  std::string disk_bus = "ide";  // "ide", or "sata" for an AHCI controller
  std::string disk_file;         // qcow2; empty in ISO mode without a cache disk
  std::string iso_file;          // ISO 9660 image, booted when set
  std::string floppy_file;       // raw floppy image, read-only to the guest
  std::string share_dir;         // exported over 9p with the tag "shared"
  bool network_device = true;
  std::vector<PORT_FORWARD> port_forwards;  // is_remote: every host address, else 127.0.0.1
  // With the network device: QEMU's ends of the network relay
  // (qemu/network_relay.h), relative like qmp_socket. The frames the guest
  // sends go out on the socket; what the relay lets through comes back
  // through the FIFO, which must exist.
  std::string guest_frames_socket;
  std::string passed_frames_fifo;
  int vnc_display = -1;  // VNC on 127.0.0.1:5900+display; -1 for none
  std::string qmp_socket;  // relative to the VM process's working directory, or absolute
  std::string pid_file;
  std::string console_file;  // QEMU writes the console there (relative like qmp_socket)
  int console_ring_bytes = 1 << 16;
  bool start_paused = true;
};

// The names the control uses for the devices it addresses later.
extern const char kQemuConsoleDevice[];  // the serial console's ring buffer
extern const char kQemuNetDevice[];      // the network link (set_link)
extern const char kQemuDiskDevice[];     // the disk whose image holds the snapshots
// Its qcow2 node, which snapshot jobs name (a VM started without the name
// has one QEMU made up, found through the device).
extern const char kQemuDiskNode[];

// Program and arguments, one option value per element (never re-split).
std::vector<std::string> qemu_command_line(const QEMU_LAUNCH& launch);

// A value inside a QEMU option list, commas doubled so that a path with a
// comma stays one value.
std::string qemu_option_value(const std::string& text);
