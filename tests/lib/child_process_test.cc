// The rules every child is started by (input, output, descriptors, signals,
// session), how its run ends and is turned into a code, and signalling a
// process safely. VBoxManage's runs through VM control: tests/vm/vboxmanage_runner_test.cc.
#include "lib/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The value after "name:" in text (a line of /proc/<pid>/status), "" when absent.
std::string field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + ":");
  if (at == std::string::npos) return "";
  size_t start = text.find_first_not_of(" \t", at + name.size() + 1);
  return text.substr(start, text.find('\n', start) - start);
}

bool in_mask(const std::string& hex_mask, int sig) {
  return (std::strtoull(hex_mask.c_str(), nullptr, 16) >> (sig - 1)) & 1;
}

// Ignores SIGPIPE and SIGUSR1 and blocks SIGUSR2 for one scope, as a caller
// of the module may; a child must get none of that.
class ScopedSignalState {
 public:
  ScopedSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigaction(SIGUSR1, &ignore, &old_usr1_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~ScopedSignalState() {
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGUSR1, &old_usr1_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_pipe_ {};
  struct sigaction old_usr1_ {};
  sigset_t old_mask_;
};

// What the child reports of itself: its input, whether output and error are
// one pipe or file and how many of its descriptors lead there (a leaked end
// of our pipe would be one more), its session and its signal state (read by
// the program the shell becomes: while the shell starts a command, it blocks
// every signal for a moment).
const char kSelfReport[] =
    "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
    "n=0; for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$out\" ] && n=$((n+1)); done\n"
    "echo \"in: $in\"; [ \"$out\" = \"$err\" ] && echo 'one output: yes'; echo \"to output: $n\"\n"
    "echo \"session: $(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "[ -e /proc/$$/fd/57 ] && echo 'inherited: yes' || echo 'inherited: no'\n"
    "exec grep -E '^(SigBlk|SigIgn):' /proc/self/status\n";

// What a non-blocking pipe gives until its end (at most ten seconds).
std::string read_to_end(int fd) {
  std::string text;
  const double deadline = monotonic() + 10;
  while (monotonic() < deadline) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0) usleep(1000);
  }
  return text;
}

void expect_started_by_the_rules(const std::string& report, const std::string& how) {
  EXPECT_EQ(field(report, "in"), "/dev/null") << how;
  EXPECT_EQ(field(report, "one output"), "yes") << how;
  EXPECT_EQ(field(report, "to output"), "2") << how << ": a descriptor of ours was inherited";
  EXPECT_EQ(field(report, "inherited"), "no") << how << ": a descriptor our parent gave us";
  EXPECT_EQ(std::strtoull(field(report, "SigBlk").c_str(), nullptr, 16), 0u) << how;
  const std::string ignored = field(report, "SigIgn");
  EXPECT_FALSE(in_mask(ignored, SIGPIPE)) << how << ": " << ignored;
  EXPECT_FALSE(in_mask(ignored, SIGUSR1)) << how << ": " << ignored;
}

TEST(ChildProcess, CapturedAndDetachedChildrenAreStartedByTheSameRules) {
  ScopedSignalState caller_signals;
  // A descriptor without close-on-exec, as one our own parent left us (a
  // pipe whose end-of-file it waits for): no child may hold it.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  ASSERT_EQ(dup2(inherited[1], 57), 57);
  UNIQUE_FD planted(57);
  close(inherited[0]);
  close(inherited[1]);
  const std::vector<std::string> argv = {"sh", "-c", kSelfReport};

  CHILD_OUTPUT captured;
  CHILD_RESULT result = run_child_capture(argv, captured);
  ASSERT_TRUE(result.exited_ok()) << captured.text();
  expect_started_by_the_rules(captured.text(), "captured");
  EXPECT_EQ(field(captured.text(), "session"), std::to_string(getsid(0)))
      << "captured: our session";

  UNIQUE_FD output;
  pid_t pid = 0;
  ASSERT_EQ(spawn_detached(argv, output, pid), 0);
  const std::string report = read_to_end(output.get());
  int status = 0;
  const double deadline = monotonic() + 10;
  while (!reap_if_ended(pid, status) && monotonic() < deadline) usleep(10000);
  ASSERT_EQ(wait_status_code(status), 0) << "the detached child is ours to reap";
  expect_started_by_the_rules(report, "detached");
  EXPECT_EQ(field(report, "session"), std::to_string(pid)) << "detached: a session of its own";
}

