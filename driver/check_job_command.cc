#include "driver/check_job_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "driver/doctor.h"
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

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends. from must not be empty: an empty string is found at every
// position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// %g keeps six significant digits and drops trailing zeros: 3600 stays 3600, 0.50 becomes 0.5, and
// 1234567 becomes 1.23457e+06.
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
  // The element's kind decides which of its member pointers may be read; vm.*e.text is the member
  // of this job that the pointer selects. A new kind needs its own case here, or its settings
  // print as blank.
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
    // Rules are structures, not plain members, so this case reads port_forwards directly. A remote
    // rule from 8080 to 80 shows as "host 8080 -> guest 80 (remote)".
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

void print_settings(const VM_JOB& vm, const JOB_FILE_READING& reading, const std::string& slot) {
  printf("\nSettings in force (\"(default)\": the file does not set it):\n");
  for (const JOB_ELEMENT& e : job_elements()) {
    bool given = reading.given.count(e.name) > 0;
    printf("  %-28s %s%s\n", e.name, setting_text(vm, e).c_str(), given ? "" : "  (default)");
  }
  printf("VM files in the slot:\n");
  for (const JOB_IMAGE& image : job_images(vm)) {
    const bool there = file_exists(slot_path(slot, image.file).c_str());
    printf("  %s %s%s\n", image.what, image.file.c_str(), there ? "" : " (not there)");
  }
  if (vm.enable_floppyio)
    printf("  floppy image %s (made by the task)\n", vm.floppy_image_file.c_str());
}

// How the check is asked to report.
struct CHECK_OPTIONS {
  bool strict = false;  // warnings count as errors
  bool quiet = false;   // the problems and the verdict only
  bool json = false;    // one JSON document
};

struct VERDICT {
  int errors = 0;
  int warnings = 0;
  bool usable = true;
};

VERDICT verdict_of(const std::vector<JOB_PROBLEM>& problems, const CHECK_OPTIONS& options) {
  VERDICT v;
  for (const JOB_PROBLEM& p : problems) (p.is_error ? v.errors : v.warnings)++;
  v.usable = v.errors == 0 && !(options.strict && v.warnings > 0);
  return v;
}

// Each problem as compilers print theirs, "FILE:LINE: error: ...", then the verdict.
void print_problems(const std::vector<JOB_PROBLEM>& problems, const std::string& file,
                    const CHECK_OPTIONS& options) {
  if (!problems.empty() && !options.quiet) printf("\nProblems:\n");
  for (const JOB_PROBLEM& p : problems) {
    printf("%s%s: %s: %s\n", file.c_str(), p.line ? (":" + std::to_string(p.line)).c_str() : "",
           p.is_error ? "error" : "warning", p.text.c_str());
  }
  const VERDICT v = verdict_of(problems, options);
  const char* opening = !v.usable && v.errors == 0 ? "The job is not usable with --strict: "
                        : v.usable                 ? "The job is usable: "
                                                   : "";
  printf("%s%s%d error%s, %d warning%s%s. %s\n", options.quiet ? "" : "\n", opening, v.errors,
         v.errors == 1 ? "" : "s", v.warnings, v.warnings == 1 ? "" : "s",
         options.strict && v.warnings > 0 ? " (--strict: warnings count as errors)" : "",
         kFormatPointer);
}

// A setting's value as JSON: text, number, flag, port, list of names or of rules.
nlohmann::json setting_json(const VM_JOB& vm, const JOB_ELEMENT& e) {
  switch (e.kind) {
    case JOB_VALUE::TEXT:
    case JOB_VALUE::SHARED_NAME:
      return vm.*e.text;
    case JOB_VALUE::NUMBER:
      return vm.*e.number;
    case JOB_VALUE::FLAG:
      return vm.*e.flag;
    case JOB_VALUE::PORT:
      return vm.*e.port;
    case JOB_VALUE::SHARED_NAMES:
      return vm.*e.names;
    case JOB_VALUE::RULES: {
      nlohmann::json rules = nlohmann::json::array();
      for (const PORT_FORWARD& rule : vm.port_forwards) {
        rules.push_back({{"host_port", rule.host_port},
                         {"guest_port", rule.guest_port},
                         {"is_remote", rule.is_remote}});
      }
      return rules;
    }
  }
  return nullptr;
}

