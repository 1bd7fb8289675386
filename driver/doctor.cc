/*
 * Checks whether this host can run VM tasks and prints what it found. doctor_command reads the
 * request, gathers a HOST_FACTS once, turns it into a list of findings and renders that list as
 * text or JSON. The host is questioned in the gathering step alone; the diagnosis, the verdicts
 * and the reports work from the facts and findings they are given. Facts and findings cover both
 * hypervisors whatever was asked, and the reports leave out the scopes not requested. A verdict
 * counts the PROBLEM findings of its own hypervisor, so the level given to a finding decides
 * whether it can change the exit status.
 */
#include "driver/doctor.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/host_facts.h"
#include "driver/scratch_run.h"
#include "lib/file_utils.h"
#include "qemu/cpu_cgroup.h"
#include "qemu/qemu_installation.h"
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
  // Climbs one level at a time: for a missing "/home/u/.VirtualBox" it tries "/home/u", then
  // "/home", then "/". A relative path without a slash goes to ".", and an empty path comes back
  // empty.
  while (!path.empty() && !is_dir(path.c_str())) {
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

// Counts in units of 1024 cubed, with one decimal: 1610612736 bytes read "1.5 GiB".
std::string gib_text(double bytes) {
  char text[64];
  snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  return text;
}

// The findings of one scope, added in the report's order.
class FINDINGS {
 public:
  // Keeps a reference to the caller's list, which must outlive it. The diagnose functions take a
  // FINDINGS by value, and each copy still appends to that same list.
  FINDINGS(std::vector<DOCTOR_FINDING>& out, DOCTOR_SCOPE scope) : out_(out), scope_(scope) {}
  // Empty advice means that there is nothing to do: the text report then prints no advice line and
  // the JSON has no "advice" key.
  void add(DOCTOR_LEVEL level, const std::string& what, const std::string& advice = "") {
    out_.push_back({scope_, level, what, advice});
  }

 private:
  std::vector<DOCTOR_FINDING>& out_;
  DOCTOR_SCOPE scope_;
};

// vmx is Intel's flag and svm is AMD's; a processor shows one or the other, and either will do.
bool has_virtualisation(const HOST_FACTS& f) {
  return has_cpu_flag(f.cpu_flags, "vmx") || has_cpu_flag(f.cpu_flags, "svm");
}

// The host is itself a VM: its hypervisor, not its firmware, passes the
// processor's virtualisation on.
bool is_a_vm(const HOST_FACTS& f) {
  return f.cpuinfo_read && has_cpu_flag(f.cpu_flags, "hypervisor");
}

// Meant for a host whose processor shows no virtualisation. The processor finding and QEMU's note
// about software emulation share it, so both give the same remedy.
std::string virtualisation_advice(const HOST_FACTS& f) {
  if (is_a_vm(f)) {
    return "This host is a virtual machine: turn on nested virtualisation for it in the "
           "hypervisor that runs it (its own firmware settings change nothing).";
  }
  return std::string("Enable Intel VT-x or AMD-V in the computer's firmware settings (see ") +
         VMTENDER_VIRTUALIZATION_HELP_URL + ").";
}

void diagnose_processor(const HOST_FACTS& f, FINDINGS out) {
  // Without this return, flags that could not be read would be reported as a processor without
  // virtualisation.
  if (!f.cpuinfo_read) {
    out.add(DOCTOR_LEVEL::NOTE, "/proc/cpuinfo names no processor flags; not checked");
    return;
  }
  // The subject of the sentences below, so either text must read well before "shows no" and
  // "offers".
  const std::string vm = is_a_vm(f) ? "This host is itself a virtual machine (the hypervisor "
                                      "flag), and its processor"
                                    : "The processor";
  if (!has_virtualisation(f)) {
    // A warning of the HOST scope, which no hypervisor's problem count includes. The verdict text
    // shows the effect instead, through its accelerated flag.
    out.add(DOCTOR_LEVEL::WARNING,
            vm + " shows no hardware virtualisation (no vmx or svm flag in /proc/cpuinfo): "
                 "VMs run without it, much slower, and VirtualBox runs no 64-bit guest",
            virtualisation_advice(f));
  } else {
    out.add(DOCTOR_LEVEL::OK, vm + " offers hardware virtualisation (" +
                                  (has_cpu_flag(f.cpu_flags, "vmx") ? "vmx" : "svm") + ")");
  }
}

void diagnose_vbox_home(const HOST_FACTS& f, FINDINGS out) {
  if (!f.home_set) {
    out.add(DOCTOR_LEVEL::NOTE,
            "HOME is not set: a task then keeps VirtualBox's files in the folder virtualbox "
            "beside its project's folder, whatever VBOX_USER_HOME says; not checked");
    return;
  }
  if (f.vbox_user_home.empty()) return;  // detection did not run
  const std::string home = "The VirtualBox home " + f.vbox_user_home;
  // Writability was tested on the home itself or, when that is missing, on the nearest existing
  // folder above it. For a missing home the same fact therefore tells whether it can be created.
  if (!f.vbox_home_writable) {
    out.add(DOCTOR_LEVEL::PROBLEM,
            home + (f.vbox_home_exists ? " is not writable" : " cannot be created"),
            "Make it writable for the user the ZORVA client runs as, or set VBOX_USER_HOME to "
            "a folder that is.");
  } else {
    out.add(DOCTOR_LEVEL::OK, home + (f.vbox_home_exists ? " is writable" : " can be created"));
  }
  // A negative count stands for unknown. It has to be caught before the comparison with the limit,
  // which would report it as a nearly full disk.
  if (f.free_bytes < 0) {
    out.add(DOCTOR_LEVEL::NOTE, "The free space of " + f.vbox_user_home + " is unknown");
  } else if (f.free_bytes < DOCTOR_LOW_SPACE_BYTES) {
    out.add(DOCTOR_LEVEL::WARNING,
            "Only " + gib_text(f.free_bytes) + " free for " + f.vbox_user_home +
                ": VMs write their logs and snapshots there",
            "Free some space on that disk, or set VBOX_USER_HOME to a folder on a larger one.");
  } else {
    out.add(DOCTOR_LEVEL::OK, gib_text(f.free_bytes) + " free for " + f.vbox_user_home);
  }
}

// Goes from the most basic condition to the finer ones, and returns early where the later facts
// were never gathered. Past the version check nothing returns, so a user sees all remaining
// problems in one run.
void diagnose_virtualbox(const HOST_FACTS& f, FINDINGS out) {
  if (f.vboxmanage.empty()) {
    out.add(DOCTOR_LEVEL::PROBLEM, "VBoxManage is not on PATH, so no VirtualBox can be used",
            "Install VirtualBox; its VBoxManage must be on the PATH of the ZORVA client.");
    return;
  }
  out.add(DOCTOR_LEVEL::OK, "VBoxManage: " + f.vboxmanage);
  if (!f.version_read) {
    out.add(DOCTOR_LEVEL::PROBLEM,
            "VBoxManage --version gives no version" +
                (f.version.empty() ? std::string() : " ('" + f.version + "')"),
            "Run VBoxManage --version yourself to see what fails, and reinstall VirtualBox if "
            "it does not answer.");
    // The host queries were not made without a version; going on would report their unset results
    // as problems of their own.
    return;
  }
  // The result is the refused release that the version matched, or null when the version is
  // accepted. The checks below run even after a refusal.
  if (const char* refused = refused_virtualbox_version(f.version)) {
    out.add(DOCTOR_LEVEL::PROBLEM,
            "VirtualBox " + f.version + " is refused: release " + refused +
                " breaks VM jobs, so every task waits a day and tries again",
            "Install a newer VirtualBox.");
  } else {
    out.add(
        DOCTOR_LEVEL::OK,
        "VirtualBox " + f.version + " is accepted" +
            (f.version_newer_than_4_3_0 ? "" : " (it gets the commands of releases up to 4.3.0)"));
  }
  // Counts as a problem and not as a note because a task does not start without the image, however
  // healthy the rest of the installation is.
  if (f.additions_found) {
    out.add(DOCTOR_LEVEL::OK, "Guest Additions image: " + f.guest_additions_iso);
  } else {
    out.add(DOCTOR_LEVEL::PROBLEM,
            "VirtualBox names no Guest Additions image (\"Default Guest Additions ISO\" of "
            "VBoxManage list systemproperties), and a task does not start without it",
            "Install VirtualBox's Guest Additions ISO (on Debian and Ubuntu the package "
            "virtualbox-guest-additions-iso), or reinstall VirtualBox.");
  }
  if (f.host_ready) {
    // The branch after this one depends on the wording of host_reason: if the text set by
    // check_host_ready no longer held "kernel driver", the user would get the general advice
    // instead of the one about vboxdrv.
    out.add(DOCTOR_LEVEL::OK, "VirtualBox answers host queries; its kernel driver is loaded");
  } else if (f.host_reason.find("kernel driver") != std::string::npos) {
    out.add(DOCTOR_LEVEL::PROBLEM, "VirtualBox's kernel driver (vboxdrv) is not loaded",
            "Load it with 'sudo modprobe vboxdrv', or rebuild it for this kernel with 'sudo "
            "/sbin/vboxconfig' (after a kernel update it has to be rebuilt).");
  } else {
    out.add(DOCTOR_LEVEL::PROBLEM, "VirtualBox does not answer host queries: " + f.host_reason,
            "Run 'VBoxManage list hostinfo' yourself; free memory if the host is short of it, "
            "else reinstall VirtualBox.");
  }
  if (f.extension_pack) {
    out.add(DOCTOR_LEVEL::OK, "The extension pack with the remote desktop server is installed");
  } else {
    // A note leaves the verdict alone, since jobs run without the remote desktop.
    out.add(DOCTOR_LEVEL::NOTE,
            "The extension pack with the remote desktop server is not installed: jobs that ask "
            "for a remote desktop run without one");
  }
  // A task switches VirtualBox's hardware acceleration off on a host that
  // is a VM, whatever its processor offers (see the host's findings when it
  // offers nothing).
  if (is_a_vm(f) && has_virtualisation(f)) {
    out.add(DOCTOR_LEVEL::WARNING,
            "On a host that is itself a virtual machine, tasks switch VirtualBox's hardware "
            "acceleration off: jobs with a 64-bit guest cannot run under VirtualBox",
            "Run VirtualBox jobs with 64-bit guests on a physical host; QEMU's tasks use the "
            "nested virtualisation here.");
  }
  // Decides which advice goes with a loaded KVM module: unloading it would help VirtualBox but
  // would push working QEMU tasks back into software emulation.
  const bool qemu_uses_kvm = host_can_run_qemu_tasks(f) && f.kvm_usable;
  // Each loaded module gets its own warning, because the advice names the module to unload. As
  // warnings they do not turn the verdict into "cannot run".
  for (const std::string& module : f.kvm_modules) {
    out.add(DOCTOR_LEVEL::WARNING,
            "The KVM module " + module +
                " is loaded: while KVM holds the processor's virtualisation, VirtualBox cannot "
                "use it and its VMs fail to start",
            qemu_uses_kvm
                ? "QEMU's tasks run their VMs with this module, so keep it loaded; VirtualBox's "
                  "VMs start while no other VM holds KVM."
                : "Stop other virtual machines and unload it ('sudo modprobe -r " + module +
                      "'), or keep it from loading at boot (a blacklist line in "
                      "/etc/modprobe.d).");
  }
  // Comes last, so the home is not reported on when VBoxManage is missing or gives no version.
  diagnose_vbox_home(f, out);
}

// Missing programs and a failed installation check are problems; the lack of KVM or of a usable
// cgroup is a note, because tasks still run, though slower or with a coarser CPU cap.
void diagnose_qemu(const HOST_FACTS& f, FINDINGS out) {
  const char* install =
      "Install QEMU (on Debian and Ubuntu the packages qemu-system-x86 and qemu-utils).";
  // No return here or after the next check: with both programs missing, both are reported, each
  // with the same advice.
  if (f.qemu.empty()) {
    out.add(DOCTOR_LEVEL::PROBLEM,
            "qemu-system-x86_64 is not on PATH: jobs that ask for QEMU cannot run here, and "
            "jobs that ask for any need VirtualBox",
            install);
  }
  if (f.qemu_img.empty()) {
    out.add(DOCTOR_LEVEL::PROBLEM,
            "qemu-img is not on PATH: jobs that ask for QEMU cannot run here (it copies their "
            "disk)",
            install);
  }
  // The installation's own problem is told only when both programs were found, so that a missing
  // program is not reported a second time in other words.
  if (!f.qemu.empty() && !f.qemu_img.empty() && !f.qemu_problem.empty()) {
    out.add(DOCTOR_LEVEL::PROBLEM, f.qemu_problem + ": jobs that ask for QEMU cannot run here",
            "Install QEMU 6.0 or later; where it lives outside PATH, name its programs with "
            "VMTENDER_QEMU and VMTENDER_QEMU_IMG.");
    return;
  }
  // Past the return above, this stops the cases in which a program is missing; the findings below
  // would make no sense for them.
  if (!host_can_run_qemu_tasks(f)) return;
  out.add(DOCTOR_LEVEL::OK, "QEMU" + (f.qemu_version.empty() ? "" : " " + f.qemu_version) + ": " +
                                f.qemu + " (and " + f.qemu_img + ")");
  if (f.kvm_usable) {
    out.add(DOCTOR_LEVEL::OK, "QEMU runs VMs with KVM");
  } else {
    // The advice depends on the cause. A processor known to show no virtualisation needs the
    // firmware or the outer hypervisor changed; otherwise access to /dev/kvm is the thing to look
    // at.
    out.add(DOCTOR_LEVEL::NOTE,
            "QEMU runs VMs in software emulation here, many times slower than with KVM: " +
                f.kvm_reason,
            f.cpuinfo_read && !has_virtualisation(f)
                ? virtualisation_advice(f)
                : "For KVM, /dev/kvm must be open to the user the ZORVA client runs as (the "
                  "group kvm on most systems).");
  }
  // cpu_cgroup_said has two meanings: the cgroup when one is usable, else the reason why none is.
  // It must be read together with cpu_cgroup.
  if (f.cpu_cgroup) {
    out.add(DOCTOR_LEVEL::OK,
            "QEMU's CPU cap is cpu.max of a cgroup under " + f.cpu_cgroup_said +
                " (when the task's cgroup holds no other process)");
  } else {
    out.add(DOCTOR_LEVEL::NOTE,
            "QEMU's CPU cap stops and continues the VM's process ten times a second: " +
                f.cpu_cgroup_said,
            "For a cap that stops nothing, delegate a cgroup v2 with the cpu controller to the "
            "user the ZORVA client runs as, for the client alone (with systemd: Delegate=cpu).");
  }
}

// How the report and the JSON document name each level and each scope.
struct LEVEL_NAMES {
  DOCTOR_LEVEL level;
  const char* label;  // in the report
  const char* name;   // in the JSON document
};
const LEVEL_NAMES kLevelNames[] = {
    {DOCTOR_LEVEL::OK, "ok", "ok"},
    {DOCTOR_LEVEL::NOTE, "note", "note"},
    {DOCTOR_LEVEL::WARNING, "WARNING", "warning"},
    {DOCTOR_LEVEL::PROBLEM, "PROBLEM", "problem"},
};

struct SCOPE_NAMES {
  DOCTOR_SCOPE scope;
  const char* title;  // the report's heading
  // read_doctor_request and checked_as_text spell the hypervisors' names out themselves, so a name
  // changed here has to be changed there too.
  const char* name;   // in the JSON document and on the command line
};
const SCOPE_NAMES kScopeNames[] = {
    {DOCTOR_SCOPE::HOST, "The host", "host"},
    {DOCTOR_SCOPE::VIRTUALBOX, "VirtualBox", "virtualbox"},
    {DOCTOR_SCOPE::QEMU, "QEMU", "qemu"},
};

// A level without a row in the table would be shown as "ok", the first row, so a new DOCTOR_LEVEL
// needs its row here.
const LEVEL_NAMES& names_of(DOCTOR_LEVEL level) {
  for (const LEVEL_NAMES& names : kLevelNames) {
    if (names.level == level) return names;
  }
  return kLevelNames[0];
}

const SCOPE_NAMES& names_of(DOCTOR_SCOPE scope) {
  for (const SCOPE_NAMES& names : kScopeNames) {
    if (names.scope == scope) return names;
  }
  return kScopeNames[0];
}

// The scopes a request reports on, in the report's order.
std::vector<DOCTOR_SCOPE> scopes_of(const DOCTOR_REQUEST& request) {
  // HOST goes in first whatever was asked; hypervisors_of relies on this place.
  std::vector<DOCTOR_SCOPE> scopes = {DOCTOR_SCOPE::HOST};
  if (request.virtualbox) scopes.push_back(DOCTOR_SCOPE::VIRTUALBOX);
  if (request.qemu) scopes.push_back(DOCTOR_SCOPE::QEMU);
  return scopes;
}

std::vector<DOCTOR_SCOPE> hypervisors_of(const DOCTOR_REQUEST& request) {
  std::vector<DOCTOR_SCOPE> scopes = scopes_of(request);
  // Drops HOST, which is no hypervisor and has no verdict. What remains is in the report's order.
  scopes.erase(scopes.begin());
  return scopes;
}

// A problem or a warning: what --quiet keeps.
bool is_a_problem(const DOCTOR_FINDING& f) {
  return f.level == DOCTOR_LEVEL::PROBLEM || f.level == DOCTOR_LEVEL::WARNING;
}

std::string checked_as_text(const HOST_FACTS& facts, const DOCTOR_REQUEST& request) {
  // Repeats the request for another user: a hypervisor that was left out means that the other one
  // was named. With both asked for, no name is added.
  std::string command = (facts.program.empty() ? "vmtender" : facts.program) + " --doctor";
  if (!request.virtualbox) command += " qemu";
  if (!request.qemu) command += " virtualbox";
  return "Checked as the user " + facts.user +
         ", with its PATH and HOME.\n"
         "A task has those of the user the ZORVA client runs as; to check as that user\n"
         "(USER), run:\n"
         "  sudo -u USER -H " +
         command + "\n";
}

// Collects the lines of one scope first, so that a scope left empty, as --quiet often makes it,
// prints no heading either.
void print_findings(std::string& text, const std::vector<DOCTOR_FINDING>& findings,
                    DOCTOR_SCOPE scope, bool quiet) {
  std::string lines;
  for (const DOCTOR_FINDING& f : findings) {
    if (f.scope != scope || (quiet && !is_a_problem(f))) continue;
    char level[16];
    // Two spaces, the label padded to eight and one space make 11 characters, which fit the
    // buffer. The longest labels, WARNING and PROBLEM, have seven.
    snprintf(level, sizeof level, "  %-8s ", names_of(f.level).label);
    lines += level + f.what + "\n";
    if (!f.advice.empty()) lines += "           what to do: " + f.advice + "\n";
  }
  if (!lines.empty()) text += std::string(names_of(scope).title) + ":\n" + lines + "\n";
}

// Puts the parts in order: who checked, the findings by scope, VirtualBox's own output, the
// verdicts. --quiet drops the first and third parts and thins out the second, but the verdicts
// stay.
std::string text_report(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                        const DOCTOR_REQUEST& request) {
  std::string text;
  if (!request.quiet) text += checked_as_text(facts, request) + "\n";
  for (DOCTOR_SCOPE scope : scopes_of(request)) {
    print_findings(text, findings, scope, request.quiet);
  }
  // VBoxManage's output is of use when VirtualBox cannot run, so it is left out after a good
  // verdict. The JSON report has no such condition.
  if (!request.quiet && request.virtualbox && !facts.vboxmanage_said.empty() &&
      !verdict_for(DOCTOR_SCOPE::VIRTUALBOX, facts, findings).can_run()) {
    text += "What VirtualBox said:\n";
    size_t start = 0;
    while (start < facts.vboxmanage_said.size()) {
      // The last line may lack its newline: it then ends at the text's end, and start moves past
      // the end to finish the loop. A closing newline adds no empty line: "a\n" prints just "  |
      // a".
      size_t end = facts.vboxmanage_said.find('\n', start);
      if (end == std::string::npos) end = facts.vboxmanage_said.size();
      text += "  | " + facts.vboxmanage_said.substr(start, end - start) + "\n";
      start = end + 1;
    }
    text += "\n";
  }
  std::string verdicts;
  for (DOCTOR_SCOPE hypervisor : hypervisors_of(request)) {
    // verdict_text ends without a full stop; it is added here, and the verdicts share one line
    // with a space between them.
    verdicts += (verdicts.empty() ? "" : " ") +
                verdict_text(verdict_for(hypervisor, facts, findings)) + ".";
  }
  return text + verdicts + "\n";
}

nlohmann::json finding_json(const DOCTOR_FINDING& f) {
  nlohmann::json j = {
      {"about", names_of(f.scope).name}, {"level", names_of(f.level).name}, {"what", f.what}};
  if (!f.advice.empty()) j["advice"] = f.advice;
  return j;
}

// --quiet has no effect here. "problems" repeats those entries of "checks" that are warnings or
// problems, so a reader can take either list without filtering.
std::string json_report(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                        const DOCTOR_REQUEST& request) {
  nlohmann::json checks = nlohmann::json::array();
  nlohmann::json problems = nlohmann::json::array();
  const std::vector<DOCTOR_SCOPE> scopes = scopes_of(request);
  for (const DOCTOR_FINDING& f : findings) {
    if (std::find(scopes.begin(), scopes.end(), f.scope) == scopes.end()) continue;
    checks.push_back(finding_json(f));
    if (is_a_problem(f)) problems.push_back(finding_json(f));
  }
  // Made an object explicitly, since a default json value is null and would be written so if
  // nothing were added.
  nlohmann::json verdicts = nlohmann::json::object();
  for (DOCTOR_SCOPE hypervisor : hypervisors_of(request)) {
    DOCTOR_VERDICT v = verdict_for(hypervisor, facts, findings);
    // "problems" is a number here, the count behind the verdict, unlike the list of the same name
    // at the top level.
    verdicts[names_of(hypervisor).name] = {{"can_run", v.can_run()},
                                           {"problems", v.problems},
                                           {"accelerated", v.accelerated},
                                           {"text", verdict_text(v)}};
  }
  nlohmann::json report = {{"vmtender", version_number()},
                           {"checked_as", facts.user},
                           {"checks", checks},
                           {"problems", problems},
                           {"verdicts", verdicts}};
  if (request.virtualbox && !facts.vboxmanage_said.empty()) {
    report["virtualbox_said"] = facts.vboxmanage_said;
  }
  return report.dump(2) + "\n";
}

void gather_virtualbox_facts(HOST_FACTS& f) {
  // Declared outside the block below because its vbox_user_home is read after it, also when there
  // is no VBoxManage to ask.
  VM_CONTROL vm;
  if (!f.vboxmanage.empty()) {
    SCRATCH_RUN run;  // the trace files of VBoxManage calls go there
    if (getenv("HOME")) {
      // Without HOME a task would make its VirtualBox home beside its
      // project's folder, which the doctor has not.
      vm.prepare_environment(APP_INIT_DATA(), STOP_TOKEN::never());
    } else {
      // The version has to be detected first: the lookup of the Guest Additions image depends on
      // it.
      vm.detect_version(STOP_TOKEN::never());
      vm.find_guest_additions_iso(STOP_TOKEN::never());
    }
    int major, minor, release;
    f.version = vm.vbox_version;
    // Only the success of the parse is kept; the three numbers are not used further.
    f.version_read = parse_version(vm.vbox_version, major, minor, release);
    f.version_newer_than_4_3_0 = vm.version_newer_than(4, 3, 0);
    // The lookup runs only after a version was read, and fails on an empty path.
    f.guest_additions_iso = vm.guest_additions_iso;
    f.additions_found = f.version_read && !vm.guest_additions_iso.empty();
    if (f.version_read) {
      f.host_ready = vm.check_host_ready(f.host_reason, STOP_TOKEN::never());
      f.extension_pack = vm.vrde_extension_pack_installed(STOP_TOKEN::never());
    }
    // Taken before the block ends, because the scratch run and what it logged go out of scope
    // there.
    f.vboxmanage_said = run.logged();
  }
  f.home_set = getenv("HOME") != nullptr;
  f.vbox_user_home = vm.vbox_user_home;
  if (!f.vbox_user_home.empty()) {
    f.vbox_home_exists = is_dir(f.vbox_user_home.c_str());
    // A home not created yet has no permissions or free space of its own, so both are measured on
    // the folder it would be created in.
    std::string folder = existing_folder(f.vbox_user_home);
    // Making a file in a directory takes write and search permission together; write permission
    // alone is not enough.
    f.vbox_home_writable = access(folder.c_str(), W_OK | X_OK) == 0;
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) == 0) {
      // f_bavail counts the blocks open to ordinary users, without the reserve kept for root, in
      // units of f_frsize. Both become double before the multiplication, so a large disk cannot
      // overflow it.
      f.free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    }
  }
}

