#include "driver/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/check_job_command.h"
#include "driver/doctor.h"
#include "driver/driver.h"
#include "lib/file_utils.h"
#include "lib/version.h"

const char* help_text() {
  return "vmtender runs one ZORVA task's job in a VirtualBox VM. The ZORVA client starts it\n"
         "in the task's slot directory; there it reads the job description vbox_job.xml,\n"
         "creates or finds the task's VM through VBoxManage, runs it until the job is done,\n"
         "and reports the task's progress and end to the client.\n"
         "\n"
         "Usage:\n"
         "  vmtender [OPTION]...      run the task of this slot (what the client does)\n"
         "  vmtender --check-job [FILE] [OPTION]...\n"
         "                            check a job description (default: vbox_job.xml here):\n"
         "                            its settings, the VBoxManage commands that create its VM\n"
         "                            and its problems with their lines; changes nothing\n"
         "  vmtender --doctor         check whether this host can run VM tasks, and what to\n"
         "                            do about each problem\n"
         "  vmtender --help           this text\n"
         "  vmtender --version        the version, and the VirtualBox releases it refuses\n"
         "These four are taken as the first argument only.\n"
         "\n"
         "Options of a run (the client passes them from the task's set-up):\n"
         "  --trickle S               send a trickle-up message every S seconds of job time\n"
         "  --nthreads N              give the VM N virtual CPUs (rounded up) instead of\n"
         "                            the task's CPU count\n"
         "  --vmimage N               use the disk image vm_image_N.vdi\n"
         "  --register_only           create and register the VM, then stop without starting it\n"
         "Other arguments, and values that are not numbers, are logged and do not stop the\n"
         "task: the client may pass options of its own.\n"
         "\n"
         "Environment: VBoxManage must be on PATH; VBOX_USER_HOME (else $HOME/.VirtualBox)\n"
         "is the VirtualBox user home.\n"
         "Files: the log of every run is appended to stderr.txt in the slot. The job\n"
         "description's format is described in docs/job-file.md of vmtender's sources, the\n"
         "exit statuses in its README.md.\n";
}

std::string version_text() {
  char version[64];
  snprintf(version, sizeof version, "%d.%d.%d", VMTENDER_VERSION_MAJOR, VMTENDER_VERSION_MINOR,
           VMTENDER_VERSION_RELEASE);
  return std::string("vmtender ") + version +
         "\n"
         "Licensed under the Apache License, Version 2.0 (the file LICENSE).\n"
         "VirtualBox: any release that VBoxManage reports, except " +
         refused_virtualbox_versions() +
         "\n"
         "(any build of them), which break VM jobs: on those a task waits a day for an upgrade.\n"
         "Releases up to 4.3.0 get the storage controller options of their time, and a\n"
         "network bandwidth group only after 4.2.0.\n";
}

bool started_by_hand_outside_a_slot() {
  return !file_exists("init_data.xml") && !file_exists("vbox_job.xml") && isatty(STDIN_FILENO);
}

bool run_own_command(int argc, const char* const* argv, int& status) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help") {
    fputs(help_text(), stdout);
    status = 0;
    return true;
  }
  if (command == "--version") {
    fputs(version_text().c_str(), stdout);
    status = 0;
    return true;
  }
  if (command == "--check-job") {
    status = check_job_command(std::vector<std::string>(argv + 2, argv + argc));
    return true;
  }
  if (command == "--doctor") {
    status = doctor_command();
    return true;
  }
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
