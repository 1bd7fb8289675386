// The termination signals, each in a child process of its own: the handlers
// are the process's, and a signal the code fails to catch ends the process.
#include "driver/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs body in a child; its exit status (128 + the signal that ended it), or
// -1 when it had not ended after 5 s (it is then killed).
int in_child(const std::function<int()>& body, const std::function<void(pid_t)>& from_parent = {}) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -2;
  if (from_parent) from_parent(pid);
  for (int i = 0; i < 500; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Every signal that would end the process by default is recorded instead,
// the real-time ones included; none of the crash signals or SIGPIPE is taken.
TEST(Termination, EverySignalThatWouldEndTheTaskIsRecordedInstead) {
  const std::vector<int> signals = termination_signals();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGPWR, SIGXCPU,
                  SIGRTMIN, SIGRTMAX}) {
    EXPECT_NE(std::find(signals.begin(), signals.end(), sig), signals.end()) << strsignal(sig);
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGPIPE, SIGKILL,
                  SIGSTOP, SIGCHLD}) {
    EXPECT_EQ(std::find(signals.begin(), signals.end(), sig), signals.end()) << strsignal(sig);
  }
  for (int sig : signals) {
    int status = in_child([sig] {
      install_termination_handlers();
      raise(sig);
      return termination_signal() == sig ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << strsignal(sig);
  }
}

// The first signal counts; one the task was started with ignored (SIGHUP
// under nohup) stays ignored and is not recorded.
TEST(Termination, FirstSignalCountsAndAnIgnoredOneStaysIgnored) {
  int status = in_child([] {
    signal(SIGHUP, SIG_IGN);
    install_termination_handlers();
    raise(SIGHUP);
    if (termination_signal() != 0) return 1;
    raise(SIGUSR1);
    raise(SIGTERM);
    if (termination_signal() != SIGUSR1) return 2;
    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);
    return hup.sa_handler == SIG_IGN ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// A call that blocks on the main thread is broken off by the signal, so that
// the code waiting in it sees the request instead of waiting on for good.
TEST(Termination, ASignalBreaksOffABlockingCall) {
  int status = in_child(
      [] {
        install_termination_handlers();
        int fds[2];
        if (pipe(fds) != 0) return 1;
        char byte;
        ssize_t n = read(fds[0], &byte, 1);  // no writer will write
        return n < 0 && errno == EINTR && termination_signal() == SIGTERM ? 0 : 2;
      },
      [](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(status, 0);
}

}  // namespace
