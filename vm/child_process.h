// Starting a child program and capturing its output: the one place in the
// program where a child is spawned and reaped. VM control runs VBoxManage
// through it.
#pragma once

#include <string>
#include <vector>

#include "vm/command_runner.h"

struct CHILD_RESULT {
  int spawn_errno = 0;  // non-zero: the program could not be started
  int wait_status = 0;  // raw status from waitpid, when it was started
};

// Runs argv[0] (looked up on PATH, no shell) with argv, standard input from
// /dev/null and standard output and error on one pipe read into capture, then
// reaps the child. Descriptors of the program are not inherited (close-on-exec),
// interrupted calls are retried.
CHILD_RESULT run_child_capture(const std::vector<std::string>& argv, OUTPUT_CAPTURE& capture);

// A non-blocking wait for the process, which must be a child of ours (pid > 0):
// true with its raw wait status when it has ended.
bool reap_if_ended(int pid, int& wait_status);