// True once the process has ended: gone, or a zombie (an adoptive parent
// may be slow to reap, or never do it).
bool ended(pid_t pid) {
  UNIQUE_FD fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[1024];
  ssize_t n = fd.get() < 0 ? -1 : read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return true;
  const std::string stat(buffer, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// A detached child never outlives the process that started it, however that
// ends, even while the child is stopped (as a CPU cap stops a VM for most of
// each period). Only the main thread may start one: the kernel ends the
// child when the thread that started it ends.
TEST(ChildProcess, ADetachedChildEndsWithItsParentStoppedOrNot) {
  struct CASE {
    const char* what;
    bool stopped;   // the child is stopped as its parent ends
    int parent_end; // the signal that ends the parent; 0: it exits
  } cases[] = {
      {"parent killed", false, SIGKILL},
      {"parent killed while the child is stopped", true, SIGKILL},
      {"parent exits", false, 0},
  };
  for (const CASE& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      UNIQUE_FD output;
      pid_t child = 0;
      int rc = spawn_detached({"sleep", "30"}, output, child);
      if (write(report[1], &child, sizeof child) != sizeof child || rc != 0) _exit(1);
      if (c.parent_end == 0) _exit(0);
      pause();
      _exit(0);
    }
    close(report[1]);
    pid_t child = 0;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child)) << c.what;
    close(report[0]);
    ASSERT_GT(child, 0) << c.what;
    if (c.stopped) {
      EXPECT_EQ(kill(child, SIGSTOP), 0);
    }
    if (c.parent_end != 0) kill(parent, c.parent_end);
    int status = 0;
    waitpid(parent, &status, 0);
    const double deadline = monotonic() + 5;
    while (!ended(child) && monotonic() < deadline) usleep(10000);
    EXPECT_TRUE(ended(child)) << c.what << ": the child outlived its parent";
    if (!ended(child)) kill(child, SIGKILL);
  }

  std::thread other([] {
    UNIQUE_FD output;
    pid_t pid = 0;
    EXPECT_EQ(spawn_detached({"sleep", "30"}, output, pid), EINVAL)
        << "started from a thread whose end would end the child";
    EXPECT_LT(output.get(), 0);
  });
  other.join();
}

TEST(ChildProcess, ADetachedChildWhoseOutputNobodyReadsIsNotHeldUp) {
  // More than any pipe holds; the rest is lost, the child goes on.
  UNIQUE_FD output;
  pid_t pid = 0;
  ASSERT_EQ(spawn_detached({"head", "-c", "8000000", "/dev/zero"}, output, pid), 0);
  int status = 0;
  bool ended = false;
  const double deadline = monotonic() + 5;
  while (!(ended = reap_if_ended(pid, status)) && monotonic() < deadline) usleep(10000);
  if (!ended) kill_and_reap(pid, status);
  EXPECT_TRUE(ended) << "the child waited for its output to be read";
  EXPECT_NE(wait_status_code(status), 128 + SIGPIPE) << "the reader is still there";
}

// Captured runs on a kernel with process descriptors, where the call sleeps
// until the child ends, and on one without, where it watches the output and
// looks for the child's end when the output ends.
class CapturedRun : public testing::TestWithParam<bool> {
 protected:
  CapturedRun() {
    if (!GetParam()) no_process_fds_.emplace();
  }

 private:
  std::optional<ScopedNoProcessFds> no_process_fds_;
};

INSTANTIATE_TEST_SUITE_P(Kernels, CapturedRun, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& kernel) {
                           return kernel.param ? "WithProcessFds" : "WithoutProcessFds";
                         });

