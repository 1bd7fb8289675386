#include "qemu/qemu_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"

extern char** environ;

namespace {

// posix_spawn file actions and attributes, destroyed with the object.
struct SPAWN_SETUP {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool ready = false;
  SPAWN_SETUP() {
    ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ready = false;
    }
  }
  ~SPAWN_SETUP() {
    if (!ready) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Spawns argv with input from /dev/null and output and error on out_fd; in a
// new session when detached. 0 or the spawn's errno.
int spawn(const std::vector<std::string>& argv, int out_fd, bool detached, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  SPAWN_SETUP setup;
  if (!setup.ready) return ENOMEM;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDERR_FILENO);
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&default_signals, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, flags);
  if (rc != 0) return rc;

  std::vector<char*> child_argv;
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  do {
    rc = posix_spawnp(&pid, child_argv[0], &setup.actions, &setup.attributes, child_argv.data(),
                      environ);
  } while (rc == EINTR);
  return rc;
}

// A /proc file, whose size stat() does not tell, read to its end (at most max bytes).
bool read_proc_file(const std::string& path, std::string& text, size_t max) {
  text.clear();
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buffer[4096];
  while (text.size() < max) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

pid_t wait_child(pid_t pid, int& status, int options) {
  pid_t waited;
  do {
    waited = waitpid(pid, &status, options);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

}  // namespace

bool find_on_path(const std::string& program, std::string& path) {
  const char* search = getenv("PATH");
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool kvm_usable(std::string& reason) {
  // Some hosts offer a /dev/kvm that runs no full guest (a paravirtual
  // hypervisor without the processor's virtualisation); without vmx or svm
  // the guest's firmware fails under it.
  std::string cpuinfo;
  read_proc_file("/proc/cpuinfo", cpuinfo, 1 << 20);
  if (cpuinfo.find(" vmx") == std::string::npos && cpuinfo.find(" svm") == std::string::npos) {
    reason = "the processor offers no hardware virtualisation (vmx, svm)";
    return false;
  }
  UNIQUE_FD kvm(open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (kvm.get() < 0) {
    reason = std::string("/dev/kvm cannot be opened: ") + strerror(errno);
    return false;
  }
  if (ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
    reason = "/dev/kvm speaks another API version";
    return false;
  }
  int vm;
  do {
    vm = ioctl(kvm.get(), KVM_CREATE_VM, 0);
  } while (vm < 0 && errno == EINTR);
  if (vm < 0) {
    reason = std::string("/dev/kvm cannot create a VM: ") + strerror(errno);
    return false;
  }
  close(vm);
  return true;
}

int start_detached(const std::vector<std::string>& argv, const std::string& log_path, pid_t& pid) {
  UNIQUE_FD log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log.get() < 0) return ERR_FOPEN;
  return spawn(argv, log.get(), true, pid) == 0 ? 0 : ERR_EXEC;
}

int run_tool(const std::vector<std::string>& argv, double timeout, std::string& output,
             size_t max_output) {
  output.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ERR_PIPE;
  UNIQUE_FD read_end(fds[0]);
  UNIQUE_FD write_end(fds[1]);
  pid_t pid = 0;
  if (spawn(argv, write_end.get(), false, pid) != 0) return ERR_EXEC;
  write_end.reset();

  double deadline = wall_time() + timeout;
  bool timed_out = false;
  for (;;) {
    double left = deadline - wall_time();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd watch{read_end.get(), POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = max_output > output.size() ? max_output - output.size() : 0;
    output.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  int status = 0;
  if (timed_out) {
    kill(pid, SIGKILL);
    wait_child(pid, status, 0);
    return ERR_TIMEOUT;
  }
  // Output closed: the tool is ending; a child of its that kept the pipe
  // would have kept us reading, so this wait is short.
  if (wait_child(pid, status, 0) != pid) return ERR_EXEC;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool reap_child(pid_t pid, int& wait_status) {
  if (pid <= 0) return false;
  int status = 0;
  if (wait_child(pid, status, WNOHANG) != pid) return false;
  wait_status = status;
  return true;
}

char process_state(pid_t pid) {
  std::string stat;
  if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return 0;
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

bool process_running(pid_t pid) {
  if (pid <= 0 || !process_exists(pid)) return false;
  char state = process_state(pid);
  return state != 'Z' && state != 'X';
}

pid_t read_pid_file(const std::string& path) {
  std::string text;
  if (read_file_string(path.c_str(), text, 64) != 0) return 0;
  char* end = nullptr;
  long pid = strtol(text.c_str(), &end, 10);
  return pid > 0 && pid < (1L << 22) && end != text.c_str() ? static_cast<pid_t>(pid) : 0;
}

bool process_command_line_contains(pid_t pid, const std::string& text) {
  std::string line;
  if (!read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", line, 1 << 20)) return false;
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line.find(text) != std::string::npos;
}