// The check as one JSON document: the job file, its settings (each with
// whether the file sets it, and where), the hypervisor, the problems and the
// verdict. settings: false when the file did not read (there are none then).
std::string check_json(const std::string& file, const std::string& slot, const VM_JOB& vm,
                       const JOB_FILE_READING& reading, bool settings,
                       const nlohmann::json& hypervisor, const std::vector<JOB_PROBLEM>& problems,
                       const CHECK_OPTIONS& options) {
  nlohmann::json doc;
  doc["job_file"] = file;
  doc["slot_directory"] = slot;
  if (settings) {
    nlohmann::json all = nlohmann::json::object();
    for (const JOB_ELEMENT& e : job_elements()) {
      auto given = reading.given.find(e.name);
      nlohmann::json one = {{"value", setting_json(vm, e)},
                            {"default", given == reading.given.end()}};
      if (given != reading.given.end()) one["line"] = given->second;
      all[e.name] = one;
    }
    doc["settings"] = all;
    nlohmann::json images = nlohmann::json::array();
    for (const JOB_IMAGE& image : job_images(vm)) {
      images.push_back({{"what", image.what},
                        {"file", image.file},
                        {"present", file_exists(slot_path(slot, image.file).c_str())}});
    }
    doc["vm_files"] = images;
    doc["hypervisor"] = hypervisor;
  }
  doc["problems"] = nlohmann::json::array();
  for (const JOB_PROBLEM& p : problems) {
    nlohmann::json one = {{"file", file},
                          {"severity", p.is_error ? "error" : "warning"},
                          {"stops_run", stops_run(p)},
                          {"text", p.text}};
    one["line"] = p.line ? nlohmann::json(p.line) : nlohmann::json(nullptr);
    doc["problems"].push_back(one);
  }
  const VERDICT v = verdict_of(problems, options);
  doc["verdict"] = {{"usable", v.usable},
                    {"errors", v.errors},
                    {"warnings", v.warnings},
                    {"strict", options.strict}};
  // Invalid UTF-8 from the file is replaced rather than refused.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// VM control's own creation commands, for VirtualBox.
void print_virtualbox_commands(const VM_JOB& job, const std::string& slot) {
  VM_CONTROL vm;
  // Assigning through the base reference copies just the job's part; what VM_CONTROL adds keeps
  // its initial values, apart from the version and ISO set next.
  static_cast<VM_JOB&>(vm) = job;
  vm.vbox_version = kAssumedVirtualBox;
  vm.guest_additions_iso = "<Guest Additions ISO of VirtualBox>";
  // The flags come from this machine, so the same job can list all its commands on one host and
  // stop early on another.
  std::string cpu = cpu_flags(read_host_file("/proc/cpuinfo"));
  std::string failure;
  std::vector<std::string> commands = creation_commands(vm, slot, cpu, failure);
  printf(
      "\nVBoxManage commands that creating the VM runs on this host (as under a client in slot 0,\n"
      "with %s CPU%s and a VirtualBox newer than 4.3.0; %s is the task's VM name;\n"
      "a host port of 0 is chosen free at creation):\n",
      vm.vm_cpu_count.c_str(), vm.vm_cpu_count == "1" ? "" : "s", kTaskName);
  for (const std::string& command : commands) printf("  %s\n", command.c_str());
  // Printed after the commands, because those issued before creation stopped are still listed.
  if (!failure.empty()) printf("  (%s)\n", failure.c_str());
}

// An argument as a shell would need it to stay one word.
std::string shell_word(const std::string& arg) {
  // A word made only of these characters goes out bare. Anything else is quoted, including the
  // empty argument, which would otherwise vanish from the line.
  const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:,=+@%-";
  if (!arg.empty() && arg.find_first_not_of(plain) == std::string::npos) return arg;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the argument closes the string,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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
  // A missing program does not stop the report: qemu_program then keeps its initial value, and a
  // remark follows the command line.
  const bool on_path = find_on_path("qemu-system-x86_64", found);
  if (on_path) vm.qemu_program = found;
  std::string why_not_kvm;
  vm.use_kvm = kvm_usable(why_not_kvm);
  int ports;
  {
    SCRATCH_RUN quiet;  // creation's log lines are not the report's
    // The ports must be chosen before vm_command_line is called, since the line shows them. A
    // failure is kept and reported below the line.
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

// Why VirtualBox is not usable for a task on this host, from the host checks
// a VirtualBox task makes at its start; "" when it is usable.
std::string why_virtualbox_is_not_usable(const HOST_FACTS& f) {
  if (f.vboxmanage.empty()) return "VBoxManage is not on PATH";
  if (!f.version_read) return "VBoxManage --version gives no version";
  if (refused_virtualbox_version(f.version)) {
    return "VirtualBox " + f.version + " is a release that breaks VM jobs";
  }
  if (!f.additions_found) return "VirtualBox names no Guest Additions image";
  if (!f.host_ready) {
    return f.host_reason.empty() ? std::string("VirtualBox does not answer a host query")
                                 : f.host_reason;
  }
  return "";
}

// What a run under <hypervisor>any</hypervisor> chooses on this host (a slot
// where an earlier run of the task left its VM keeps that VM's hypervisor).
struct ANY_CHOICE {
  std::string chosen;  // "virtualbox" or "qemu"; "" when no hypervisor here can run the job
  std::string text;    // the choice and why, as a sentence
};

// qemu_refuses: QEMU cannot run the job.
ANY_CHOICE any_choice(bool qemu_refuses) {
  HOST_FACTS facts = gather_host_facts();
  const std::string why_not = why_virtualbox_is_not_usable(facts);
  if (why_not.empty())
    return {"virtualbox", "VirtualBox (VirtualBox " + facts.version + " is usable)."};
  if (!host_can_run_qemu_tasks(facts)) {
    return {"", "neither: VirtualBox is not usable (" + why_not +
                    ") and QEMU is not there (qemu-system-x86_64 and qemu-img must be on PATH), "
                    "so no hypervisor of this host can run the job."};
  }
  if (qemu_refuses) {
    return {"", "QEMU, as VirtualBox is not usable (" + why_not +
                    "); but QEMU cannot run this job (see the problems), so no hypervisor of "
                    "this host can run it."};
  }
  return {"qemu", "QEMU, as VirtualBox is not usable (" + why_not + ")."};
}

// The check's own options, taken out of args wherever they are.
CHECK_OPTIONS take_check_options(std::vector<std::string>& args) {
  CHECK_OPTIONS options;
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--json") {
      options.json = true;
    } else {
      rest.push_back(arg);
    }
  }
  args = rest;
  return options;
}

// The report's lines go to standard output only in the readable form.
bool readable(const CHECK_OPTIONS& options) { return !options.quiet && !options.json; }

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
      std::string line = command.with_program_prefix().text;
      line.erase(line.find_last_not_of(' ') + 1);  // the runner's templates end in a blank
      commands.push_back(line);
      // Creation asks for the remote desktop's extension pack: show the
      // commands of a host that has it.
      output = command.text.rfind("list extpacks", 0) == 0
                   ? "Oracle VM VirtualBox Extension Pack\nVRDE Module: VBoxVRDP\n"
                   : "";
      return 0;
    };
    rc = vm.create_vm(aid, STOP_TOKEN::never());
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

