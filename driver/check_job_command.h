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

// The command: args are the arguments after --check-job, [FILE] first, then
// the options of a run and the check's own: --strict (warnings count as
// errors), --quiet (the problems and the verdict only) and --json (one JSON
// document). Writes the report to standard output, each problem as
// "FILE:LINE: error: ..."; returns the exit status: 0 when the job has no
// error, 1 when it has one, 2 for a folder that cannot be entered.
int check_job_command(const std::vector<std::string>& args);
