/*
 * Extracts single facts from the text of host files: processor flags, KVM modules and a user's
 * name. The parsers take the text as an argument and touch no file themselves; read_host_file
 * supplies it.
 */
#include "driver/host_facts.h"

#include <fstream>
#include <sstream>

std::string cpu_flags(const std::string& cpuinfo) {
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The whole key is compared once its padding is gone, so "flags\t\t: fpu vmx" gives "fpu vmx"
    // while a key such as "vmx flags" is passed over.
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "flags") continue;
    std::string flags = line.substr(colon + 1);
    size_t first = flags.find_first_not_of(" \t");
    return first == std::string::npos ? "" : flags.substr(first);
  }
  return "";
}

bool has_cpu_flag(const std::string& flags, const char* flag) {
  std::istringstream words(flags);
  std::string word;
  while (words >> word) {
    if (word == flag) return true;
  }
  return false;
}

std::vector<std::string> loaded_kvm_modules(const std::string& modules) {
  std::vector<std::string> found;
  std::istringstream lines(modules);
  std::string name;
  std::string rest;
  while (lines >> name) {
    if (name == "kvm_intel" || name == "kvm_amd") found.push_back(name);
    // Drops the rest of the line, or its size and user columns would be read as module names.
    std::getline(lines, rest);
  }
  return found;
}

std::string user_name(unsigned uid, const std::string& passwd) {
  // name:password:uid:gid:...
  std::istringstream lines(passwd);
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    size_t third = second == std::string::npos ? second : line.find(':', second + 1);
    if (third == std::string::npos || first == 0) continue;
    // With uid 1000, "ana:x:1000:1000:" has its colons at 3, 5 and 10, so the four characters from
    // 6 match and "ana" is returned.
    if (line.substr(second + 1, third - second - 1) == std::to_string(uid)) {
      return line.substr(0, first);
    }
  }
  return "uid " + std::to_string(uid);
}

std::string read_host_file(const char* path) {
  // Read to the end: files under /proc show a size of 0.
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
