// The folder of a QEMU VM, <slot>/<vm_base_name>/: what VirtualBox keeps in
// a VM's folder and its registry, QEMU VM control keeps here (the qcow2
// copy of the disk with its snapshots, the settings chosen at creation,
// QEMU's monitor socket, pid file, copy of the console and the network
// relay's ends). Every file the
// folder holds is named here, so that the creation, the start, the search
// for a VM left running and the removal agree on them.
#pragma once

#include <sys/types.h>

#include <string>

struct QEMU_VM_FOLDER {
  static const char kDiskCopy[];   // the qcow2 copy of the disk image
  static const char kCacheCopy[];  // the same of the cache disk of an ISO job
  static const char kSettings[];
  // QEMU binds its monitor by this name, started in the folder: a socket
  // address holds at most 107 bytes, however deep the slot is.
  static const char kQmpSocket[];
  static const char kPidFile[];
  // QEMU's ends of the network relay (qemu/network_relay.h).
  static const char kGuestFramesSocket[];
  static const char kPassedFramesFifo[];

  std::string path;

  std::string file(const char* name) const { return path + "/" + name; }
  // The pid in the pid file when a live QEMU of this folder wrote it (its
  // command line names the pid file, so a pid taken over by another process
  // is not it), else 0.
  pid_t running_vm() const;
  // Removes every file the VM keeps here, then the folder itself.
  void remove() const;
};
