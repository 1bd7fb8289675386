// `vmtender --doctor` for volunteers and support forums: the host checks a
// task makes at its start (VBoxManage, the VirtualBox version, the Guest
// Additions image, the service and its kernel driver, the extension pack),
// what the host's own files tell (hardware virtualisation, a KVM module
// that holds it, the VirtualBox home and its free space), and whether QEMU
// can run the jobs that ask for it (qemu-system-x86_64 and qemu-img on
// PATH, KVM usable or software emulation), as a readable report with what
// to do about each problem. The facts are gathered first,
// through VM control's own detection, then judged by a pure function.
#pragma once

#include <string>
#include <vector>

struct HOST_FACTS {
  std::string vboxmanage;  // where VBoxManage was found on PATH; "" when it was not
  // VirtualBox, as VM control's detection found it (not asked without VBoxManage)
  bool version_read = false;  // three numbers led the version text
  std::string version;
  bool version_newer_than_4_3_0 = false;
  bool additions_found = false;
  std::string guest_additions_iso;
  bool host_ready = false;
  std::string host_reason;  // check_host_ready's reason when not ready
  bool extension_pack = false;
  std::string vboxmanage_said;  // what detection logged: VBoxManage's answers to failures
  // the host
  bool cpuinfo_read = false;
  std::string cpu_flags;
  std::vector<std::string> kvm_modules;
  bool home_set = true;        // HOME is set (without it a task's VirtualBox home is its project's)
  std::string vbox_user_home;  // the VirtualBox home detection chose; "" when it did not run
  bool vbox_home_exists = false;
  bool vbox_home_writable = false;  // the folder, or the nearest one above that exists
  double free_bytes = -1;           // in that folder's file system; negative: unknown
  // QEMU, as QEMU VM control's detection finds it
  std::string qemu;      // qemu-system-x86_64 on PATH; "" when it is not
  std::string qemu_img;  // qemu-img on PATH; "" when it is not
  bool kvm_usable = false;
  std::string kvm_reason;  // why not
};

enum class DOCTOR_LEVEL { OK, NOTE, WARNING, PROBLEM };

struct DOCTOR_FINDING {
  DOCTOR_LEVEL level;
  std::string what;
  std::string advice;  // what to do about it; "" for none
};

// Less free space than this in the VirtualBox home's file system is a warning.
constexpr double DOCTOR_LOW_SPACE_BYTES = 1024.0 * 1024 * 1024;

// The findings, in the report's order. PROBLEM means tasks cannot run under
// VirtualBox, which jobs use unless they ask for QEMU; what QEMU lacks is a
// note, since only those jobs need it.
std::vector<DOCTOR_FINDING> diagnose_host(const HOST_FACTS& facts);
bool host_can_run_vm_tasks(const std::vector<DOCTOR_FINDING>& findings);
// qemu-system-x86_64 and qemu-img are there: jobs that ask for QEMU can run.
bool host_can_run_qemu_tasks(const HOST_FACTS& facts);

// Gathers the facts: VBoxManage is asked in a scratch directory (so that
// nothing is left where the doctor runs); the host files are read from the
// given paths.
HOST_FACTS gather_host_facts(const char* cpuinfo_path = "/proc/cpuinfo",
                             const char* modules_path = "/proc/modules");

// The command: prints the report on standard output; 0 when the host can
// run VM tasks under VirtualBox, 1 when it cannot (its last line says
// whether jobs for QEMU can run all the same).
int doctor_command();