int check_job_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  const CHECK_OPTIONS options = take_check_options(args);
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
  const int parsed = parse_job_file(job, file.c_str(), &reading);
  const std::string shown = reading.path[0] == '/' ? reading.path : slot_path(slot, reading.path);
  if (readable(options)) {
    printf("Job file: %s\n", shown.c_str());
    if (reading.path != file)
      printf("  (named by the link file %s)\n", slot_path(slot, file).c_str());
    if (parsed == 0) printf("Slot directory (where the images are looked for): %s\n", slot.c_str());
    for (const std::string& note : notes) printf("%s\n", note.c_str());
  }
  if (parsed != 0) {
    if (options.json) {
      fputs(
          check_json(shown, slot, job, reading, false, nullptr, reading.problems, options).c_str(),
          stdout);
    } else {
      print_problems(reading.problems, shown, options);
    }
    return 1;
  }

  // The names as a run under a client derives them.
  APP_INIT_DATA aid;
  derive_vm_names(job, state, aid, false);
  job.vm_base_name = kTaskName;
  job.vm_description = "<result name>";
  job.vm_cpu_count = vm_cpu_count_for(1, state.nthreads);
  std::vector<JOB_PROBLEM> problems = check_job(job, reading, slot);

  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  const bool known = hypervisor_kind(job.hypervisor, kind);
  nlohmann::json hypervisor = {{"asked", job.hypervisor}};
  if (known && kind == HYPERVISOR_KIND::ANY) {
    const ANY_CHOICE choice = any_choice(qemu_cannot_run(job));
    hypervisor["on_this_host"] =
        choice.chosen.empty() ? nlohmann::json(nullptr) : nlohmann::json(choice.chosen);
    hypervisor["why"] = choice.text;
    if (readable(options)) {
      print_settings(job, reading, slot);
      printf("Hypervisor: VirtualBox where it is usable on the host, else QEMU\n");
      printf("On this host a run chooses: %s\n", choice.text.c_str());
      printf("  (a task whose earlier run left its VM in the slot keeps that VM's hypervisor)\n");
    }
  } else if (readable(options)) {
    print_settings(job, reading, slot);
    printf("Hypervisor: %s\n", !known                          ? "none (see the problems below)"
                               : kind == HYPERVISOR_KIND::QEMU ? "QEMU"
                                                               : "VirtualBox");
  }
  if (readable(options)) {
    if (known && kind != HYPERVISOR_KIND::QEMU) print_virtualbox_commands(job, slot);
    if (known && kind != HYPERVISOR_KIND::VIRTUALBOX) print_qemu_command_line(job, slot);
  }

  if (options.json) {
    fputs(check_json(shown, slot, job, reading, true, hypervisor, problems, options).c_str(),
          stdout);
  } else {
    print_problems(problems, shown, options);
  }
  return verdict_of(problems, options).usable ? 0 : 1;
}