// QEMU as its VM control finds it; what else qemu/ tells of it (its
// release, the binaries found) is read here too, for diagnose_qemu.
void gather_qemu_facts(HOST_FACTS& f) {
  const QEMU_INSTALLATION qemu = find_qemu_installation(STOP_TOKEN::never());
  f.qemu = qemu.qemu;
  f.qemu_img = qemu.qemu_img;
  f.qemu_version = qemu.version;
  f.qemu_problem = qemu.problem;
  f.kvm_usable = kvm_usable(f.kvm_reason);
  const CPU_CGROUP_CHOICE cgroup = choose_cpu_cgroup(this_cgroup_host());
  f.cpu_cgroup = cgroup.usable;
  // Carries the group or the reason, whichever goes with cpu_cgroup; diagnose_qemu puts it into a
  // sentence accordingly.
  f.cpu_cgroup_said = cgroup.usable ? cgroup.group : cgroup.reason;
}

}  // namespace

// Diagnoses both hypervisors whatever the request was; the reports and the verdicts pick out their
// scopes later. The three temporaries append to one list, so the order of the calls is the order
// of the findings.
std::vector<DOCTOR_FINDING> diagnose_host(const HOST_FACTS& facts) {
  std::vector<DOCTOR_FINDING> findings;
  diagnose_processor(facts, FINDINGS(findings, DOCTOR_SCOPE::HOST));
  diagnose_virtualbox(facts, FINDINGS(findings, DOCTOR_SCOPE::VIRTUALBOX));
  diagnose_qemu(facts, FINDINGS(findings, DOCTOR_SCOPE::QEMU));
  return findings;
}

