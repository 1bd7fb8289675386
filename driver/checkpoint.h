// What the driver must remember across restarts of the task. The checkpoint
// state file vbox_checkpoint.txt holds the job's elapsed and CPU time and the
// two host ports of the VM: start-up reads it once; it is written at
// start-up, after every snapshot and before a fatal start failure ends the
// task. A decided end of the task is held while its clean-up runs, so that a
// run killed then is finished by the next: in the slot's state record, and
// in the finish record vbox_finish.txt, which older versions read.
#pragma once

#include <string>
#include <vector>

#include "driver/outcome.h"

struct VM_JOB;

// The file's name in the slot directory (the working directory).
extern const char* const CHECKPOINT_FILENAME;

// Writes "%f %f %d %d\n" with the times and the controller's pf_host_port and
// remote_desktop_port. The line goes to a temporary file beside the old one,
// is flushed to disk and then renamed over it, so a crash leaves either the
// old or the new line, never an empty file. Returns 0 or an error code
// (ERR_FOPEN, ERR_FWRITE, ERR_RENAME); callers need not report it, and after
// an error the old file is untouched.
int write_checkpoint(double elapsed_time, double cpu_time, const VM_JOB& vm,
                     const char* path = CHECKPOINT_FILENAME);

// Sets the two times and the controller's pf_host_port and
// remote_desktop_port to 0, then to the four values of the file when all of
// them read ("%lf %lf %d %d": numbers separated by white space, the ports
// within int range, the times finite). A missing or damaged file leaves all
// four at 0.
void read_checkpoint(double& elapsed_time, double& cpu_time, VM_JOB& vm,
                     const char* path = CHECKPOINT_FILENAME);

// The four values of a checkpoint text; false unless all of them read.
bool parse_checkpoint(const char* text, double& elapsed_time, double& cpu_time, int& pf_host_port,
                      int& remote_desktop_port);

// The file's name in the slot directory.
extern const char* const FINISH_RECORD_FILENAME;

// A finish as it was decided: the VM it belongs to, the kind of the end
// (whose steps the table of outcome.h gives) and its status.
struct FINISH_RECORD {
  std::string vm_name;
  END_KIND end = END_KIND::JOB_DONE;
  int status = 0;
};

// Written like the checkpoint file (temporary file, flushed, renamed), as the
// lines: "finish record 2" (the format's version), the VM name, the kind's
// name, the status. Returns 0 or ERR_BUFFER_OVERFLOW, ERR_FOPEN, ERR_FWRITE,
// ERR_RENAME.
int write_finish_record(const FINISH_RECORD& record, const char* path = FINISH_RECORD_FILENAME);
// False when the file is missing or is not such a record.
bool read_finish_record(FINISH_RECORD& record, const char* path = FINISH_RECORD_FILENAME);
// The record of a text; false unless every line reads. A record of another
// version is damaged. The unversioned record of earlier releases (VM name,
// status or "vm", step names) still reads: its kind is told by its steps,
// and "vm" reads as 194, so that a slot such a release left still completes.
bool parse_finish_record(const std::string& text, FINISH_RECORD& record);

// The finish as the slot's state record holds it: the kind's name and the
// status, "job_done 0".
std::string finish_fact(const FINISH_RECORD& record);
// The kind and status of such a text (the VM name is left as it is); false,
// and record untouched, unless both read.
bool parse_finish_fact(const std::string& fact, FINISH_RECORD& record);