TEST_P(CapturedRun, HowARunEndsAndTheCodeItGives) {
  const std::function<bool()> stop_now = [] { return true; };
  double stop_at = 0;  // set as each case starts
  const std::function<bool()> stop_soon = [&] { return monotonic() >= stop_at; };
  // Writes, then waits to be killed: its output is in the pipe, not yet read.
  const std::vector<std::string> sleeper = {"sh", "-c", "echo started; exec sleep 1000"};
  const auto exited = CHILD_RESULT::EXITED;
  struct {
    const char* what;
    std::vector<std::string> argv;
    double time_limit;
    const std::function<bool()>* stop;
    CHILD_RESULT::END end;
    int code;  // wait_status_code
    bool ok;
    const char* output;
  } cases[] = {
      {"exit 0", {"sh", "-c", "echo done; exit 0"}, 0, nullptr, exited, 0, true, "done\n"},
      {"exit 3", {"sh", "-c", "echo failed >&2; exit 3"}, 0, nullptr, exited, 3, false, "failed\n"},
      {"ended by a signal",
       {"sh", "-c", "kill -TERM $$"},
       0,
       nullptr,
       exited,
       128 + SIGTERM,
       false,
       ""},
      {"output closed early, ended later",
       {"sh", "-c", "echo early; exec >&- 2>&-; sleep 0.3"},
       0,
       nullptr,
       exited,
       0,
       true,
       "early\n"},
      {"past its time limit", sleeper, 0.3, nullptr, CHILD_RESULT::TIMED_OUT, 128 + SIGKILL, false,
       "started\n"},
      // Nothing is started: it would be killed at its first check, its work
      // perhaps done.
      {"stop requested before the start", sleeper, 0, &stop_now, CHILD_RESULT::STOPPED, 0, false,
       ""},
      {"stop requested while it runs", sleeper, 0, &stop_soon, CHILD_RESULT::STOPPED, 128 + SIGKILL,
       false, "started\n"},
  };
  for (const auto& c : cases) {
    CHILD_OUTPUT output;
    CHILD_LIMITS limits;
    limits.time_limit = c.time_limit;
    limits.stop = c.stop ? STOP_TOKEN(*c.stop) : STOP_TOKEN::never();
    const double start = monotonic();
    stop_at = start + 0.3;
    CHILD_RESULT result = run_child_capture(c.argv, output, limits);
    // A limit or a stop acts within a check (a quarter second) and the kill.
    EXPECT_LT(monotonic() - start, c.stop == &stop_now ? 0.1 : 0.9) << c.what;
    EXPECT_EQ(result.spawn_errno, 0) << c.what;
    EXPECT_EQ(result.end, c.end) << c.what;
    EXPECT_EQ(wait_status_code(result.wait_status), c.code) << c.what << ": killed and reaped";
    EXPECT_EQ(result.exited_ok(), c.ok) << c.what;
    EXPECT_EQ(output.text(), c.output) << c.what;
  }

  CHILD_OUTPUT output;
  EXPECT_EQ(run_child_capture({"/nonexistent/tool"}, output).spawn_errno, ENOENT);
  EXPECT_EQ(run_child_capture({}, output).spawn_errno, EINVAL);
}

TEST(ChildProcess, ADetachedChildThatCannotStartGivesNoPipe) {
  UNIQUE_FD pipe;
  pid_t pid = 0;
  EXPECT_EQ(spawn_detached({"/nonexistent/tool"}, pipe, pid), ENOENT);
  EXPECT_LT(pipe.get(), 0);
}

TEST_P(CapturedRun, OutputPastTheLimitIsCountedNotKept) {
  struct {
    const char* what;
    size_t size;  // bytes the child writes
    size_t limit;
  } cases[] = {
      {"small", 100, 10},
      // Read as it comes once it fills half the pipe: read only at each
      // check, a pipe's worth at a time, it would take many seconds.
      {"far more than a pipe holds", 64u << 20, CHILD_OUTPUT::kDefaultLimit},
  };
  for (const auto& c : cases) {
    CHILD_OUTPUT output(c.limit);
    const double start = monotonic();
    ASSERT_TRUE(
        run_child_capture({"head", "-c", std::to_string(c.size), "/dev/zero"}, output).exited_ok())
        << c.what;
    EXPECT_LT(monotonic() - start, 4.0) << c.what << ": the child was held up";
    EXPECT_EQ(output.text(), std::string(c.limit, '\0')) << c.what;
    EXPECT_EQ(output.bytes_seen(), c.size) << c.what;
    EXPECT_TRUE(output.truncated()) << c.what;
  }
}

TEST_P(CapturedRun, ABackgroundProcessHoldingTheOutputDoesNotHoldTheCall) {
  CHILD_OUTPUT output;
  const double start = monotonic();
  CHILD_RESULT result =
      run_child_capture({"sh", "-c", "echo answer; sleep 30 & echo \"left $!\"; exit 0"}, output);
  EXPECT_LT(monotonic() - start, 2.0);
  EXPECT_TRUE(result.exited_ok());
  const std::string& text = output.text();
  EXPECT_EQ(text.substr(0, 7), "answer\n");
  const size_t left = text.find("left ");
  ASSERT_NE(left, std::string::npos) << text;
  kill(atoi(text.c_str() + left + 5), SIGKILL);
}

void count_signal(int) {}

