// The check of a job description that the start of a run and
// `vmtender --check-job` share: what the parser found, and what creating the
// VM would trip over, each with its line in the file.
#pragma once

#include <string>
#include <vector>

#include "driver/job_file.h"

struct VM_JOB;

// Every problem of a job read by parse_job_file into vm, with the VM's file
// names already derived: the parser's problems, then a <hypervisor> that
// names none (an error), what QEMU cannot do or does otherwise when the job
// runs under it (vm.hypervisor qemu: an ISO image without a cache disk is an
// error, the rest warnings; any: all warnings), a missing or malformed
// memory size, a negative duration (a negative checkpoint interval is a
// warning), a web-graphics port outside 0 to 65535,
// and a disk, ISO or cache image that is not in slot_dir. Sorted by line,
// problems of no single line last.
std::vector<JOB_PROBLEM> check_job(const VM_JOB& vm, const JOB_FILE_READING& reading,
                                   const std::string& slot_dir);

// The error of a <hypervisor> that names none of virtualbox, qemu and any.
JOB_PROBLEM unknown_hypervisor_problem(const VM_JOB& vm, const JOB_FILE_READING& reading);

bool has_errors(const std::vector<JOB_PROBLEM>& problems);
// An error that stops a run: one that is not run_goes_on.
bool stops_run(const JOB_PROBLEM& problem);

// "line 3: unknown tag <foo> is ignored", or the text alone for no line.
std::string problem_text(const JOB_PROBLEM& problem);

// Logs each problem as a run sees it: "ERROR: <file>: line 3: ..." for one
// that stops the run, else "WARNING: ...".
void log_job_problems(const std::vector<JOB_PROBLEM>& problems, const std::string& path);

// The start of a run, once the names are derived: checks the job read into
// vm (images in the current directory, the slot) and logs its problems.
// True when one stops the run: it must stop before the VM is created.
bool job_unusable(const VM_JOB& vm, const JOB_FILE_READING& reading);
