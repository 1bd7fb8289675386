// Starting a child program and capturing its output: the one place in the
// program where a child is spawned and reaped. VM control runs VBoxManage
// through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vm/command_runner.h"

// How a child's run may end early.
struct CHILD_LIMITS {
  double time_limit = 0;  // seconds; 0 or less: none
  // Asked a few times a second while the child runs; true kills it. May be
  // null or empty.
  const std::function<bool()>* stop_requested = nullptr;
  // The child's whole environment (NAME=value, null at the end); null: ours.
  const char* const* environment = nullptr;
};

struct CHILD_RESULT {
  enum END { EXITED, TIMED_OUT, STOPPED };
  int spawn_errno = 0;  // non-zero: the program could not be started
  int wait_status = 0;  // raw status from waitpid, when it ended by itself
  END end = EXITED;
  // Ended by itself with exit status 0.
  bool exited_ok() const;
};

// Runs argv[0] (looked up on PATH, no shell) with argv, standard input from
// /dev/null and standard output and error on one pipe read into capture, then
// reaps the child. Descriptors of the program are not inherited (close-on-exec),
// interrupted calls are retried.
//
// The call waits for the child itself, not for the end of its output: once
// the child has ended, output still coming is read for a short grace and then
// left, so that a process it started in the background and that keeps the
// pipe open cannot hold the call. A child past its time limit, or whose stop
// was requested, is killed (SIGKILL, that process alone: what it started, such
// as the VirtualBox service, is left alone) and reaped. While waiting, the
// call sleeps in poll() and wakes a few times a second at most, besides the
// output arriving.
CHILD_RESULT run_child_capture(const std::vector<std::string>& argv, OUTPUT_CAPTURE& capture,
                               const CHILD_LIMITS& limits = CHILD_LIMITS());

// A non-blocking wait for the process, which must be a child of ours (pid > 0):
// true with its raw wait status when it has ended.
bool reap_if_ended(int pid, int& wait_status);
