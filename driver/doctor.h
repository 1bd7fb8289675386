// `vmtender --doctor [virtualbox|qemu] [--quiet] [--json]` for volunteers
// and support forums: whether this host can run the tasks of each
// hypervisor, and what to do about each problem. For VirtualBox, the host
// checks a task makes at its start (VBoxManage, the version, the Guest
// Additions image, the service and its kernel driver, the extension pack), a
// KVM module that holds the processor's virtualisation, the VirtualBox home
// and its free space; for QEMU, qemu-system-x86_64 and qemu-img on PATH and
// KVM usable or software emulation; for both, the processor's
// virtualisation and whether the host is itself a VM. The facts are gathered
// first, through each VM control's own detection, then judged by pure
// functions: one list of findings, from which each hypervisor's verdict is
// counted, so that no verdict contradicts the findings or the other.
#pragma once

#include <string>
#include <vector>

struct HOST_FACTS {
  // Who checked: a task sees the PATH, HOME and rights of the user the
  // client runs it as, which may not be this one.
  std::string user;     // the user's name ("uid 1000" when the password file names none)
  std::string program;  // this program's own path, for the command to check as another user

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
  // QEMU, as QEMU VM control's detection finds it (gather_qemu_facts in
  // doctor.cc is the place for what else qemu/ tells of it)
  std::string qemu;      // qemu-system-x86_64 on PATH; "" when it is not
  std::string qemu_img;  // qemu-img on PATH; "" when it is not
  std::string qemu_version;
  std::string qemu_problem;  // why QEMU tasks cannot run (qemu/qemu_installation.h); "" if they can
  bool kvm_usable = false;
  std::string kvm_reason;  // why not
  bool cpu_cgroup = false;  // QEMU's CPU cap is cpu.max of a cgroup (qemu/cpu_cgroup.h)
  std::string cpu_cgroup_said;  // that cgroup, or why the cap stops and continues the VM
};

enum class DOCTOR_LEVEL { OK, NOTE, WARNING, PROBLEM };

// What a finding is about: the host, which both hypervisors share, or one
// hypervisor. A PROBLEM is always one hypervisor's: its tasks cannot run.
enum class DOCTOR_SCOPE { HOST, VIRTUALBOX, QEMU };

struct DOCTOR_FINDING {
  DOCTOR_SCOPE scope;
  DOCTOR_LEVEL level;
  std::string what;
  std::string advice;  // what to do about it; "" for none
};

// Less free space than this in the VirtualBox home's file system is a warning.
constexpr double DOCTOR_LOW_SPACE_BYTES = 1024.0 * 1024 * 1024;

// The findings, in the report's order: the host, VirtualBox, QEMU.
std::vector<DOCTOR_FINDING> diagnose_host(const HOST_FACTS& facts);

// Whether one hypervisor's tasks can run: they can when its findings hold
// no problem.
struct DOCTOR_VERDICT {
  DOCTOR_SCOPE hypervisor;
  int problems = 0;
  // VirtualBox: a task leaves hardware acceleration on (the processor
  // offers it and the host is no VM); QEMU: KVM, not software emulation.
  bool accelerated = true;
  bool can_run() const { return problems == 0; }
};
DOCTOR_VERDICT verdict_for(DOCTOR_SCOPE hypervisor, const HOST_FACTS& facts,
                           const std::vector<DOCTOR_FINDING>& findings);
// "VirtualBox tasks: cannot run (1 problem)", "QEMU tasks: can run, in
// software emulation".
std::string verdict_text(const DOCTOR_VERDICT& verdict);

// qemu-system-x86_64 and qemu-img are there: jobs that ask for QEMU can run.
bool host_can_run_qemu_tasks(const HOST_FACTS& facts);

// What the command was asked: the hypervisors to report on (both when none
// is named), and the form of the report.
struct DOCTOR_REQUEST {
  bool virtualbox = true;
  bool qemu = true;
  bool quiet = false;  // the problems (and warnings) and the verdicts only
  bool json = false;   // the checks, the problems and the verdicts as one JSON document
};
// Reads the arguments after --doctor; false with a message in error for one
// it does not know.
bool read_doctor_request(const std::vector<std::string>& args, DOCTOR_REQUEST& request,
                         std::string& error);

// The report of the findings for the request, as text or as a JSON document.
std::string doctor_report(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                          const DOCTOR_REQUEST& request);

// The exit status: 0 when the tasks of the hypervisor named can run, 1 when
// they cannot; with none named, VirtualBox's, which jobs use unless they ask
// for QEMU.
int doctor_status(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                  const DOCTOR_REQUEST& request);

// Gathers the facts: VBoxManage is asked in a scratch directory (so that
// nothing is left where the doctor runs); the host files are read from the
// given paths.
HOST_FACTS gather_host_facts(const char* cpuinfo_path = "/proc/cpuinfo",
                             const char* modules_path = "/proc/modules",
                             const char* passwd_path = "/etc/passwd");

// The command: args are the arguments after --doctor. Prints the report on
// standard output and returns the exit status (2 for a usage error).
int doctor_command(const std::vector<std::string>& args);
