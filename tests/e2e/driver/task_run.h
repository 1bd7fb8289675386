// End-to-end fixture for the vmtender program: a slot directory with its own
// VirtualBox user home, the task run (standalone or under the ZORVA client
// stand-in) with the VBoxManage stand-in first on PATH, and what a client and
// a user see afterwards. Every VM process the stand-in started is stopped when
// the slot goes away.
#pragma once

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
};

struct TaskResult {
  int status = -1;                   // exit status; -1 when the task did not exit normally
  bool killed = false;               // it outlived the limit
  std::string log;                   // stderr.txt
  std::vector<std::string> calls;    // VBoxManage calls, one line each, without "-q "
  std::vector<std::string> records;  // the client stand-in's record, one JSON object a line
  bool finish_called = false;        // zorva_finish_called was left
  bool temporary_exit = false;       // zorva_temporary_exit was left
  std::string temporary_exit_text;
  double seconds = 0;  // wall time of the run

  // Calls whose text begins with the given words.
  int count_calls(const std::string& prefix) const;
  bool has_call(const std::string& prefix) const { return count_calls(prefix) > 0; }
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
  // Records that contain every one of the given texts.
  std::vector<std::string> records_with(const std::vector<std::string>& texts) const;
  // All calls and the log, for failure messages.
  std::string dump() const;
};

class TaskSlot {
 public:
  TaskSlot();
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;

  std::string slot() const { return root_.file("slot"); }
  std::string vbox_home() const { return root_.file("vbox"); }
  std::string project() const { return root_.file("project"); }
  // Writes a file into the slot directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Writes the disk image vm_image.vdi dated 1970: the first checkpoint's
  // random offset is then the same every time, 18 s. False if it failed.
  bool write_disk_image_from_1970() const;

  // Runs the task once in this slot. The calls log and stderr.txt of the
  // result hold only what this run added.
  TaskResult run(const TaskSetup& setup);

  // Names of the VMs the stand-in has registered, and the running ones.
  std::vector<std::string> registered_vms() const;
  std::vector<std::string> running_vms() const;
  // The stand-in's registry text.
  std::string registry() const;

  // Ends every VM process the stand-in still runs for this slot.
  void stop_vm_processes();

 private:
  TempDir root_;
  size_t calls_seen_ = 0;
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