// Needs the findings of diagnose_host for the same facts: problems are counted from the findings,
// acceleration is read from the facts. Warnings and HOST findings do not count.
DOCTOR_VERDICT verdict_for(DOCTOR_SCOPE hypervisor, const HOST_FACTS& facts,
                           const std::vector<DOCTOR_FINDING>& findings) {
  DOCTOR_VERDICT verdict;
  verdict.hypervisor = hypervisor;
  for (const DOCTOR_FINDING& f : findings) {
    if (f.scope == hypervisor && f.level == DOCTOR_LEVEL::PROBLEM) verdict.problems++;
  }
  if (hypervisor == DOCTOR_SCOPE::QEMU) {
    verdict.accelerated = facts.kvm_usable;
  } else if (facts.cpuinfo_read) {
    // VirtualBox on a host that is itself a VM counts as not accelerated even when vmx or svm is
    // shown, because tasks switch its acceleration off there. Without processor flags the verdict
    // keeps its initial value.
    verdict.accelerated = has_virtualisation(facts) && !is_a_vm(facts);
  }
  return verdict;
}

// Gives, for example, "QEMU tasks: cannot run (2 problems)". Acceleration is mentioned only when
// tasks can run at all.
std::string verdict_text(const DOCTOR_VERDICT& verdict) {
  std::string text = std::string(names_of(verdict.hypervisor).title) + " tasks: ";
  if (!verdict.can_run()) {
    return text + "cannot run (" + std::to_string(verdict.problems) +
           (verdict.problems == 1 ? " problem)" : " problems)");
  }
  if (verdict.hypervisor == DOCTOR_SCOPE::QEMU) {
    return text + (verdict.accelerated ? "can run, with KVM" : "can run, in software emulation");
  }
  return text + (verdict.accelerated ? "can run"
                                     : "can run, without hardware acceleration (no 64-bit guest)");
}

