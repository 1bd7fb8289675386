// End-to-end fixture for the vmtender program: a slot directory with its own
// VirtualBox user home (or one shared with other slots), the task run
// (standalone or under the ZORVA client stand-in) with the VBoxManage
// stand-in first on PATH, and what a client and a user see afterwards. Every
// VM process the stand-in started for the slot is stopped when the slot goes
// away.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// A change the test makes to a slot file while the task runs, as a client
// does before it sends "<reread_app_info/>".
struct FileEdit {
  double at;                   // seconds after the start
  std::string file, from, to;  // the first occurrence of from becomes to
};

struct TaskSetup {
  std::string job;                  // vbox_job.xml; empty: the slot has no job file
  std::string scenario;             // stand-in scenario text (a short hard VM lifetime is added)
  std::vector<std::string> args;    // the task's own arguments
  std::vector<std::string> client;  // client stand-in options (script, overrides)
  std::vector<FileEdit> edits;      // slot files changed during the run
  bool standalone = false;          // run the task by itself, without init data
  double limit = 120;               // the task is killed after this many seconds

  // A crash of the task (SIGKILL, as a host crash or an out-of-memory kill
  // ends it): kill_delay seconds after the kill_at_occurrence-th VBoxManage
  // call of this run that begins with the words kill_at_call, the task's
  // process group is killed, with the VBoxManage call it runs. Empty: none.
  std::string kill_at_call;
  int kill_at_occurrence = 1;
  double kill_delay = 0.5;
  int kill_signal = SIGKILL;  // another, such as SIGABRT, for a crash of vmtender itself
};

struct TaskResult {
  int status = -1;                   // exit status; -1 when the task did not exit normally
  bool killed = false;               // it outlived the limit
  bool crashed = false;              // the kill_at_call kill was carried out
  std::string log;                   // stderr.txt
  std::string terminal;              // what the run wrote where it was started from
  // VBoxManage calls made during the run, one line each, without "-q " (in a
  // VirtualBox home shared with other slots, theirs too).
  std::vector<std::string> calls;
  std::vector<std::string> records;  // the client stand-in's record, one JSON object a line
  bool finish_called = false;        // zorva_finish_called was left
  bool temporary_exit = false;       // zorva_temporary_exit was left
  std::string temporary_exit_text;
  double seconds = 0;  // wall time of the run

  // Calls whose text begins with the given words.
  int count_calls(const std::string& prefix) const;
  bool has_call(const std::string& prefix) const { return count_calls(prefix) > 0; }
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
  // The last line the driver wrote (its time stamp is followed by its
  // process id), without its prefix; the runtime's own lines come after it.
  std::string last_driver_line() const;
  // Records that contain every one of the given texts.
  std::vector<std::string> records_with(const std::vector<std::string>& texts) const;
  // All calls and the log, for failure messages.
  std::string dump() const;
};

class TaskSlot {
 public:
  TaskSlot();
  // A slot whose VirtualBox user home is shared with other slots, as the
  // tasks of one volunteer share theirs.
  explicit TaskSlot(const std::string& shared_vbox_home);
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;

  std::string slot() const { return root_.file("slot"); }
  std::string vbox_home() const { return vbox_home_; }
  std::string project() const { return root_.file("project"); }
  // Writes a file into the slot directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Writes the disk image vm_image.vdi dated 1970: the first checkpoint's
  // random offset is then the same every time, 18 s. False if it failed.
  bool write_disk_image_from_1970() const;

  // Runs the task once in this slot. The calls log and stderr.txt of the
  // result hold only what this run added. Runs in several slots may go on
  // at once, each on a thread of its own.
  TaskResult run(const TaskSetup& setup);

  // Names of the VMs the stand-in has registered, and the running ones, in
  // the whole VirtualBox home; the paths of the registered media.
  std::vector<std::string> registered_vms() const;
  std::vector<std::string> running_vms() const;
  std::vector<std::string> registered_media() const;
  // The stand-in's registry text.
  std::string registry() const;
  // Process ids of the live VM processes of the VirtualBox home.
  std::vector<int> vm_processes() const;

  // Ends every VM process the stand-in still runs for this slot's VMs.
  void stop_vm_processes();

 private:
  TempDir root_;
  std::string vbox_home_;
  bool own_vbox_home_;
  size_t log_seen_ = 0;
  int runs_ = 0;
};

// The VM name the task derives under a client: "zorva_" and 16 hex digits of
// the MD5 digest of the result name.
std::string vm_name_for(const std::string& result_name);

// Text of one field of a JSON record ("" when absent); strings are unescaped.
std::string json_field(const std::string& record, const std::string& key);

// A job file from its inner elements.
std::string job_xml(const std::string& elements);

// Number of times a text occurs in another.
int occurrences(const std::string& text, const std::string& what);
