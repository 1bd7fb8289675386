// What the host's own files tell about running VMs, read apart from
// VirtualBox: the processor's flags, the loaded kernel modules and the
// user's name. The doctor reports them; --check-job builds the VM for this
// host's processor.
#pragma once

#include <string>
#include <vector>

// The words of the first "flags" line of /proc/cpuinfo text ("" when none),
// as the client passes them on to the task (its p_features).
std::string cpu_flags(const std::string& cpuinfo);

// True when the flags hold the word.
bool has_cpu_flag(const std::string& flags, const char* flag);

// The KVM modules a /proc/modules text lists as loaded: "kvm_intel",
// "kvm_amd". While one holds the processor's virtualisation, VirtualBox
// cannot use it.
std::vector<std::string> loaded_kvm_modules(const std::string& modules);

// The name an /etc/passwd text gives the user id; "uid N" when it names none.
// (The C library's lookup would need its shared libraries in the static program.)
std::string user_name(unsigned uid, const std::string& passwd);

// The text of a file read to its end (files under /proc show no size); "" when it cannot be read.
std::string read_host_file(const char* path);
