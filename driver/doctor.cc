/*
 * Gathers facts about the host into one HOST_FACTS, turns them into findings and prints those as a
 * report. gather_host_facts does all the asking; the diagnose functions only read the facts and
 * append findings. A fact that could not be gathered keeps its default, so the diagnose functions
 * test the facts it depends on first and return early. doctor_command runs both steps and takes
 * its verdict and exit status from the levels of the findings.
 */
#include "driver/doctor.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "driver/host_facts.h"
#include "driver/scratch_run.h"
#include "lib/file_utils.h"
#include "lib/version.h"
#include "qemu/qemu_process.h"
#include "records/app_init_data.h"
#include "vm/vm_control.h"

#ifndef VMTENDER_VIRTUALIZATION_HELP_URL
#error "VMTENDER_VIRTUALIZATION_HELP_URL is set by the build"
#endif

namespace {

// The folder itself when it exists, else the nearest one above it that does:
// VirtualBox creates its home when it is missing.
std::string existing_folder(std::string path) {
  // Drops the last component until a folder is found: when only /home/u exists,
  // /home/u/.config/VirtualBox becomes /home/u/.config and then /home/u. A path without a slash
  // becomes the current folder, and one directly under the root becomes / instead of an empty
  // string.
  while (!path.empty() && !is_dir(path.c_str())) {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

std::string gib_text(double bytes) {
  char text[64];
  snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  return text;
}

void add(std::vector<DOCTOR_FINDING>& findings, DOCTOR_LEVEL level, const std::string& what,
         const std::string& advice = "") {
  findings.push_back({level, what, advice});
}

// Each answer here depends on the one before: without VBoxManage there is no version, and without
// a version the host queries were not made. The early returns keep those unasked facts, still
// false, from being reported as problems of their own.
void diagnose_virtualbox(const HOST_FACTS& f, std::vector<DOCTOR_FINDING>& out) {
  if (f.vboxmanage.empty()) {
    add(out, DOCTOR_LEVEL::PROBLEM, "VBoxManage is not on PATH, so no VirtualBox can be used",
        "Install VirtualBox; its VBoxManage must be on the PATH of the ZORVA client.");
    return;
  }
  add(out, DOCTOR_LEVEL::OK, "VBoxManage: " + f.vboxmanage);
  if (!f.version_read) {
    add(out, DOCTOR_LEVEL::PROBLEM,
        "VBoxManage --version gives no version" +
            (f.version.empty() ? std::string() : " ('" + f.version + "')"),
        "Run VBoxManage --version yourself to see what fails, and reinstall VirtualBox if it "
        "does not answer.");
    return;
  }
  if (const char* refused = refused_virtualbox_version(f.version)) {
    add(out, DOCTOR_LEVEL::PROBLEM,
        "VirtualBox " + f.version + " is refused: release " + refused +
            " breaks VM jobs, so every task waits a day and tries again",
        "Install a newer VirtualBox.");
  } else {
    add(out, DOCTOR_LEVEL::OK,
        "VirtualBox " + f.version + " is accepted" +
            (f.version_newer_than_4_3_0 ? "" : " (it gets the commands of releases up to 4.3.0)"));
  }
  if (f.additions_found) {
    add(out, DOCTOR_LEVEL::OK, "Guest Additions image: " + f.guest_additions_iso);
  } else {
    add(out, DOCTOR_LEVEL::PROBLEM,
        "VirtualBox names no Guest Additions image (\"Default Guest Additions ISO\" of "
        "VBoxManage list systemproperties), and a task does not start without it",
        "Install VirtualBox's Guest Additions ISO (on Debian and Ubuntu the package "
        "virtualbox-guest-additions-iso), or reinstall VirtualBox.");
  }
  // The cases are told apart by the wording of check_host_ready's reason: text with "kernel
  // driver" in it gets the vboxdrv advice, other text is quoted as it came. Rewording that reason
  // means changing this search too.
  if (f.host_ready) {
    add(out, DOCTOR_LEVEL::OK, "VirtualBox answers host queries; its kernel driver is loaded");
  } else if (f.host_reason.find("kernel driver") != std::string::npos) {
    add(out, DOCTOR_LEVEL::PROBLEM, "VirtualBox's kernel driver (vboxdrv) is not loaded",
        "Load it with 'sudo modprobe vboxdrv', or rebuild it for this kernel with 'sudo "
        "/sbin/vboxconfig' (after a kernel update it has to be rebuilt).");
  } else {
    add(out, DOCTOR_LEVEL::PROBLEM, "VirtualBox does not answer host queries: " + f.host_reason,
        "Run 'VBoxManage list hostinfo' yourself; free memory if the host is short of it, "
        "else reinstall VirtualBox.");
  }
  if (f.extension_pack) {
    add(out, DOCTOR_LEVEL::OK, "The extension pack with the remote desktop server is installed");
  } else {
    add(out, DOCTOR_LEVEL::NOTE,
        "The extension pack with the remote desktop server is not installed: jobs that ask for "
        "a remote desktop run without one");
  }
}

// Nothing here is a PROBLEM, so the processor does not change the verdict. Unread flags get a note
// of their own, since an empty list would otherwise look like a processor without vmx and svm.
void diagnose_processor(const HOST_FACTS& f, std::vector<DOCTOR_FINDING>& out) {
  if (!f.cpuinfo_read) {
    add(out, DOCTOR_LEVEL::NOTE, "/proc/cpuinfo names no processor flags; not checked");
  } else if (!has_cpu_flag(f.cpu_flags, "vmx") && !has_cpu_flag(f.cpu_flags, "svm")) {
    add(out, DOCTOR_LEVEL::WARNING,
        "The processor shows no hardware virtualisation (no vmx or svm flag in /proc/cpuinfo): "
        "jobs with a 64-bit guest cannot run, others run without acceleration",
        std::string("Enable Intel VT-x or AMD-V in the computer's firmware settings (see ") +
            VMTENDER_VIRTUALIZATION_HELP_URL + ").");
  } else {
    add(out, DOCTOR_LEVEL::OK,
        std::string("The processor offers hardware virtualisation (") +
            (has_cpu_flag(f.cpu_flags, "vmx") ? "vmx" : "svm") + ")");
  }
  // Tested apart from the chain above because both can hold: a virtual machine that is shown vmx
  // gets the OK line and this warning as well.
  if (f.cpuinfo_read && has_cpu_flag(f.cpu_flags, "hypervisor")) {
    add(out, DOCTOR_LEVEL::WARNING,
        "This host is itself a virtual machine (the hypervisor flag): tasks switch VirtualBox's "
        "hardware acceleration off, so jobs with a 64-bit guest cannot run",
        "Run VM tasks on the physical host instead.");
  }
  for (const std::string& module : f.kvm_modules) {
    add(out, DOCTOR_LEVEL::WARNING,
        "The KVM module " + module +
            " is loaded: while KVM holds the processor's virtualisation, VirtualBox cannot use "
            "it and VMs fail to start",
        "Stop other virtual machines and unload it ('sudo modprobe -r " + module +
            "'), or keep it from loading at boot (a blacklist line in /etc/modprobe.d).");
  }
}

// Needs the home that detection chose. Without HOME it leaves a note; when detection did not run
// it adds nothing, as diagnose_virtualbox has already reported the missing VBoxManage.
void diagnose_storage(const HOST_FACTS& f, std::vector<DOCTOR_FINDING>& out) {
  if (!f.home_set) {
    add(out, DOCTOR_LEVEL::NOTE,
        "HOME is not set: a task then keeps VirtualBox's files in the folder virtualbox beside "
        "its project's folder, whatever VBOX_USER_HOME says; not checked");
    return;
  }
  if (f.vbox_user_home.empty()) return;  // detection did not run
  const std::string home = "The VirtualBox home " + f.vbox_user_home;
  if (!f.vbox_home_writable) {
    add(out, DOCTOR_LEVEL::PROBLEM,
        home + (f.vbox_home_exists ? " is not writable" : " cannot be created"),
        "Make it writable for the user the ZORVA client runs as, or set VBOX_USER_HOME to a "
        "folder that is.");
  } else {
    add(out, DOCTOR_LEVEL::OK, home + (f.vbox_home_exists ? " is writable" : " can be created"));
  }
  // Has to come before the size comparison, since the -1 of an unknown size is also below
  // DOCTOR_LOW_SPACE_BYTES. Exactly 1 GiB free does not count as low.
  if (f.free_bytes < 0) {
    add(out, DOCTOR_LEVEL::NOTE, "The free space of " + f.vbox_user_home + " is unknown");
  } else if (f.free_bytes < DOCTOR_LOW_SPACE_BYTES) {
    add(out, DOCTOR_LEVEL::WARNING,
        "Only " + gib_text(f.free_bytes) + " free for " + f.vbox_user_home +
            ": VMs write their logs and snapshots there",
        "Free some space on that disk, or set VBOX_USER_HOME to a folder on a larger one.");
  } else {
    add(out, DOCTOR_LEVEL::OK, gib_text(f.free_bytes) + " free for " + f.vbox_user_home);
  }
}

// Stops at the first missing program, so a host with neither gets a single note; the shared advice
// therefore names both packages.
void diagnose_qemu(const HOST_FACTS& f, std::vector<DOCTOR_FINDING>& out) {
  const char* install =
      "Install QEMU to run them (on Debian and Ubuntu the packages "
      "qemu-system-x86 and qemu-utils).";
  if (f.qemu.empty()) {
    add(out, DOCTOR_LEVEL::NOTE,
        "qemu-system-x86_64 is not on PATH: jobs that ask for QEMU cannot run here, and jobs "
        "that ask for any need VirtualBox",
        install);
    return;
  }
  if (f.qemu_img.empty()) {
    add(out, DOCTOR_LEVEL::NOTE,
        "qemu-img is not on PATH: jobs that ask for QEMU cannot run here (it copies their disk)",
        install);
    return;
  }
  add(out, DOCTOR_LEVEL::OK, "QEMU: " + f.qemu + " (and " + f.qemu_img + ")");
  if (f.kvm_usable) {
    add(out, DOCTOR_LEVEL::OK, "QEMU runs VMs with KVM");
  } else {
    add(out, DOCTOR_LEVEL::NOTE,
        "QEMU runs VMs in software emulation here, many times slower than with KVM: " +
            f.kvm_reason,
        "For KVM the processor's virtualisation must be on and /dev/kvm open to the user the "
        "ZORVA client runs as (the group kvm on most systems).");
  }
}

const char* level_text(DOCTOR_LEVEL level) {
  switch (level) {
    case DOCTOR_LEVEL::OK:
      return "ok";
    case DOCTOR_LEVEL::NOTE:
      return "note";
    case DOCTOR_LEVEL::WARNING:
      return "WARNING";
    case DOCTOR_LEVEL::PROBLEM:
      return "PROBLEM";
  }
  return "";
}

}  // namespace

std::vector<DOCTOR_FINDING> diagnose_host(const HOST_FACTS& facts) {
  std::vector<DOCTOR_FINDING> findings;
  diagnose_virtualbox(facts, findings);
  diagnose_processor(facts, findings);
  diagnose_storage(facts, findings);
  diagnose_qemu(facts, findings);
  return findings;
}

bool host_can_run_vm_tasks(const std::vector<DOCTOR_FINDING>& findings) {
  for (const DOCTOR_FINDING& f : findings) {
    if (f.level == DOCTOR_LEVEL::PROBLEM) return false;
  }
  return true;
}

bool host_can_run_qemu_tasks(const HOST_FACTS& facts) {
  return !facts.qemu.empty() && !facts.qemu_img.empty();
}

// The VirtualBox block comes before the storage facts, which need the home it chose. A program
// that is not on PATH is recognised by its empty string; the results of the lookups are not
// checked.
HOST_FACTS gather_host_facts(const char* cpuinfo_path, const char* modules_path) {
  HOST_FACTS f;
  find_on_path("VBoxManage", f.vboxmanage);
  f.cpu_flags = cpu_flags(read_host_file(cpuinfo_path));
  f.cpuinfo_read = !f.cpu_flags.empty();
  f.kvm_modules = loaded_kvm_modules(read_host_file(modules_path));

  // Declared outside the block because its vbox_user_home is read further down, after the scratch
  // run has ended.
  VM_CONTROL vm;
  if (!f.vboxmanage.empty()) {
    SCRATCH_RUN run;  // the trace files of VBoxManage calls go there
    if (getenv("HOME")) {
      // Without HOME a task would make its VirtualBox home beside its
      // project's folder, which the doctor has not.
      vm.prepare_environment(APP_INIT_DATA());
    } else {
      vm.detect_version();
      vm.find_guest_additions_iso();
    }
    int major, minor, release;
    f.version = vm.vbox_version;
    f.version_read = parse_version(vm.vbox_version, major, minor, release);
    f.version_newer_than_4_3_0 = vm.version_newer_than(4, 3, 0);
    // The lookup runs only after a version was read, and fails on an empty path.
    f.guest_additions_iso = vm.guest_additions_iso;
    f.additions_found = f.version_read && !vm.guest_additions_iso.empty();
    // Without a version nothing more is asked: host_ready and extension_pack stay false, and
    // diagnose_virtualbox returns before it reads them.
    if (f.version_read) {
      f.host_ready = vm.check_host_ready(f.host_reason);
      f.extension_pack = vm.vrde_extension_pack_installed();
    }
    // Has to be read inside the block, while the scratch run still exists.
    f.vboxmanage_said = run.logged();
  }
  find_on_path("qemu-system-x86_64", f.qemu);
  find_on_path("qemu-img", f.qemu_img);
  f.kvm_usable = kvm_usable(f.kvm_reason);
  f.home_set = getenv("HOME") != nullptr;
  f.vbox_user_home = vm.vbox_user_home;
  if (!f.vbox_user_home.empty()) {
    f.vbox_home_exists = is_dir(f.vbox_user_home.c_str());
    // A home that does not exist yet is judged by the nearest folder above it. Adding an entry to
    // a folder takes both write and search permission, and access answers for the user who runs
    // the doctor.
    std::string folder = existing_folder(f.vbox_user_home);
    f.vbox_home_writable = access(folder.c_str(), W_OK | X_OK) == 0;
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) == 0) {
      // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 262144 blocks of
      // 4096 bytes are 1 GiB. The product is taken in doubles so that it cannot overflow an
      // integer type. When statvfs fails, free_bytes stays at -1.
      f.free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    }
  }
  return f;
}

