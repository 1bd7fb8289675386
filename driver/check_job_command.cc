#include "driver/check_job_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "driver/host_facts.h"
#include "driver/job_check.h"
#include "driver/job_file.h"
#include "driver/scratch_run.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/file_utils.h"
#include "lib/version.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
#include "records/app_init_data.h"
#include "vm/vm_control.h"

namespace {

const char kFormatPointer[] = "The manual page vbox_job.xml(5) describes the format.";
// What the check assumes where a run would ask VirtualBox or the client.
const char kAssumedVirtualBox[] = "4.3.1";  // any release newer than 4.3.0 builds the same VM
const char kTaskName[] = "zorva_<task>";  // "zorva_" and 16 hex digits of the result name's digest

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string number_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The value of one element as the settings list shows it.
std::string setting_text(const VM_JOB& vm, const JOB_ELEMENT& e) {
  switch (e.kind) {
    case JOB_VALUE::TEXT:
    case JOB_VALUE::SHARED_NAME:
      return (vm.*e.text).empty() ? "(empty)" : vm.*e.text;
    case JOB_VALUE::NUMBER:
      return number_text(vm.*e.number);
    case JOB_VALUE::FLAG:
      return vm.*e.flag ? "yes" : "no";
    case JOB_VALUE::PORT:
      return std::to_string(vm.*e.port);
    case JOB_VALUE::SHARED_NAMES:
      return joined(vm.*e.names);
    case JOB_VALUE::RULES: {
      std::vector<std::string> rules;
      for (const PORT_FORWARD& rule : vm.port_forwards) {
        rules.push_back("host " + std::to_string(rule.host_port) + " -> guest " +
                        std::to_string(rule.guest_port) + (rule.is_remote ? " (remote)" : ""));
      }
      return joined(rules);
    }
  }
  return "";
}

void print_settings(const VM_JOB& vm, const JOB_FILE_READING& reading) {
  printf("\nSettings in force (\"(default)\": the file does not set it):\n");
  for (const JOB_ELEMENT& e : job_elements()) {
    bool given = reading.given.count(e.name) > 0;
    printf("  %-28s %s%s\n", e.name, setting_text(vm, e).c_str(), given ? "" : "  (default)");
  }
  printf("VM files in the slot:\n");
  if (vm.enable_isocontextualization) {
    printf("  ISO image %s%s\n", vm.iso_image_file.c_str(),
           vm.enable_cache_disk ? (", cache disk " + vm.cache_disk_file).c_str() : "");
  } else {
    printf("  disk image %s\n", vm.disk_image_file.c_str());
  }
  if (vm.enable_floppyio)
    printf("  floppy image %s (made by the task)\n", vm.floppy_image_file.c_str());
}

void print_problems(const std::vector<JOB_PROBLEM>& problems) {
  int errors = 0;
  int warnings = 0;
  if (!problems.empty()) printf("\nProblems:\n");
  for (const JOB_PROBLEM& p : problems) {
    printf("  %s: %s\n", p.is_error ? "error" : "warning", problem_text(p).c_str());
    (p.is_error ? errors : warnings)++;
  }
  printf("\n%s%d error%s, %d warning%s. %s\n", errors ? "" : "The job is usable: ", errors,
         errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s", kFormatPointer);
}

// VM control's own creation commands, for VirtualBox.
void print_virtualbox_commands(const VM_JOB& job, const std::string& slot) {
  VM_CONTROL vm;
  static_cast<VM_JOB&>(vm) = job;
  vm.vbox_version = kAssumedVirtualBox;
  vm.guest_additions_iso = "<Guest Additions ISO of VirtualBox>";
  std::string cpu = cpu_flags(read_host_file("/proc/cpuinfo"));
  std::string failure;
  std::vector<std::string> commands = creation_commands(vm, slot, cpu, failure);
  printf(
      "\nVBoxManage commands that creating the VM runs on this host (as under a client in slot 0,\n"
      "with %s CPU%s and a VirtualBox newer than 4.3.0; %s is the task's VM name;\n"
      "a host port of 0 is chosen free at creation):\n",
      vm.vm_cpu_count.c_str(), vm.vm_cpu_count == "1" ? "" : "s", kTaskName);
  for (const std::string& command : commands) printf("  %s\n", command.c_str());
  if (!failure.empty()) printf("  (%s)\n", failure.c_str());
}

// An argument as a shell would need it to stay one word.
std::string shell_word(const std::string& arg) {
  const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:,=+@%-";
  if (!arg.empty() && arg.find_first_not_of(plain) == std::string::npos) return arg;
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command line QEMU control's start runs, with the host ports creation
// chooses.
void print_qemu_command_line(const VM_JOB& job, const std::string& slot) {
  QEMU_CONTROL vm;
  static_cast<VM_JOB&>(vm) = job;
  vm.slot_directory = slot;
  std::string found;
  const bool on_path = find_on_path("qemu-system-x86_64", found);
  if (on_path) vm.qemu_program = found;
  std::string why_not_kvm;
  vm.use_kvm = kvm_usable(why_not_kvm);
  int ports;
  {
    SCRATCH_RUN quiet;  // creation's log lines are not the report's
    ports = vm.choose_host_ports();
  }
  const std::string disk = vm.disk_copy_path();
  printf(
      "\nThe command that starts the VM under QEMU on this host (as under a client in slot 0,\n"
      "with %s CPU%s, %s; %s is the task's VM name;\n"
      "creation first %s and chooses free host ports):\n",
      vm.vm_cpu_count.c_str(), vm.vm_cpu_count == "1" ? "" : "s",
      vm.use_kvm ? "with KVM" : ("in software emulation, as " + why_not_kvm).c_str(), kTaskName,
      disk.empty() ? "makes no disk (there is none to copy)"
                   : ("copies the " +
                      std::string(vm.enable_isocontextualization ? "cache disk" : "disk image") +
                      " into " + disk + " with qemu-img")
                         .c_str());
  std::string line;
  for (const std::string& arg : vm.vm_command_line())
    line += (line.empty() ? "" : " ") + shell_word(arg);
  printf("  %s\n", line.c_str());
  if (!on_path) printf("  (qemu-system-x86_64 is not on PATH here)\n");
  if (ports != 0) printf("  (no free host port: %s)\n", describe_code(ports).c_str());
}

}  // namespace

std::vector<std::string> creation_commands(VM_CONTROL& vm, const std::string& slot_dir,
                                           const std::string& cpu_flags, std::string& failure) {
  std::vector<std::string> commands;
  failure.clear();
  APP_INIT_DATA aid;  // a current client
  aid.major_version = VMTENDER_VERSION_MAJOR;
  aid.minor_version = VMTENDER_VERSION_MINOR;
  aid.release = VMTENDER_VERSION_RELEASE;
  snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", cpu_flags.c_str());
  int rc;
  std::string scratch;
  {
    SCRATCH_RUN run;
    if (!run.ok()) {
      failure = "no scratch directory to build the commands in";
      return commands;
    }
    scratch = run.dir();
    vm.vboxmanage_stand_in = [&commands](const VBOX_COMMAND& command, std::string& output) {
      commands.push_back(command.with_program_prefix().text);
      // Creation asks for the remote desktop's extension pack: show the
      // commands of a host that has it.
      output = command.text.rfind("list extpacks", 0) == 0
                   ? "Oracle VM VirtualBox Extension Pack\nVRDE Module: VBoxVRDP\n"
                   : "";
      return 0;
    };
    rc = vm.create_vm(aid);
    vm.vboxmanage_stand_in = nullptr;
  }
  for (std::string& command : commands) replace_all(command, scratch, slot_dir);
  if (rc != 0) {
    failure = "creation stops here with " + describe_code(rc);
    if (rc == ERR_INVALID_PARAM) {
      failure +=
          ": the 64-bit guest needs hardware acceleration, and this host's processor shows no "
          "vmx or svm flag (or runs under a hypervisor)";
    }
  }
  return commands;
}

int check_job_command(const std::vector<std::string>& args) {
  // [FILE] first, then the options of a run, which change the VM it makes.
  std::string file = "vbox_job.xml";
  size_t first_option = 0;
  if (!args.empty() && args[0].rfind("--", 0) != 0) {
    file = args[0];
    first_option = 1;
  }
  std::vector<const char*> run_args = {"vmtender"};
  for (size_t k = first_option; k < args.size(); k++) run_args.push_back(args[k].c_str());

  // A run reads the job in its slot, where a link file's relative path is
  // resolved and the images lie: the check goes to the file's directory.
  size_t slash = file.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = slash == 0 ? "/" : file.substr(0, slash);
    if (chdir(dir.c_str()) != 0) {
      fprintf(stderr, "vmtender --check-job: cannot enter %s: %s\n", dir.c_str(), strerror(errno));
      return 2;
    }
    file = file.substr(slash + 1);
  }
  char cwd[4096];
  std::string slot = get_current_dir(cwd) ? cwd : ".";

  DRIVER_STATE state;
  VM_JOB job;
  std::vector<std::string> notes;
  scan_command_line(static_cast<int>(run_args.size()), run_args.data(), state, job.register_only,
                    &notes);
  JOB_FILE_READING reading;
  reading.quiet = true;
  int parsed = parse_job_file(job, file.c_str(), &reading);
  printf("Job file: %s%s\n", reading.path[0] == '/' ? "" : (slot + "/").c_str(),
         reading.path.c_str());
  if (reading.path != file)
    printf("  (named by the link file %s/%s)\n", slot.c_str(), file.c_str());
  printf("Slot directory (where the images are looked for): %s\n", slot.c_str());
  for (const std::string& note : notes) printf("%s\n", note.c_str());
  if (parsed != 0) {
    print_problems(reading.problems);
    return 1;
  }

  // The names as a run under a client derives them.
  APP_INIT_DATA aid;
  derive_vm_names(job, state, aid, false);
  job.vm_base_name = kTaskName;
  job.vm_description = "<result name>";
  job.vm_cpu_count = vm_cpu_count_for(1, state.nthreads);
  std::vector<JOB_PROBLEM> problems = check_job(job, reading, slot);
  print_settings(job, reading);

  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  const bool known = hypervisor_kind(job.hypervisor, kind);
  printf("Hypervisor: %s\n", !known                          ? "none (see the problems below)"
                             : kind == HYPERVISOR_KIND::QEMU ? "QEMU"
                             : kind == HYPERVISOR_KIND::ANY  ? "VirtualBox where it is usable on "
                                                               "the host, else QEMU"
                                                             : "VirtualBox");
  if (known && kind != HYPERVISOR_KIND::QEMU) print_virtualbox_commands(job, slot);
  if (known && kind != HYPERVISOR_KIND::VIRTUALBOX) print_qemu_command_line(job, slot);

  print_problems(problems);
  return has_errors(problems) ? 1 : 0;
}
