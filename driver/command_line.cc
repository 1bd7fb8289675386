/*
 * Answers the arguments that need no task run, before a run starts. run_own_command looks at the
 * first argument for one of vmtender's own commands and runs it with the arguments after it.
 * Failing that, and without init_data.xml in the working directory, it refuses an option that the
 * run would not know, and it stops a start at a terminal in a directory that is no slot. The two
 * tables below drive both the matching and the suggestions for a mistyped option. A true result
 * means that the process should end with the status given; false hands the arguments on to the
 * run.
 */
#include "driver/command_line.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/check_job_command.h"
#include "driver/doctor.h"
#include "driver/driver.h"
#include "driver/job_file.h"
#include "lib/file_utils.h"
#include "lib/version.h"

// The oldest QEMU release whose qemu-system-x86_64 runs a job's VM.
#define OLDEST_QEMU_RUN "6.0"

// One string literal, joined by the compiler from its pieces, so the caller must not free it.
// Nothing derives the list from kOwnCommands or kRunOptions: a new command or option has to be
// added here as well.
const char* help_text() {
  return "vmtender runs one ZORVA task's job in a VM, under VirtualBox or under QEMU: the\n"
         "job description chooses (<hypervisor> virtualbox, qemu or any; VirtualBox when it\n"
         "names none). The ZORVA client starts it in the task's slot directory; there it\n"
         "reads the job description vbox_job.xml, creates or finds the task's VM, runs it\n"
         "until the job is done, and reports the task's progress and end to the client.\n"
         "\n"
         "Usage:\n"
         "  vmtender [OPTION]...      run the task of this slot (what the client does)\n"
         "  vmtender --check-job [FILE] [OPTION]...\n"
         "                            check a job description (default: vbox_job.xml here):\n"
         "                            its settings, the commands that create and start its\n"
         "                            VM and its problems with their lines; changes nothing;\n"
         "                            --strict: warnings count as errors; --quiet: only the\n"
         "                            problems and the verdict; --json: as one JSON document\n"
         "  vmtender --doctor [virtualbox|qemu] [--quiet] [--json]\n"
         "                            check whether this host can run VM tasks under each\n"
         "                            hypervisor (or the one named, whose verdict is the\n"
         "                            exit status), and what to do about each problem;\n"
         "                            --quiet: only the warnings, problems and verdicts;\n"
         "                            --json: the report as one JSON document\n"
         "  vmtender --help, -h       this text\n"
         "  vmtender --version, -V    the version, and the hypervisor releases it runs\n"
         "These four are taken as the first argument only (also as --check-job=FILE).\n"
         "\n"
         "Options of a run (the client passes them from the task's set-up):\n"
         "  --trickle S               send a trickle-up message every S seconds of job time\n"
         "  --nthreads N              give the VM N virtual CPUs (rounded up) instead of\n"
         "                            the task's CPU count\n"
         "  --vmimage N               use the disk image vm_image_N.vdi\n"
         "  --register_only           create and register the VM, then stop without starting it\n"
         "  --poll-every-second       ask the hypervisor for the VM's state once a second\n"
         "                            instead of when the VM may have changed\n"
         "Under a client, other arguments, and values that are not numbers, are logged and\n"
         "do not stop the task: the client may pass options of its own. Without the\n"
         "client's init_data.xml in the directory, an option (an argument that begins\n"
         "with -) that is none of these is refused with exit status 2 and nothing is run.\n"
         "\n"
         "What each hypervisor needs on PATH:\n"
         "  VirtualBox                VBoxManage; VBOX_USER_HOME (else $HOME/.VirtualBox) is\n"
         "                            the VirtualBox user home\n"
         "  QEMU                      qemu-system-x86_64 (QEMU " OLDEST_QEMU_RUN
         " or later) and\n"
         "                            qemu-img; with /dev/kvm open to the user VMs run with\n"
         "                            KVM, else in software emulation, many times slower\n"
         "\n"
         "Files: the log of every run is appended to stderr.txt in the slot. The job\n"
         "description's format is described in the manual page vbox_job.xml(5), the exit\n"
         "statuses in vmtender(1).\n";
}

std::string version_number() {
  char version[64];
  snprintf(version, sizeof version, "%d.%d.%d", VMTENDER_VERSION_MAJOR, VMTENDER_VERSION_MINOR,
           VMTENDER_VERSION_RELEASE);
  return version;
}

// The refused releases come from refused_virtualbox_versions(), while the oldest QEMU release
// comes from the same macro that the help text uses.
std::string version_text() {
  return "vmtender " + version_number() +
         "\n"
         "Licensed under the Apache License, Version 2.0 (the file LICENSE).\n"
         "VirtualBox: any release that VBoxManage reports, except " +
         refused_virtualbox_versions() +
         "\n"
         "(any build of them), which break VM jobs: on those a task waits a day for an upgrade.\n"
         "Releases up to 4.3.0 get the storage controller options of their time, and a\n"
         "network bandwidth group only after 4.2.0.\n"
         "QEMU: " OLDEST_QEMU_RUN
         " or later (its VM actions and snapshot jobs came with " OLDEST_QEMU_RUN ").\n";
}

bool started_by_hand_outside_a_slot() {
  return !file_exists("init_data.xml") && !file_exists("vbox_job.xml") && isatty(STDIN_FILENO);
}

