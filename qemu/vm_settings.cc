/*
 * Writes a VM's settings as key=value lines and reads them back, refusing text with an unknown
 * key, a bad number or a last line without its line feed.
 */
#include "qemu/vm_settings.h"

#include <cstdlib>

bool parse_setting_number(const std::string& text, int& value) {
  char* end = nullptr;
  long number = strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, as strtol stops at its end just as after a good number. A
  // number too big for long comes back as LONG_MAX and fails the upper bound.
  if (text.empty() || *end != '\0' || number < 0 || number > 1000000) return false;
  value = static_cast<int>(number);
  return true;
}

std::string settings_text(const QEMU_VM_SETTINGS& settings) {
  std::string text;
  for (const PORT_FORWARD& rule : settings.port_forwards) {
    // Host port 8080 to guest port 80, remote, gives "forward=8080:80:1".
    text += "forward=" + std::to_string(rule.host_port) + ":" + std::to_string(rule.guest_port) +
            ":" + (rule.is_remote ? "1" : "0") + "\n";
  }
  return text + "remote_desktop_port=" + std::to_string(settings.remote_desktop_port) + "\n";
}

bool parse_settings(const std::string& text, QEMU_VM_SETTINGS& settings) {
  // Filled apart, so the caller's settings stay untouched when a later line fails.
  QEMU_VM_SETTINGS read;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;  // cut short
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key == "forward") {
      PORT_FORWARD rule;
      int remote = 0;
      size_t first = value.find(':');
      size_t second = first == std::string::npos ? first : value.find(':', first + 1);
      // For "8080:80:1" the colons are at 4 and 7, which gives "8080", "80" and "1". A third colon
      // would land in the last part and fail as a number.
      if (second == std::string::npos || !parse_setting_number(value.substr(0, first), rule.host_port) ||
          !parse_setting_number(value.substr(first + 1, second - first - 1), rule.guest_port) ||
          !parse_setting_number(value.substr(second + 1), remote))
        return false;
      rule.is_remote = remote != 0;
      read.port_forwards.push_back(rule);
    } else if (key == "remote_desktop_port") {
      if (!parse_setting_number(value, read.remote_desktop_port)) return false;
    } else {
      return false;
    }
  }
  settings = read;
  return true;
}
