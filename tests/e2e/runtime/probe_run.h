// Runs the runtime probe under the client stand-in in a temporary slot and
// reads back what a client and the probe saw: the stand-in's record, the
// probe's log of runtime_status changes, stderr.txt and the exit status.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include <nlohmann/json.hpp>

struct ProbeResult {
  int status = -1;    // the stand-in's exit status (the task's, 124 at the limit)
  bool hung = false;  // the stand-in itself had to be killed
  std::vector<nlohmann::json> records;
  std::vector<std::string> probe_log;
  std::string stderr_txt;  // the task's log in the slot
  std::string output;      // the stand-in's own output

  // Records of one event kind (and, for messages, one channel).
  std::vector<nlohmann::json> events(const std::string& event, const std::string& channel = "") const;
  // The final "exit" record (a null value if there is none).
  nlohmann::json exit_record() const;
  // Values a flag took in the probe's log, in order, and when it first took a
  // value (seconds after the probe started; -1 if never).
  std::vector<int> flag_values(const std::string& flag) const;
  double flag_time(const std::string& flag, int value) const;
  bool logged(const std::string& text) const { return stderr_txt.find(text) != std::string::npos; }
  std::string dump() const;  // everything, for failure messages
};

class ProbeSlot {
 public:
  ProbeSlot();
  std::string slot() const { return root_.file("slot"); }
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // True while another process holds a write lock on the slot file.
  bool lock_held(const std::string& name) const;

  // Runs the probe with probe_args under the stand-in with client_args;
  // the stand-in ends the task after `limit` seconds.
  ProbeResult run(const std::vector<std::string>& client_args,
                  const std::vector<std::string>& probe_args, double limit = 60);

  // The same in two halves, for tests that do something while it runs.
  pid_t start(const std::vector<std::string>& client_args,
              const std::vector<std::string>& probe_args, double limit = 60);
  ProbeResult wait(pid_t client, double limit = 60);

  // Runs the probe directly in the slot directory (no client) and returns
  // its exit status, or -1.
  int run_probe_alone(const std::vector<std::string>& probe_args, double limit);

  // Waits until the probe's log holds the text; false after `seconds`.
  bool wait_for_log(const std::string& text, double seconds) const;

 private:
  TempDir root_;
  int runs_ = 0;
};

// The environment setting that lets a crash signal reach the runtime's own
// handler under the sanitizers: "NAME=value:handle_segv=0".
std::string sanitizer_option(const char* name);
