// The settings a QEMU VM keeps in its folder, as VirtualBox keeps them in
// the VM's configuration: the port forwards with the host ports chosen at
// its creation, and the remote desktop port. One "key=value" line each;
// written durably (lib/durable_file.h), so a file cut short by a crash is
// never taken for a whole one. Pure; QEMU VM control reads and writes the file.
#pragma once

#include <string>
#include <vector>

#include "hypervisor/hypervisor_control.h"

struct QEMU_VM_SETTINGS {
  std::vector<PORT_FORWARD> port_forwards;
  int remote_desktop_port = 0;
};

std::string settings_text(const QEMU_VM_SETTINGS& settings);
// False when the text is cut short or holds a line of another form.
bool parse_settings(const std::string& text, QEMU_VM_SETTINGS& settings);

// A whole decimal number from 0 to 1000000 (a port, a count, megabytes).
bool parse_setting_number(const std::string& text, int& value);
