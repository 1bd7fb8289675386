// The VM process of the stand-in: what `startvm` leaves running in place of
// VirtualBox's VM process. It is detached from the caller (double fork and a
// new session), writes <vm folder>/Logs/VBox.log with its "Process ID: " line
// and timed "Guest Log:" lines, burns a configurable share of a CPU, and ends
// by itself after the scenario's run time, or at its hard lifetime at the
// latest. It follows its registry entry ten times a second (paused: no CPU,
// no guest time; CPU cap), and ends on SIGTERM (power-off), so the hard
// lifetime holds even while it is paused.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/vboxmanage/state_store.h"

namespace vboxstandin {

// The hidden argument that starts the VM process mode of the program.
extern const char* const VM_PROCESS_FLAG;

struct VmProcessStart {
  std::string home;         // VirtualBox user home
  std::string uuid;         // the VM
  std::string log_path;     // its VBox.log
  double guest_offset = 0;  // guest run time already done (resumed saved state)
};

// Starts the detached VM process; its pid and start time on success.
bool spawn_vm_process(const VmProcessStart& start, pid_t& pid, long long& start_time,
                      std::string& error);

// The VM process's main: argv[0] is the program, argv[1] VM_PROCESS_FLAG.
int vm_process_main(int argc, char** argv);

// Moves VBox.log to VBox.log.1 (and so on, three old logs kept), as VirtualBox
// does when a VM starts.
void rotate_vm_logs(const std::string& log_path);

// Appends "<stamp> <text>" to a VM log (creating its folder); stamp is a run
// time in seconds.
void append_vm_log(const std::string& log_path, double stamp, const std::string& text);
// Appends whole lines, stamps included, in one write.
void append_vm_log_text(const std::string& log_path, const std::string& lines);

// The guest run time the VM process last recorded, or fallback.
double recorded_guest_seconds(const Home& home, const std::string& uuid, double fallback);

// Ends a VM process: SIGCONT, SIGTERM, then SIGKILL if it is still there after
// timeout seconds. True when it is gone.
bool stop_vm_process(pid_t pid, long long start_time, double timeout);

}  // namespace vboxstandin
