#include "lib/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/unique_fd.h"

extern char** environ;

namespace {

// How often a running child's stop token, time limit and end are looked at,
// and its output taken from the pipe while it is not watched.
constexpr double kCheckInterval = 0.25;
// How long output is still read after the child ended: what it wrote itself
// is in the pipe already, anything later comes from processes it left behind.
constexpr double kOutputGrace = 0.25;
// How long a killed child is waited for.
constexpr double kReapAfterKill = 2.0;
// A child whose output has ended is usually reapable a few microseconds
// later; the pause between tries doubles from this up to kCheckInterval.
constexpr double kFirstReapPause = 50e-6;
// The capture pipe is made this large where the system lets us, so that a
// tool's whole answer waits in it until the tool ends.
constexpr int kCapturePipeSize = 1 << 20;

double monotonic_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sleeps up to that long in ppoll(), woken early when one of the entries has
// something to read (entries with fd -1 are passed over). ppoll()'s result;
// each entry's revents is 0 unless it became ready.
int wait_readable(struct pollfd* entries, nfds_t count, double seconds) {
  if (seconds < 0) seconds = 0;
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(seconds);
  timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
  for (nfds_t i = 0; i < count; ++i) entries[i].revents = 0;
  return ppoll(entries, count, &timeout, nullptr);
}

// Sleeps that long (no descriptor to wake it).
void pause_for(double seconds) { wait_readable(nullptr, 0, seconds); }

// Reads what the (non-blocking) pipe holds, until it is empty or at most
// about limit bytes were read, so that the clock is looked at again; got
// says how many. False at its end (or on an error).
bool read_available(int fd, CHILD_OUTPUT& output, size_t limit, size_t& got) {
  char buffer[16384];
  got = 0;
  while (got < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.add(buffer, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // else the end, or an error
  }
  return true;
}

// Set while a test plays a kernel that gives no process descriptors: the
// errno it answers with (0: the kernel's own answer).
std::atomic<int> process_fds_refusal{0};

// The signals a child gets back at their defaults: those we may handle or
// ignore ourselves.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGALRM, SIGINT,  SIGTERM, SIGHUP,
                                     SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// posix_spawn file actions and attributes, destroyed with the object.
struct SPAWN_SETUP {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SPAWN_SETUP() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// Spawns argv with /dev/null as input and output and error on out_fd; every
// other descriptor of ours is close-on-exec. Signal handling starts afresh.
// 0 or the spawn's errno.
int spawn_child(const std::vector<std::string>& argv, int out_fd, char* const* envp, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  SPAWN_SETUP setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return ENOMEM;
  setup.actions_ready = true;
  if (posix_spawnattr_init(&setup.attributes) != 0) return ENOMEM;
  setup.attributes_ready = true;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDERR_FILENO);
  // Close-on-exec covers what we open; this covers what our parent left us
  // and what a library opened without it (the floppy image's stream).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : kDefaultedSignals) sigaddset(&default_signals, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, flags);
  if (rc != 0) return rc;

  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  do {
    rc = posix_spawnp(&pid, child_argv[0], &setup.actions, &setup.attributes, child_argv.data(),
                      envp);
  } while (rc == EINTR);
  return rc;
}

// A forked child's end when it cannot become the program: errno into fd.
[[noreturn]] void report_errno_and_exit(int fd) {
  int error = errno;
  ssize_t ignored = write(fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// The child's side of a start that ties the child to us, between fork() and
// exec: system calls only, as a fork of a threaded process allows. The same
// rules as spawn_child's, and first the parent-death signal. An errno that
// stops it goes into report (close-on-exec, so the parent reads nothing
// once the program runs).
[[noreturn]] void exec_tied_child(const char* program, char* const* argv, char* const* envp,
                                  int out_fd, int report_fd, pid_t parent,
                                  const char* working_directory) {
  auto fail = [&report_fd]() { report_errno_and_exit(report_fd); };
  // SIGKILL, which a stopped process cannot hold off either (the CPU cap
  // stops it for most of each period). The signal comes when the thread
  // that forked ends; a parent gone before this line sends none, so the
  // child checks that its parent is still the one that forked it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != parent) _exit(127);
  if (setsid() < 0) fail();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig : kDefaultedSignals) sigaction(sig, &default_action, nullptr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  // Above 2 first, so that setting up 0-2 overwrites neither.
  int out = fcntl(out_fd, F_DUPFD, 3);
  int report = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || report < 0) fail();
  report_fd = report;
  int null = open("/dev/null", O_RDONLY);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(out, STDERR_FILENO) < 0)
    fail();
  // Only the report stays beside 0-2, at 3, until the exec closes it.
  if (report != 3) {
    if (dup2(report, 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) < 0) fail();
    report_fd = 3;
  }
  closefrom(4);
  if (working_directory && chdir(working_directory) != 0) fail();
  execve(program, argv, envp);
  report_errno_and_exit(report_fd);
}

// Starts argv as spawn_child does in a new session, tied to the calling
// thread by the parent-death signal (see spawn_detached). 0 or an errno.
int spawn_tied_child(const std::vector<std::string>& argv, int out_fd, pid_t& pid,
                     const std::string& working_directory) {
  if (argv.empty()) return EINVAL;
  // The signal comes when the forking thread ends, not the process: only
  // the main thread lives as long as the process.
  if (gettid() != getpid()) return EINVAL;
  // Looked up before the fork: the child only makes system calls.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos && !find_on_path(argv[0], program)) return ENOENT;
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  UNIQUE_FD report_read(fds[0]);
  UNIQUE_FD report_write(fds[1]);
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    exec_tied_child(program.c_str(), child_argv.data(), environ, out_fd, report_write.get(), parent,
                    working_directory.empty() ? nullptr : working_directory.c_str());
  }
  report_write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int ignored;
    while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

}  // namespace

int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (int refusal = process_fds_refusal) {
    errno = refusal;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void CHILD_OUTPUT::add(const char* data, size_t size) {
  seen_ += size;
  size_t room = kept_.size() < limit_ ? limit_ - kept_.size() : 0;
  kept_.append(data, size < room ? size : room);
}

bool CHILD_RESULT::exited_ok() const {
  return end == EXITED && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

int CHILD_RESULT::ending_signal() const {
  return spawn_errno == 0 && end == EXITED && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

CHILD_RESULT run_child_capture(const std::vector<std::string>& argv, CHILD_OUTPUT& output,
                               const CHILD_LIMITS& limits) {
  CHILD_RESULT result;
  if (limits.stop.stop_requested()) {
    result.end = CHILD_RESULT::STOPPED;
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.spawn_errno = errno;
    return result;
  }
  UNIQUE_FD read_end(fds[0]);
  UNIQUE_FD write_end(fds[1]);
  // Our end only: the child's output stays blocking.
  if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    result.spawn_errno = errno;
    return result;
  }
  // Past the user's share of pipe memory the kernel refuses; the size it
  // gave stays then.
  int pipe_size = fcntl(write_end.get(), F_SETPIPE_SZ, kCapturePipeSize);
  if (pipe_size <= 0) pipe_size = fcntl(write_end.get(), F_GETPIPE_SZ);
  const size_t pipe_bytes = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 4096;
  char* const* envp = limits.environment ? const_cast<char* const*>(limits.environment) : environ;
  pid_t pid = 0;
  result.spawn_errno = spawn_child(argv, write_end.get(), envp, pid);
  write_end.reset();
  if (result.spawn_errno != 0) return result;
  result.started = true;

  // The call sleeps until the child ends, which its process descriptor tells;
  // its output waits in the pipe meanwhile and is taken at each check. Output
  // of half a pipe or more between checks is watched from then on, so that a
  // tool that writes more than the pipe holds is not held up. Without a
  // process descriptor (an old kernel) the output is watched, and its end
  // says when to look for the child's.
  UNIQUE_FD process(open_process_fd(pid));
  struct pollfd watch[2] = {{process.get(), POLLIN, 0}, {-1, POLLIN, 0}};
  bool watch_output = process.get() < 0;
  bool output_open = true;
  size_t got = 0;
  const double start = monotonic_seconds();
  const double deadline = limits.time_limit > 0 ? start + limits.time_limit : 0;
  double next_check = start + kCheckInterval;
  double reap_pause = kFirstReapPause;  // grows while the output has ended but the child not yet
  for (;;) {
    const double now = monotonic_seconds();
    const bool check_due = now >= next_check;
    if (output_open && (check_due || watch[1].revents)) {
      output_open = read_available(read_end.get(), output, pipe_bytes, got);
      if (got >= pipe_bytes / 2) watch_output = true;
    }
    const bool exit_told = watch[0].revents != 0;
    if (check_due || exit_told || !output_open) {
      if (reap_if_ended(pid, result.wait_status)) break;
      // Ended yet not reapable (reaped elsewhere): its descriptor stays
      // readable and can tell nothing more; the output's end and the checks
      // take over.
      if (exit_told) {
        watch[0].fd = -1;
        watch_output = true;
      }
    }
    if (check_due) {
      next_check = now + kCheckInterval;
      const bool stop = limits.stop.stop_requested();
      if (stop || (deadline > 0 && now >= deadline)) {
        result.end = stop ? CHILD_RESULT::STOPPED : CHILD_RESULT::TIMED_OUT;
        kill_and_reap(pid, result.wait_status);
        return result;
      }
    }
    double wait = next_check - now;
    if (!output_open && watch[0].fd < 0) {
      wait = std::min(wait, reap_pause);
      reap_pause = std::min(reap_pause * 2, kCheckInterval);
    }
    watch[1].fd = output_open && watch_output ? read_end.get() : -1;
    wait_readable(watch, 2, wait);
  }
  // Ended: what is left in the pipe, and for a short grace what still comes.
  const double grace_end = monotonic_seconds() + kOutputGrace;
  struct pollfd pipe_entry = {read_end.get(), POLLIN, 0};
  while (output_open) {
    output_open = read_available(read_end.get(), output, pipe_bytes, got);
    const double now = monotonic_seconds();
    if (!output_open || now >= grace_end) break;
    wait_readable(&pipe_entry, 1, grace_end - now);
  }
  return result;
}

int spawn_detached(const std::vector<std::string>& argv, UNIQUE_FD& output, pid_t& pid,
                   const std::string& working_directory) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  UNIQUE_FD read_end(fds[0]);
  UNIQUE_FD write_end(fds[1]);
  // Past the user's share of pipe memory the kernel refuses; the default
  // size stays then.
  fcntl(write_end.get(), F_SETPIPE_SZ, kDetachedPipeSize);
  int rc = spawn_tied_child(argv, write_end.get(), pid, working_directory);
  if (rc == 0) output.reset(read_end.release());
  return rc;
}

bool reap_if_ended(pid_t pid, int& wait_status) {
  if (pid <= 0) return false;  // 0 and -1 would mean "any child"
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return false;
  wait_status = status;
  return true;
}

bool kill_and_reap(pid_t pid, int& wait_status) {
  if (signal_process(pid, SIGKILL) != 0) return reap_if_ended(pid, wait_status);
  const double give_up = monotonic_seconds() + kReapAfterKill;
  double pause = kFirstReapPause;
  for (;;) {
    if (reap_if_ended(pid, wait_status)) return true;
    if (monotonic_seconds() >= give_up) return false;
    pause_for(pause);
    pause = std::min(pause * 2, kCheckInterval);
  }
}

int wait_status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;  // stopped or continued: not asked for by any wait here
}

std::string signal_name(int sig) {
  const char* abbreviation = sig > 0 ? sigabbrev_np(sig) : nullptr;
  if (abbreviation) return std::string("SIG") + abbreviation;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

int signal_process(pid_t pid, int sig) {
  // kill() with 0 or a negative number would reach a whole process group or
  // every process of the user, never one process.
  if (pid <= 0) return ERR_KILL;
  return kill(pid, sig) == 0 ? 0 : ERR_KILL;
}

int kill_process(pid_t pid) { return signal_process(pid, SIGKILL); }

int kill_confirmed_process(pid_t pid, const std::function<bool()>& is_the_one) {
  if (pid <= 0) return ERR_KILL;
#ifdef SYS_pidfd_send_signal
  UNIQUE_FD pidfd(open_process_fd(pid));
  if (pidfd.get() >= 0) {
    if (!is_the_one()) return ERR_KILL;
    return syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0 ? 0 : ERR_KILL;
  }
  // Only ESRCH says the process is gone. A kernel without descriptors, a
  // sandbox that filters the call (EPERM) or a full descriptor table leaves
  // the signal by id, once the process is confirmed.
  if (errno == ESRCH) return ERR_KILL;
#endif
  if (!is_the_one()) return ERR_KILL;
  return kill_process(pid);
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  return errno != ESRCH;
}

ScopedNoProcessFds::ScopedNoProcessFds(int refusal) : old_(process_fds_refusal.exchange(refusal)) {}

ScopedNoProcessFds::~ScopedNoProcessFds() { process_fds_refusal = old_; }