// The call's own thread's CPU time, in seconds.
double thread_cpu_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_P(CapturedRun, SignalsAndAChildReapedElsewhereNeitherEndNorSpinTheWait) {
  // Signals to the waiting thread interrupt its sleeps; the wait goes on.
  struct sigaction on_signal {};
  struct sigaction old_action {};
  on_signal.sa_handler = count_signal;  // no SA_RESTART
  sigaction(SIGUSR1, &on_signal, &old_action);
  std::atomic<bool> running{true};
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    while (running) {
      pthread_kill(waiter, SIGUSR1);
      usleep(2000);
    }
  });
  CHILD_OUTPUT output;
  CHILD_RESULT result = run_child_capture({"sh", "-c", "sleep 0.4; echo done"}, output);
  EXPECT_TRUE(result.exited_ok());
  EXPECT_EQ(output.text(), "done\n");
  running = false;
  signaller.join();
  sigaction(SIGUSR1, &old_action, nullptr);

  // A status taken by another thread's wait for any child (played by the
  // stop token, so that it surely comes first): the call cannot learn it and
  // ends at the time limit, having slept meanwhile.
  bool reaped = false;
  const std::function<bool()> reap_elsewhere = [&] {
    int status = 0;
    if (!reaped) reaped = waitpid(-1, &status, 0) > 0;
    return false;
  };
  CHILD_LIMITS limits;
  limits.time_limit = 1.0;
  limits.stop = STOP_TOKEN(reap_elsewhere);
  output = CHILD_OUTPUT();
  const double start = monotonic();
  const double cpu_start = thread_cpu_seconds();
  result = run_child_capture({"sh", "-c", "sleep 0.4; echo answer"}, output, limits);
  ASSERT_TRUE(reaped);
  EXPECT_LT(monotonic() - start, 2.0);
  EXPECT_LT(thread_cpu_seconds() - cpu_start, 0.3) << "the wait spun";
  EXPECT_EQ(output.text(), "answer\n");
}

// A child that sleeps until it is killed.
pid_t start_sleeper() {
  UNIQUE_FD output;
  pid_t pid = 0;
  EXPECT_EQ(spawn_detached({"sleep", "30"}, output, pid), 0);
  return pid;
}

TEST(ChildProcess, KillsAChildAndProbesProcesses) {
  pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_FALSE(reap_if_ended(child, status)) << "still running";
  EXPECT_TRUE(process_exists(child));
  EXPECT_TRUE(kill_and_reap(child, status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: gone.
  EXPECT_FALSE(process_exists(child));
  EXPECT_EQ(ERR_KILL, kill_process(child));

  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_TRUE(process_exists(1));  // exists even when it is not ours to signal
  EXPECT_FALSE(process_exists(INT_MAX));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
}

TEST(ChildProcess, ZeroPidReachesNoProcessGroup) {
  // In a group of its own, so a faulty kill(0) would only end this child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    bool refused = kill_process(0) == ERR_KILL && signal_process(-1, SIGKILL) == ERR_KILL &&
                   kill_confirmed_process(0, [] { return true; }) == ERR_KILL;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "pid 0 or -1 signalled a whole group";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ChildProcess, AProcessIsKilledOnlyOnceConfirmed) {
  struct {
    int refusal;  // how the kernel refuses a process descriptor; 0: it gives one
    const char* how;
  } const cases[] = {
      {0, "by its descriptor"},
      {ENOSYS, "by its id, on a kernel without process descriptors"},
      // A container's or a service's system call filter refuses the call
      // itself: the process is there all the same.
      {EPERM, "by its id, where a sandbox refuses process descriptors"},
  };
  for (const auto& c : cases) {
    std::optional<ScopedNoProcessFds> no_process_fds;
    if (c.refusal != 0) no_process_fds.emplace(c.refusal);
    const char* how = c.how;
    pid_t child = start_sleeper();
    ASSERT_GT(child, 0);
    int asked = 0;
    EXPECT_EQ(kill_confirmed_process(child, [&] { return ++asked, false; }), ERR_KILL) << how;
    EXPECT_EQ(asked, 1) << how;
    int status = 0;
    EXPECT_FALSE(reap_if_ended(child, status)) << how << ": an unconfirmed process was signalled";
    const int killed = kill_confirmed_process(child, [] { return true; });
    EXPECT_EQ(killed, 0) << how << ": the confirmed process was not killed";
    if (killed != 0) kill_process(child);  // the test leaves nothing behind
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(wait_status_code(status), 128 + SIGKILL) << how;
    EXPECT_EQ(kill_confirmed_process(child, [] { return true; }), ERR_KILL) << how << ": gone";
  }
}

TEST(SignalName, NamesTheStandardAndTheRealTimeSignals) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
  EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  EXPECT_EQ(signal_name(0), "signal 0");
}

}  // namespace
