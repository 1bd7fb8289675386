// The client stand-in's command line: how to prepare the slot, which segment
// to create, the task to start and the script of messages to send it, read
// into one plain record. main.cc parses; client_session.cc acts on it.
#pragma once

#include <string>
#include <utility>
#include <vector>

using KeyValue = std::pair<std::string, std::string>;

// One scripted step, carried out `at` seconds after the task started.
struct ScriptAction {
  enum Kind {
    CONTROL,          // send text on control_request ("<suspend/>", ...)
    REREAD,           // send "<reread_app_info/>" (init_data.xml is rewritten by SET steps)
    SET,              // rewrite init_data.xml with key = value
    HEARTBEAT_OFF,    // stop sending heartbeats
    HEARTBEAT_ON,     // send them again
    SUSPEND_NETWORK,  // heartbeats carry the suspend_network flag from now on
    RESUME_NETWORK,   // heartbeats no longer carry it
    TRICKLE_DOWN,     // write a trickle-down file, announce it on trickle_down
    UPLOAD_STATUS,    // write zorva_ufs_<name> with a status, announce it
    SIGNAL,           // send a signal to the task's process group
  };
  double at = 0;
  Kind kind = CONTROL;
  std::string text;   // CONTROL: message; TRICKLE_DOWN: file content; UPLOAD_STATUS: status
  std::string key;    // SET: element; TRICKLE_DOWN, UPLOAD_STATUS: file or logical name
  int signal = 0;     // SIGNAL
  std::string label;  // the step as written, for the record
};

struct ClientOptions {
  std::string slot;                      // slot directory (created if missing)
  std::string project;                   // project directory; empty: <slot>/../project
  std::string init_data;                 // base init_data.xml; empty: the test fixture
  bool no_init_data = false;             // standalone: no init_data.xml, no segment
  std::vector<KeyValue> init_overrides;  // element text, escaped on writing
  std::vector<KeyValue> init_xml;        // element content as raw XML
  std::vector<std::string> init_removes;
  std::vector<KeyValue> links;          // logical name -> physical path (link file)
  std::vector<KeyValue> project_files;  // logical name -> file copied into the project dir
  bool use_mmap = false;                // shm_key -1 and zorva_mmap_file
  bool shm_key_given = false;
  int shm_key = 0;
  bool give_client_pid = false;  // client_pid = the stand-in's own pid
  bool heartbeat = true;
  double heartbeat_interval = 1.0;
  std::vector<ScriptAction> script;  // in time order, ties in command-line order
  double limit = 600;                // the task is ended after this many seconds
  double grace = 5;                  // SIGTERM first, SIGKILL this much later
  int restarts = 0;                  // runs again after a temporary exit
  double restart_delay = 1;          // at most this wait before a run again
  std::string record;                // JSON-lines record; "-" standard output; empty none
  std::string task_output;           // task's standard output and error; empty: inherited
  std::vector<KeyValue> env;         // added to / replacing the task's environment
  int progress = -1;                 // -1 when standard error is a terminal, 0 never, 1 always
  std::vector<std::string> task;     // program and arguments
};

// Parses the arguments after the program name. On a usage error returns false
// with a one-line message in error. "--help" sets help and returns true.
bool parse_client_options(const std::vector<std::string>& args, ClientOptions& out,
                          std::string& error, bool* help = nullptr);

// Parses one script step ("suspend", "set:key=value", "signal:TERM", ...) due
// at the given time.
bool parse_script_action(double at, const std::string& step, ScriptAction& out, std::string& error);

// A plain file name: not empty, no slash, not "." or "..".
bool is_plain_file_name(const std::string& name);
// An XML element name of letters, digits, '_', '-' and '.', not starting with a digit.
bool is_element_name(const std::string& name);

// Usage text for --help and errors.
const char* client_usage();
