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
// error, the rest warnings; any: all warnings), an <os_name> VirtualBox does
// not know, a memory size that is missing, no whole number of MB or likely
// in another unit, a negative duration, settings the job does not use,
// forwards without the network or two on one host port, trigger files
// without the shared directory, inputs to copy and images that are not in
// slot_dir, and a disk image without a disk format's signature. Sorted by
// line, problems of no single line last.
std::vector<JOB_PROBLEM> check_job(const VM_JOB& vm, const JOB_FILE_READING& reading,
                                   const std::string& slot_dir);

// The job asks for what QEMU cannot do: an ISO image without a cache disk
// leaves it no writable disk for the snapshots.
bool qemu_cannot_run(const VM_JOB& vm);

// The path of a file in the slot directory ("/" and "x" give "/x").
std::string slot_path(const std::string& slot_dir, const std::string& name);

// An image creation attaches, from the slot.
struct JOB_IMAGE {
  const char* what;  // "disk image", "ISO image", "cache disk"
  std::string file;  // its name in the slot
  bool is_disk;      // a disk image, whose format is checked
};
// The disk image, or in ISO mode the ISO image and the cache disk if any.
std::vector<JOB_IMAGE> job_images(const VM_JOB& vm);

// The error of a <hypervisor> that names none of virtualbox, qemu and any.
JOB_PROBLEM unknown_hypervisor_problem(const VM_JOB& vm, const JOB_FILE_READING& reading);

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