namespace {

// A command of vmtender's own. It runs with the arguments after it; as
// "--check-job=FILE" its value is the first of them.
struct OWN_COMMAND {
  const char* name;
  const char* short_name;  // "" for none
  // What it returns becomes the exit status of the process, by way of run_own_command.
  int (*run)(const std::vector<std::string>& args);
};

// The help and version entries ignore their arguments, so "--help anything" still prints the help
// and ends with 0.
const OWN_COMMAND kOwnCommands[] = {
    {"--help", "-h",
     [](const std::vector<std::string>&) {
       fputs(help_text(), stdout);
       return 0;
     }},
    {"--version", "-V",
     [](const std::vector<std::string>&) {
       fputs(version_text().c_str(), stdout);
       return 0;
     }},
    {"--check-job", "", check_job_command},
    {"--doctor", "", doctor_command},
};

// The options of a run (scan_command_line reads them).
struct RUN_OPTION {
  const char* name;
  // True makes unknown_option_of_a_run skip the argument that follows, so that a value is not
  // judged as an option.
  bool takes_value;
};

// An option that scan_command_line accepts but that is missing here would be refused in a run
// without init_data.xml.
const RUN_OPTION kRunOptions[] = {
    {"--trickle", true},
    {"--nthreads", true},
    {"--vmimage", true},
    {"--register_only", false},
    {"--poll-every-second", false},
};

// The command an argument names, with the value of its "=VALUE" form in
// value; null when it names none.
const OWN_COMMAND* own_command(const std::string& argument, std::string* value) {
  const size_t equals = argument.find('=');
  const std::string name = argument.substr(0, equals);
  for (const OWN_COMMAND& command : kOwnCommands) {
    // A long name matches with or without "=VALUE", a short one only when it stands alone:
    // "--version=x" names a command, "-V=x" does not.
    if (name != command.name && (equals != std::string::npos || name != command.short_name)) {
      continue;
    }
    // Cut at the first '=', so "--check-job=a=b.xml" gives "a=b.xml". Without a '=' the caller's
    // string is left as it was.
    if (value && equals != std::string::npos) *value = argument.substr(equals + 1);
    return &command;
  }
  return nullptr;
}

}  // namespace

std::string unknown_option_of_a_run(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& argument = args[i];
    if (argument.empty() || argument[0] != '-') continue;
    const RUN_OPTION* option = nullptr;
    // Run options match as whole arguments: "--trickle 60" is known, while "--trickle=60" falls
    // through to the refusal.
    for (const RUN_OPTION& o : kRunOptions) {
      if (argument == o.name) option = &o;
    }
    if (option) {
      // One dash may begin a value, two may not. In "--nthreads -1" the "-1" is skipped as the
      // value; in "--nthreads --vmimage 2" the scan goes on with "--vmimage" as an option of its
      // own.
      if (option->takes_value && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) i++;
      continue;
    }
    // Reached for a command in a later place, such as "--trickle 60 --doctor", since
    // run_own_command has already carried out one that came first.
    if (own_command(argument, nullptr)) {
      return "'" + argument + "' is a command of its own and is taken as the first argument only";
    }
    std::vector<std::string> known;
    for (const OWN_COMMAND& command : kOwnCommands) {
      known.push_back(command.name);
      if (*command.short_name) known.push_back(command.short_name);
    }
    for (const RUN_OPTION& o : kRunOptions) known.push_back(o.name);
    // Names are compared without their value, so a long file name after '=' does not hide a typo;
    // the message still quotes the whole argument.
    const std::string name = argument.substr(0, argument.find('='));
    std::string meant = likely_meant(name, known);
    // Every short name is one letter away from any other: "-x" means none of them.
    if (name.size() <= 2 && strcasecmp(meant.c_str(), name.c_str()) != 0) meant.clear();
    return "unknown option '" + argument + "'" +
           (meant.empty() ? std::string() : " (did you mean " + meant + "?)");
  }
  return "";
}

// The order matters: own commands come first so that they work in any directory, with or without a
// client. status is written only when the result is true.
bool run_own_command(int argc, const char* const* argv, int& status) {
  // With argc 0 there is no program name to step over, and the range must be empty instead of
  // beginning past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string value;
  if (const OWN_COMMAND* command = args.empty() ? nullptr : own_command(args[0], &value)) {
    // Read from the argument and not from value, because "--check-job=" has a value too, an empty
    // one, and it is handed on as such.
    const bool has_value = args[0].find('=') != std::string::npos;
    args.erase(args.begin());
    // Both spellings reach the command alike: "--check-job=a.xml --json" and "--check-job a.xml
    // --json" each give "a.xml", "--json".
    if (has_value) args.insert(args.begin(), value);
    status = command->run(args);
    return true;
  }
  // With init_data.xml present a client is taken to have started the run, and its unknown options
  // are left for the run to log.
  if (!file_exists("init_data.xml")) {
    const std::string refused = unknown_option_of_a_run(args);
    if (!refused.empty()) {
      fprintf(stderr,
              "vmtender: %s.\n"
              "No client started this run (there is no init_data.xml here), so nothing was run.\n"
              "'vmtender --help' lists vmtender's commands and the options of a run.\n",
              refused.c_str());
      status = 2;
      return true;
    }
  }
  // Options that a run knows do not prevent this stop: "--register_only" typed at a terminal in an
  // empty directory ends here with status 2.
  if (started_by_hand_outside_a_slot()) {
    fputs(
        "vmtender: this directory is no task slot: it has neither init_data.xml nor "
        "vbox_job.xml.\n"
        "The ZORVA client starts vmtender in a task's slot directory. By hand:\n"
        "  vmtender --check-job FILE   check a job description\n"
        "  vmtender --doctor           check whether this host can run VM tasks\n"
        "  vmtender --help             what vmtender does and takes\n",
        stderr);
    status = 2;
    return true;
  }
  return false;
}