int doctor_command() {
  printf("vmtender %d.%d.%d --doctor: can this host run ZORVA VM tasks?\n\n",
         VMTENDER_VERSION_MAJOR, VMTENDER_VERSION_MINOR, VMTENDER_VERSION_RELEASE);
  // Gets the heading out before the gathering starts, which runs other programs and may take a
  // while.
  fflush(stdout);
  HOST_FACTS facts = gather_host_facts();
  std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
  int problems = 0;
  for (const DOCTOR_FINDING& f : findings) {
    printf("  %-8s %s\n", level_text(f.level), f.what.c_str());
    if (!f.advice.empty()) printf("  %-8s what to do: %s\n", "", f.advice.c_str());
    if (f.level == DOCTOR_LEVEL::PROBLEM) problems++;
  }
  // This looks for the same level that the loop counted, so can_run is false exactly when problems
  // is above zero.
  bool can_run = host_can_run_vm_tasks(findings);
  if (!can_run && !facts.vboxmanage_said.empty()) {
    printf("\nWhat VirtualBox said:\n");
    size_t start = 0;
    // A final newline adds no blank line: for two one-letter lines, each ended by a newline, start
    // goes 0, 2, 4 and stops at the size, 4. A last line without a newline ends at the size of the
    // text.
    while (start < facts.vboxmanage_said.size()) {
      size_t end = facts.vboxmanage_said.find('\n', start);
      if (end == std::string::npos) end = facts.vboxmanage_said.size();
      printf("  | %s\n", facts.vboxmanage_said.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  if (can_run) {
    printf("\nThis host can run VM tasks.\n");
  } else {
    printf("\nThis host cannot run VM tasks: %d problem%s above.\n", problems,
           problems == 1 ? "" : "s");
  }
  // Does not touch the exit status. When VirtualBox is unusable, the line also names jobs that ask
  // for any, as QEMU is then what they have left.
  if (host_can_run_qemu_tasks(facts)) {
    printf("Tasks whose job asks for QEMU (<hypervisor>qemu</hypervisor>%s) can run here.\n",
           can_run ? "" : " or any");
  }
  return can_run ? 0 : 1;
}
