// Runs a piece of a test in a forked child whose working directory is a given
// slot directory: start-up redirects standard error, takes locks and ends the
// process, none of which the test program itself may undergo.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// The child's wait status; -1 if it could not be started or waited for. A
// child still running after limit seconds (0: no limit) is killed with SIGKILL.
inline int run_in_child(const std::string& dir, const std::function<void()>& body,
                        double limit = 0) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    body();
    _exit(0);
  }
  int status = 0;
  for (double waited = 0;; waited += 0.01) {
    pid_t r = waitpid(pid, &status, limit > 0 ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // an endless loop otherwise
    if (r == 0 && waited > limit) kill(pid, SIGKILL);
    if (r == 0) usleep(10000);
  }
}

inline int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
}

// A failed check in the child: the line goes to the file "child_failed" of the
// slot directory and the child ends with 99.
#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      if (FILE* f_ = fopen("child_failed", "a")) {             \
        fprintf(f_, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
        fclose(f_);                                            \
      }                                                        \
      _exit(99);                                               \
    }                                                          \
  } while (0)
