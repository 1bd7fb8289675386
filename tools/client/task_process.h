// Starting the task as a client does: posix_spawn without a shell, in the slot
// directory, in a process group of its own (so that the stand-in can end it
// and everything it started), standard input from /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/client/client_options.h"

struct TaskSpawn {
  std::vector<std::string> argv;  // program and arguments
  std::string dir;                // working directory (the slot)
  std::vector<KeyValue> env;      // set in the inherited environment
  std::string output;             // file for standard output and error; empty: inherited
};

// The environment `base` (NAME=VALUE strings) with each pair set, replacing
// an earlier value of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& base,
                                            const std::vector<KeyValue>& set);

// A program name with a slash but relative to `cwd`, made absolute (the task
// starts in another directory); names without a slash are looked up on PATH.
std::string program_path(const std::string& program, const std::string& cwd);

// The task's pid, or -1 with a message in error.
pid_t start_task(const TaskSpawn& spawn, std::string& error);

// True once the task has ended (it is reaped then); never blocks.
bool task_ended(pid_t pid, int& wait_status);

// Waits for the task at most `seconds`; true if it ended in that time.
bool wait_task(pid_t pid, double seconds, int& wait_status);

// "SIGSEGV" and the like, or "signal N".
std::string signal_name(int signal);
