// The real test guest under QEMU for the tests labelled "qemu": its boot disk
// (built by the ctest fixture into VMTENDER_GUEST_DISK), a slot with the disk
// and a shared directory, a QEMU_CONTROL set up for it, and waits on what the
// guest prints. Tests skip, saying why, where QEMU or the disk is missing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qemu/qemu_control.h"
#include "tests/support/temp_dir.h"

// Empty when the guest can run here, else why not.
std::string guest_unavailable_reason();

struct GUEST_SLOT {
  TempDir dir;
  std::string path() const { return dir.path(); }
  // Copies the guest's disk in as vm_image.vdi and makes shared/.
  bool prepare();
  // A controller for the slot's VM (floppy, share and network as asked).
  std::unique_ptr<QEMU_CONTROL> controller(bool share) const;
  // Sends the text to the guest through the slot's floppy image.
  bool send_floppy(const std::string& text) const;
};

// Polls the controller until the whole console log satisfies the test, at
// most timeout seconds. True when it did.
bool wait_for_console(QEMU_CONTROL& vm, const std::function<bool(const std::string&)>& test,
                      double timeout = 120);
bool wait_for_line(QEMU_CONTROL& vm, const std::string& text, double timeout = 120);

// The number of the last (first) "heartbeat N" line at or after from; -1 when none.
long last_heartbeat(const std::string& log, size_t from = 0);
long first_heartbeat(const std::string& log, size_t from);