// KVM is left out on purpose of the test: without it QEMU still runs tasks, in emulation.
bool host_can_run_qemu_tasks(const HOST_FACTS& facts) {
  return !facts.qemu.empty() && !facts.qemu_img.empty() && facts.qemu_problem.empty();
}

// Accepts the arguments in any order. On the first one it cannot take it sets error and returns
// false; request may then hold the settings of the arguments before it.
bool read_doctor_request(const std::vector<std::string>& args, DOCTOR_REQUEST& request,
                         std::string& error) {
  bool named = false;
  for (const std::string& arg : args) {
    if (arg == "--quiet") {
      request.quiet = true;
    } else if (arg == "--json") {
      request.json = true;
    } else if ((arg == "virtualbox" || arg == "qemu") && !named) {
      // Naming one hypervisor switches the other off. A second name fails even if it repeats the
      // first: "qemu qemu" is refused with the remark about one hypervisor at most.
      named = true;
      request.virtualbox = arg == "virtualbox";
      request.qemu = arg == "qemu";
    } else {
      error = "'" + arg + "' is none of virtualbox, qemu, --quiet and --json" +
              (named && (arg == "virtualbox" || arg == "qemu") ? " (one hypervisor at most)" : "");
      return false;
    }
  }
  return true;
}

std::string doctor_report(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                          const DOCTOR_REQUEST& request) {
  return request.json ? json_report(facts, findings, request)
                      : text_report(facts, findings, request);
}

