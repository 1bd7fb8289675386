/*
 * Starts a child process with a prepared environment, directory, output and signal state, and
 * later polls for its end. start_task turns relative names into absolute ones first, because the
 * child changes directory before it opens its output or runs the program. The pid it returns goes
 * to task_ended, which reaps the child, or to wait_task, which calls task_ended in a loop. The
 * wait status is delivered once, by the call that reaps, so the caller has to keep it.
 */
#include "tools/client/task_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX has programs declare this variable themselves.
extern char** environ;

std::vector<std::string> merged_environment(const std::vector<std::string>& base,
                                            const std::vector<KeyValue>& set) {
  std::vector<std::string> out = base;
  for (const auto& kv : set) {
    // The equals sign belongs to the prefix, so setting "PATH" leaves "PATH_INFO=x" alone. The
    // loop below does not stop at the first match: if base holds a name twice, both entries get
    // the new value.
    std::string prefix = kv.first + "=";
    bool replaced = false;
    for (auto& e : out)
      if (e.compare(0, prefix.size(), prefix) == 0) {
        e = prefix + kv.second;
        replaced = true;
      }
    if (!replaced) out.push_back(prefix + kv.second);
  }
  return out;
}

std::string program_path(const std::string& program, const std::string& cwd) {
  // "bin/app" with cwd "/w" becomes "/w/bin/app", while "app" and "/bin/app" pass unchanged.
  if (program.find('/') == std::string::npos || program[0] == '/') return program;
  return cwd + "/" + program;
}

pid_t start_task(const TaskSpawn& spawn, std::string& error) {
  if (spawn.argv.empty()) {
    error = "no program";
    return -1;
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) {
    error = std::string("getcwd: ") + strerror(errno);
    return -1;
  }
  std::string program = program_path(spawn.argv[0], cwd);
  // These pointers lead into spawn.argv, and those in envp into env_text, so neither vector may
  // change before the spawn call. Both arrays need the closing null pointer.
  std::vector<char*> argv;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.push_back(*e);
  std::vector<std::string> env_text = merged_environment(base, spawn.env);
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the order they are added.
  posix_spawn_file_actions_addchdir_np(&actions, spawn.dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!spawn.output.empty()) {
    // The file actions run after the change of directory: name it absolutely.
    std::string out = spawn.output[0] == '/' ? spawn.output : std::string(cwd) + "/" + spawn.output;
    // Appending keeps the output of earlier runs. Standard error becomes a duplicate of the same
    // open file, so the two streams do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A blocked or ignored signal stays so across exec. The empty mask and the default actions keep
  // this process's own signal setup from reaching the task.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose number is the child's pid, so a signal sent to -pid reaches
  // the whole group. None of these attributes counts without its flag in the next call.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn calls return the error number itself and need not set errno.
  if (rc != 0) {
    error = "cannot start " + spawn.argv[0] + ": " + strerror(rc);
    return -1;
  }
  return pid;
}

// waitpid gives 0 while the child still runs, which falls through to the last return.
bool task_ended(pid_t pid, int& wait_status) {
  for (;;) {
    pid_t r = waitpid(pid, &wait_status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Not our child any more (already reaped): treat as ended.
      wait_status = 0;
      return errno == ECHILD;
    }
    return false;
  }
}

bool wait_task(pid_t pid, double seconds, int& wait_status) {
  struct timespec step = {0, 20 * 1000 * 1000};
  // The first check comes before any sleep, so with seconds at 0 the task is polled once. With
  // 0.05 it is polled at 0, 0.02, 0.04 and 0.06, and only the last poll gives up.
  for (double waited = 0;; waited += 0.02) {
    if (task_ended(pid, wait_status)) return true;
    if (waited >= seconds) return false;
    nanosleep(&step, nullptr);
  }
}

// The cases use the macros because signal numbers differ between architectures. A signal without a
// case keeps its number, as in "signal 14" for SIGALRM on x86 Linux.
std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGCONT:
      return "SIGCONT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "signal " + std::to_string(signal);
  }
}
