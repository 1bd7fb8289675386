// The scenario file that tests and the demo use to shape the stand-in: the
// host it reports, how its VMs behave, and faults it injects into matching
// commands. Named by the environment variable VBOX_STANDIN_SCENARIO; without
// it every setting has its default. Format: tools/vboxmanage/README.md.
#pragma once

#include <string>
#include <vector>

namespace vboxstandin {

// A line written into VBox.log at a given guest run time.
struct TimedLogLine {
  double at_seconds = 0;
  std::string text;
};

// A file the guest writes into the VM's shared folder at a given guest run time.
struct TimedShareFile {
  double at_seconds = 0;
  std::string name;  // a plain file name, never a path
  std::string text;
};

// A fault: the first `times` commands whose arguments begin with `match` get
// `output` (and exit status `exit_status`) instead of their normal answer.
struct Rule {
  std::vector<std::string> match;  // words; "*" matches any one argument
  int times = 1;                   // 0: every time
  std::vector<std::string> output;
  int exit_status = -1;          // -1: 1 when the output has an error line or "(0x", else 0
  std::vector<std::string> log;  // lines appended to the named VM's VBox.log
  bool then_run = false;         // after the output, carry out the command as usual
  double delay_seconds = 0;      // the answer comes this late (a slow or hung VirtualBox)
  double linger_seconds = 0;     // a process left behind holds the output open this long
  int line = 0;                  // where the rule starts in the file
};

struct Scenario {
  // [host]
  std::string version = "7.0.14r161095";
  bool vboxdrv_loaded = true;
  bool distribution_package = false;  // a Linux distribution's package, not the vendor's
  bool oracle_extpack = false;
  bool guest_additions_set = false;  // false: a stand-in image in the user home
  std::string guest_additions;
  int processors = 0;  // 0: this host's count
  // [vm]
  double run_seconds = 0;        // guest run time after which the VM ends by itself; 0: never
  std::string end = "poweroff";  // poweroff, aborted, aborted-saved, gurumeditation
  int exit_code = 0;
  double cpu_share = 0.05;  // share of one CPU the VM process uses
  double guest_log_interval = 5;
  double lifetime = 600;               // hard upper bound of a VM process's life, paused or not
  double pid_delay = 0;                // seconds before the "Process ID: " line appears
  double log_flood = 0;                // bytes a second of extra Guest Log lines in VBox.log
  std::string refuse_poweroff = "no";  // no, error, ignore
  bool cable_while_running = false;    // modifyvm --cableconnected1 works on a running VM
  double rx_bytes_per_second = 2000;
  double tx_bytes_per_second = 1000;
  std::vector<TimedLogLine> log;
  std::vector<TimedShareFile> share_files;
  std::string progress_file;  // written into the shared folder: guest time / run_seconds
  // [rule] sections, in file order
  std::vector<Rule> rules;

  // The version played is major.minor or later (false when it cannot be read).
  bool version_at_least(int major, int minor) const;
};

// Parses the text; false with "line N: reason" on anything not understood.
bool parse_scenario(const std::string& text, Scenario& scenario, std::string& error);
// Reads the file named by VBOX_STANDIN_SCENARIO (defaults when unset).
bool load_scenario(Scenario& scenario, std::string& error);

// True when the arguments (after the -q option) begin with the rule's words.
bool rule_matches(const Rule& rule, const std::vector<std::string>& args);

}  // namespace vboxstandin