int doctor_status(const HOST_FACTS& facts, const std::vector<DOCTOR_FINDING>& findings,
                  const DOCTOR_REQUEST& request) {
  // When both hypervisors are reported, VirtualBox's verdict alone sets the status: a host with a
  // working QEMU and no VirtualBox gives 1 for a plain --doctor and 0 for "--doctor qemu".
  DOCTOR_SCOPE judged = request.virtualbox ? DOCTOR_SCOPE::VIRTUALBOX : DOCTOR_SCOPE::QEMU;
  return verdict_for(judged, facts, findings).can_run() ? 0 : 1;
}

HOST_FACTS gather_host_facts(const char* cpuinfo_path, const char* modules_path,
                             const char* passwd_path) {
  HOST_FACTS f;
  f.user = user_name(geteuid(), read_host_file(passwd_path));
  char program[4096];
  // readlink adds no terminating zero, so the length it returns sets the end of the string. On
  // failure program stays empty and the report says "vmtender" instead.
  ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) f.program.assign(program, static_cast<size_t>(length));
  // Must come before gather_virtualbox_facts, which asks VirtualBox nothing while this path is
  // empty.
  find_on_path("VBoxManage", f.vboxmanage);
  f.cpu_flags = cpu_flags(read_host_file(cpuinfo_path));
  // An empty flag list counts as not read, whether the file was missing or had no flags in it.
  f.cpuinfo_read = !f.cpu_flags.empty();
  f.kvm_modules = loaded_kvm_modules(read_host_file(modules_path));
  gather_virtualbox_facts(f);
  gather_qemu_facts(f);
  return f;
}

// Returns 2 for arguments it cannot take, before anything is checked, and otherwise 0 or 1 from
// doctor_status.
int doctor_command(const std::vector<std::string>& args) {
  DOCTOR_REQUEST request;
  std::string error;
  if (!read_doctor_request(args, request, error)) {
    fprintf(stderr,
            "vmtender --doctor: %s.\n"
            "Usage: vmtender --doctor [virtualbox|qemu] [--quiet] [--json]\n",
            error.c_str());
    return 2;
  }
  // Left out for --json, whose output must be a single document, and for --quiet.
  if (!request.json && !request.quiet) {
    // The checks take a moment: say what is going on first.
    printf("vmtender %s --doctor: can this host run ZORVA VM tasks?\n\n", version_number().c_str());
    // Standard output may be buffered; without the flush this line could appear only together with
    // the finished report.
    fflush(stdout);
  }
  HOST_FACTS facts = gather_host_facts();
  std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
  fputs(doctor_report(facts, findings, request).c_str(), stdout);
  return doctor_status(facts, findings, request);
}
