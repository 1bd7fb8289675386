// `vmtender --check-job [FILE] [OPTION]...` for project administrators: reads
// a job description exactly as a run would, and prints every setting in
// force, the VBoxManage commands that creating its VM would run on this host,
// and every problem with its line. It touches neither VirtualBox nor the
// slot.
#pragma once

#include <string>
#include <vector>

class VM_CONTROL;

// The commands creating the VM runs, each as its full command line, from VM
// control's own creation with the tool replaced by a recorder. It runs in a
// scratch directory (creation makes the floppy image there) whose path the
// lines show as slot_dir. failure receives why creation would stop, if it
// would.
std::vector<std::string> creation_commands(VM_CONTROL& vm, const std::string& slot_dir,
                                           const std::string& cpu_flags, std::string& failure);

// The command: args are the arguments after --check-job. Writes the report to
// standard output; returns the exit status: 0 when the job has no error, 1
// when it has one, 2 for a usage error.
int check_job_command(const std::vector<std::string>& args);
