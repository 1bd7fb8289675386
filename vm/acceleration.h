// Whether a new VM gets VirtualBox's hardware acceleration: decided from the
// host's processor features, the client's version and what it saw on an
// earlier run, and the job's CPU count and guest type. Pure, so the whole
// decision is testable as a table; create_vm carries it out.
#pragma once

#include <string>
#include <vector>

struct APP_INIT_DATA;

struct ACCELERATION_VERDICT {
  // Switch acceleration off (modifyvm --hwvirtex off) before the storage is added.
  bool switch_off = false;
  // The guest is 64-bit and needs acceleration that this host cannot give:
  // creation stops with ERR_INVALID_PARAM.
  bool unsupported = false;
  // Log lines, in the order the tests ran; each may hold several lines.
  std::vector<std::string> messages;
};

// Every test that finds a reason to go without acceleration adds its message;
// the guest type then decides between switching it off and giving up.
ACCELERATION_VERDICT decide_acceleration(const APP_INIT_DATA& aid, const std::string& cpu_count,
                                         const std::string& os_name);
