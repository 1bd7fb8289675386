// The real test guest under QEMU for the tests labelled "qemu": its boot disk
// (built by the ctest fixture into VMTENDER_GUEST_DISK), a slot with the disk
// and a shared directory, a QEMU_CONTROL set up for it, and waits on what the
// guest prints. Tests skip, saying why, where QEMU or the disk is missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/unique_fd.h"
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

// An HTTP server on the host that answers every connection with its page,
// until it is destroyed: the services a networked guest may or may not reach.
class PAGE_SERVER {
 public:
  // Listens on a free port of the IPv4 address; port() is 0 when it cannot.
  PAGE_SERVER(const std::string& address, const std::string& page);
  ~PAGE_SERVER();
  PAGE_SERVER(const PAGE_SERVER&) = delete;
  PAGE_SERVER& operator=(const PAGE_SERVER&) = delete;
  int port() const { return port_; }

 private:
  void serve();

  std::string page_;
  UNIQUE_FD listener_, stop_read_, stop_write_;
  int port_ = 0;
  std::thread thread_;
};

// An IPv4 address of this host other than its loopback ("the outside" to a
// guest), "" when it has none.
std::string outside_address();
