// Starting, waiting for and signalling processes: the one place in the
// program where a child is spawned or reaped and a process is signalled.
// VM control runs VBoxManage through it; QEMU VM control starts its VM
// process and runs qemu-img through it, and caps the VM's CPU with its
// signals. (The runtime's process tree, which signals the task's
// descendants, is the runtime's own.)
//
// Every child is started the same way: posix_spawnp() with an argument
// vector (looked up on PATH, never through a shell; a detached child is
// forked instead, to be tied to our life, by the same rules), standard input
// from /dev/null, standard output and error on one descriptor, no other
// descriptor (ours are close-on-exec; any other, such as one our parent left
// us, is closed in the child), its signal mask empty and the signals we may
// handle or ignore at their defaults. Interrupted calls are retried.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lib/stop_token.h"
#include "lib/unique_fd.h"

// A child's output, given piece by piece as it arrives: the first limit
// bytes are kept, the rest only counted. Derived captures read the pieces
// as they pass (VBoxManage's result code).
class CHILD_OUTPUT {
 public:
  static constexpr size_t kDefaultLimit = 4 * 1024 * 1024;

  explicit CHILD_OUTPUT(size_t limit = kDefaultLimit) : limit_(limit) {}
  virtual ~CHILD_OUTPUT() = default;
  virtual void add(const char* data, size_t size);
  // The kept text; bytes_seen() - text().size() bytes were dropped.
  const std::string& text() const { return kept_; }
  std::string& text() { return kept_; }
  size_t bytes_seen() const { return seen_; }
  bool truncated() const { return seen_ > kept_.size(); }

 private:
  size_t limit_;
  size_t seen_ = 0;
  std::string kept_;
};

// How a child's run may end early.
struct CHILD_LIMITS {
  double time_limit = 0;  // seconds; 0 or less: none
  // Asked a few times a second while the child runs; a stop kills it.
  STOP_TOKEN stop = STOP_TOKEN::never();
  // The child's whole environment (NAME=value, null at the end); null: ours.
  const char* const* environment = nullptr;
};

struct CHILD_RESULT {
  // STOPPED: a stop killed it, or was asked before it started (then nothing ran).
  enum END { EXITED, TIMED_OUT, STOPPED };
  int spawn_errno = 0;  // non-zero: the program could not be started
  int wait_status = 0;  // raw status from waitpid, when it ended by itself
  END end = EXITED;
  bool started = false;  // the program ran
  // Ended by itself with exit status 0.
  bool exited_ok() const;
  // The signal that ended it, one the run did not send (its time limit and
  // a stop kill it otherwise): 0 when it exited or the run ended it.
  int ending_signal() const;
};

// Runs argv[0] with argv, standard output and error on one pipe read into
// output, then reaps the child. A stop already asked for starts nothing: a
// child started then would only be killed at its first check, its work
// perhaps done.
//
// The call waits for the child itself, not for the end of its output: once
// the child has ended, output still coming is read for a short grace and then
// left, so that a process it started in the background and that keeps the
// pipe open cannot hold the call. A child past its time limit, or whose stop
// was requested, is killed (SIGKILL, that process alone: what it started, such
// as the VirtualBox service, is left alone) and reaped. While waiting, the
// call sleeps until the child ends and wakes a few times a second besides,
// to ask the stop token and take the output from the pipe (which is made
// large); only a child that writes half a pipe or more between two such
// wakes has its output read as it arrives.
CHILD_RESULT run_child_capture(const std::vector<std::string>& argv, CHILD_OUTPUT& output,
                               const CHILD_LIMITS& limits = CHILD_LIMITS());

// Starts argv[0] with argv in a session of its own, so that no signal to
// our process group reaches it, tied to our life: it is killed (SIGKILL,
// stopped or not) when we end, however we end, so that nothing it holds
// outlives us. The kernel sends that signal when the *thread* that started
// the child ends, so only the main thread may call this (EINVAL from any
// other), and the child must not leave the process it is (a program that
// forks itself away into the background would escape it). Its standard
// output and error go to a new pipe whose read end (non-blocking) comes
// back in output, for the caller to drain. The child's end is non-blocking
// too and as large as the system lets us make it (up to kDetachedPipeSize):
// a child whose output is not read for a while loses what does not fit
// rather than stop, and one whose reader has gone gets EPIPE (it must
// ignore SIGPIPE, as QEMU does, or that ends it). It is our child: reap it
// with reap_if_ended. With a working directory, the child starts there. 0
// and pid, or the errno of the failed start.
constexpr int kDetachedPipeSize = 1 << 20;
int spawn_detached(const std::vector<std::string>& argv, UNIQUE_FD& output, pid_t& pid,
                   const std::string& working_directory = "");

// A non-blocking wait for the process, which must be a child of ours (pid > 0):
// true with its raw wait status when it has ended. False for a running
// process or one that is not our child.
bool reap_if_ended(pid_t pid, int& wait_status);

// SIGKILL to our child and a wait of up to two seconds for its end; true
// with its raw wait status once reaped. One stuck in the kernel (a hung file
// system) is left unreaped rather than hold the caller.
bool kill_and_reap(pid_t pid, int& wait_status);

// The code of a raw wait status: the exit status of a process that exited,
// 128 plus the signal's number for one that a signal ended.
int wait_status_code(int wait_status);

// "SIGKILL" for 9, "SIGRTMIN+2" for a real-time signal; "signal N" for a
// number without a name.
std::string signal_name(int sig);

// Sends sig to that one process. pid 0 and negative pids (a process group,
// every process of the user) are refused. 0, or ERR_KILL.
int signal_process(pid_t pid, int sig);

// SIGKILL; 0, or ERR_KILL if the signal cannot be sent.
int kill_process(pid_t pid);

// SIGKILL to a process that is not our child, if is_the_one confirms it is
// still the process meant (by its command line, say). Through a descriptor
// of the process taken before the check where the kernel has them, so that
// the signal cannot reach a process that took the id over after it. 0, or
// ERR_KILL (also when it is gone or not confirmed).
int kill_confirmed_process(pid_t pid, const std::function<bool()>& is_the_one);

// A descriptor of the process, readable once it has ended (close-on-exec);
// -1 with errno: ESRCH when there is no such process; else ENOSYS where the
// kernel has none, EPERM where a system call filter refuses them (or what a
// ScopedNoProcessFds says), EMFILE.
int open_process_fd(pid_t pid);

// True unless signal 0 fails with ESRCH (another user's process exists too).
bool process_exists(pid_t pid);

// ---- test seam ----
// While one lives, the kernel is taken to give no process descriptors: as an
// old one has none (ENOSYS), or as a sandbox's system call filter refuses
// them (EPERM, say). A captured run watches its output and looks for the
// child's end when the output ends, and a confirmed kill signals by id.
class ScopedNoProcessFds {
 public:
  explicit ScopedNoProcessFds(int refusal = ENOSYS);
  ~ScopedNoProcessFds();
  ScopedNoProcessFds(const ScopedNoProcessFds&) = delete;
  ScopedNoProcessFds& operator=(const ScopedNoProcessFds&) = delete;

 private:
  int old_;
};
