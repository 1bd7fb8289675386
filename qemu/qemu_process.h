// The processes of QEMU VM control: telling whether KVM is usable, running
// qemu-img with a time limit, and what /proc tells of a process (a VM that
// an earlier version left running is found through its pid file and QMP
// socket). Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/stop_token.h"

// A file of /proc or /sys, whose size stat() does not tell, read to its end
// (at most max bytes). False when it cannot be opened or read.
bool read_proc_file(const std::string& path, std::string& text, size_t max);

// True when /dev/kvm can be opened and creates a VM; reason says why not.
bool kvm_usable(std::string& reason);

// Runs argv to its end, at most timeout seconds (then SIGKILL), output and
// error captured (at most max_output bytes kept); a stop kills it too. 0 when it
// exited with 0; ERR_EXEC when it could not start, ERR_TIMEOUT,
// ERR_ABORTED_ON_EXIT, else its wait_status_code. A tool that a signal ended
// (not the time limit or the stop) is run again, three runs at most.
int run_tool(const std::vector<std::string>& argv, double timeout, std::string& output,
             const STOP_TOKEN& stop, size_t max_output = 65536);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' stopped, 'Z' zombie
// ...), or 0 when it cannot be read.
char process_state(pid_t pid);

// True while the process exists and has not ended (a zombie has ended).
bool process_running(pid_t pid);

// The pid in a pid file; 0 when it is missing or holds no number.
pid_t read_pid_file(const std::string& path);

// True when the process's command line contains text (for a pid read from a
// file: it must still be the process that wrote it).
bool process_command_line_contains(pid_t pid, const std::string& text);
