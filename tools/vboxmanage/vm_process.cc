/*
 * Starts a detached process that plays a running VM, and holds the loop that process runs.
 * spawn_vm_process forks twice and re-executes the program, whose vm_process_main then advances a
 * guest clock in slices of about 100 ms, writing log lines, shared files and CPU load as the
 * scenario asks. The two sides share no memory: a pipe carries the pid and any exec error, the
 * registry carries state, pid and CPU cap, and a small run file carries guest seconds. The starter
 * has to record the new pid in the registry before the loop first looks there, or the process
 * takes itself for unregistered and ends.
 */
#include "tools/vboxmanage/vm_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/scenario.h"
#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

const char* const VM_PROCESS_FLAG = "--standin-vm-process";

namespace {

// The handler does nothing but set this flag, since little else may be done in a signal handler;
// the main loop tests it once per slice and the busy loop tests it on each turn.
volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) { g_stop_requested = 1; }

// Monotonic time, so setting the host's clock neither stretches nor shortens timeouts, the
// lifetime or guest time.
double monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Splits the seconds for nanosleep: 1.25 becomes tv_sec 1 and tv_nsec 250000000. Zero or less
// returns at once, so callers may pass a remainder without checking it.
void sleep_for(double seconds) {
  if (seconds <= 0) return;
  struct timespec pause;
  pause.tv_sec = static_cast<time_t>(seconds);
  pause.tv_nsec = static_cast<long>((seconds - static_cast<double>(pause.tv_sec)) * 1e9);
  nanosleep(&pause, nullptr);  // a stop signal cuts it short, which is wanted
}

// write may take only part of the data, so the loop goes on from where it stopped; a call
// interrupted before writing anything is repeated.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false at end of file or error.
bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash. Results of mkdir are ignored because most parents normally exist already; a real failure
// shows up later, when the log cannot be opened.
void make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos)
    if (pos == dir.size() || dir[pos] == '/') mkdir(dir.substr(0, pos).c_str(), 0755);
}

// Child side of the spawn: never returns.
[[noreturn]] void become_vm_process(int report_fd, const VmProcessStart& start) {
  // The new session cuts the tie to the caller's terminal. The second fork then leaves a process
  // that is not the session's leader and so cannot gain a controlling terminal.
  setsid();
  pid_t grandchild = fork();
  if (grandchild < 0) _exit(127);
  if (grandchild > 0) {
    // First message on the pipe: the pid in a fixed 32-bit form, sent by the middle process
    // because only it gets the pid from fork. It exits right after, which lets the caller's
    // waitpid return quickly.
    int32_t pid = grandchild;
    write_all(report_fd, &pid, sizeof pid);
    _exit(0);
  }
  // The VM process: nothing of the caller's stays open, so a caller that reads
  // our output to its end is not kept waiting by the VM.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // The report pipe moves to descriptor 3 so that everything from 4 up can be closed in one sweep.
  if (report_fd != 3) {
    dup2(report_fd, 3);
  }
  // dup2 clears close-on-exec on the copy, so it is set again here. A successful exec then closes
  // the pipe, and that end of file is how spawn_vm_process learns of success; without it the
  // caller would wait for as long as the VM runs.
  fcntl(3, F_SETFD, FD_CLOEXEC);
  // Where the kernel refuses close_range, descriptors are closed one by one up to 4095.
  if (close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 4096; ++fd) close(fd);
  }
  // Blocked and ignored signals survive exec. Without this reset, a caller that blocks SIGTERM
  // would leave a VM process that a power-off could end only by SIGKILL.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGALRM}) signal(sig, SIG_DFL);
  std::string offset = std::to_string(start.guest_offset);
  const char* argv[] = {"VBoxHeadless",
                        VM_PROCESS_FLAG,
                        start.home.c_str(),
                        start.uuid.c_str(),
                        start.log_path.c_str(),
                        offset.c_str(),
                        nullptr};
  // Runs the same binary again under another argv[0]; the order of the arguments must match what
  // vm_process_main reads by position.
  execv("/proc/self/exe", const_cast<char* const*>(argv));
  // Reached only when exec failed. The second message is the negated errno, for example -2 for
  // ENOENT, and spawn_vm_process turns the sign back.
  int32_t failure = -errno;
  write_all(3, &failure, sizeof failure);
  _exit(127);
}

// Marks the VM's end in the registry when the registry still shows this process.
void record_end(const Home& home, const std::string& uuid, const std::string& new_state) {
  StateLock lock;
  if (!lock.acquire(home, 20)) return;  // the service will find the process gone
  Registry registry;
  std::string error;
  if (!load_registry(home, registry, error)) return;
  Vm* vm = registry.find_vm(uuid);
  // If the entry has passed to another process or its pid was cleared, writing here would
  // overwrite somebody else's state.
  if (!vm || vm->pid != getpid()) return;
  if (vm->state == "stopping") return;  // a power-off is under way and records itself
  service_log(home, "Machine '" + vm->name + "': state " + vm->state + " -> " + new_state);
  vm->state = new_state;
  vm->state_since = static_cast<double>(time(nullptr));
  // After a guru meditation the process goes on running, so its pid stays registered and it can
  // still be found and stopped; for the other ends the pid is cleared.
  if (new_state != "gurumeditation") {
    vm->pid = 0;
    vm->pid_start = 0;
  }
  save_registry(home, registry, error);
}

// The host folder the guest sees as its shared folder ("shared" first), or "".
std::string shared_folder_of(const Home& home, const std::string& uuid) {
  std::string text, error;
  Registry registry;
  if (!read_whole_file(home.state_file(), text) || !parse_registry(text, registry, error))
    return "";
  Vm* vm = registry.find_vm(uuid);
  if (!vm || vm->shared_folders.empty()) return "";
  for (const auto& folder : vm->shared_folders)
    if (folder.name == "shared") return folder.host_path;
  return vm->shared_folders[0].host_path;
}

// The cap and pause state from the registry (read without the lock: the file
// is replaced atomically); false when the registry no longer shows this process.
bool still_ours(const Home& home, const std::string& uuid, int& cpu_cap, bool& paused) {
  // The early returns leave cpu_cap and paused untouched, so a registry that cannot be read or
  // parsed for a moment keeps the last known values instead of ending the VM.
  std::string text, error;
  // Gone with its user home (a test's directory removed): nothing to run for.
  if (!read_whole_file(home.state_file(), text)) return errno != ENOENT;
  Registry registry;
  if (!parse_registry(text, registry, error)) return true;
  Vm* vm = registry.find_vm(uuid);
  if (!vm) return false;
  if (vm->pid != getpid()) return false;
  cpu_cap = vm->cpu_cap;
  paused = vm->state == "paused";
  return true;
}

// The console's name of a VM state, as its "Machine state changed" line
// gives it.
const char* console_state(const std::string& state) {
  static const struct {
    const char* vm;
    const char* console;
  } kNames[] = {{"POWERING_ON", "Starting"},    {"RUNNING", "Running"},
                {"SUSPENDED", "Paused"},        {"POWERING_OFF", "Stopping"},
                {"OFF", "PoweredOff"},          {"GURU_MEDITATION", "Stuck"}};
  for (const auto& name : kNames) {
    if (state == name.vm) return name.console;
  }
  return "Null";
}

// The lines VirtualBox writes into VBox.log at a change of the VM's state:
// the VM's own (ending with a period before 5.0) and the console's.
std::string state_change_lines(const Scenario& scenario, const std::string& from,
                               const std::string& to) {
  // Two lines joined by one line feed and with none at the end; the caller splits them there so
  // that each gets its own stamp.
  return "Changing the VM state from '" + from + "' to '" + to + "'" +
         (scenario.version_at_least(5, 0) ? "" : ".") +
         "\nConsole: Machine state changed to '" + console_state(to) + "'";
}

// Three decimals, so 12.3456 is stored as "12.346"; recorded_guest_seconds reads it back.
void record_guest_seconds(const Home& home, const std::string& uuid, double seconds) {
  char text[64];
  snprintf(text, sizeof text, "%.3f\n", seconds);
  write_file_atomic(home.run_file(uuid), text);
}

}  // namespace

// The pipe gives a pid and then either an errno or end of file. A pid followed by end of file
// means that exec went through; no pid means that a fork failed.
bool spawn_vm_process(const VmProcessStart& start, pid_t& pid, long long& start_time,
                      std::string& error) {
  make_dirs(start.log_path.substr(0, start.log_path.rfind('/')));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    error = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    close(fds[0]);
    become_vm_process(fds[1], start);
  }
  // The parent's copy of the write end must go, or the reads below would never see end of file.
  close(fds[1]);
  int32_t vm_pid = 0;
  bool have_pid = read_all(fds[0], &vm_pid, sizeof vm_pid);
  int32_t exec_failure = 0;
  bool failed = have_pid && read_all(fds[0], &exec_failure, sizeof exec_failure);
  close(fds[0]);
  int status = 0;
  // Reaps the middle process only. The VM process is not a child of this one, so its end has to be
  // found by pid and start time, not by waitpid.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!have_pid || vm_pid <= 0) {
    error = "the VM process could not be created";
    return false;
  }
  if (failed) {
    error = std::string("the VM process could not be started: ") + strerror(-exec_failure);
    return false;
  }
  pid = vm_pid;
  // The start time goes with the pid so that a later process given the same number is not mistaken
  // for this VM.
  start_time = process_start_time(pid);
  if (start_time < 0) {
    error = "the VM process ended at once";
    return false;
  }
  return true;
}

// Works from the oldest down: .2 to .3, .1 to .2, then the log itself to .1. The other order would
// overwrite logs before they had moved. The former .3 is replaced, and a rename of a log that does
// not exist simply fails.
void rotate_vm_logs(const std::string& log_path) {
  for (int i = 3; i >= 1; --i) {
    std::string from = i == 1 ? log_path : log_path + "." + std::to_string(i - 1);
    rename(from.c_str(), (log_path + "." + std::to_string(i)).c_str());
  }
}

void append_vm_log(const std::string& log_path, double stamp, const std::string& text) {
  append_vm_log_text(log_path, log_stamp(stamp) + " " + text + "\n");
}

// The file is opened anew on each call, and O_APPEND puts the text at the current end even when
// another process writes to the same log. If it cannot be opened, the lines are dropped without a
// report.
void append_vm_log_text(const std::string& log_path, const std::string& lines) {
  make_dirs(log_path.substr(0, log_path.rfind('/')));
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, lines.data(), lines.size());
  close(fd);
}

// Text that does not begin with a number gives the fallback, as does an unreadable file.
double recorded_guest_seconds(const Home& home, const std::string& uuid, double fallback) {
  std::string text;
  if (!read_whole_file(home.run_file(uuid), text)) return fallback;
  char* end = nullptr;
  double value = strtod(text.c_str(), &end);
  return end == text.c_str() ? fallback : value;
}

// Identity is checked by pid and start time before signalling and again before SIGKILL. The call
// may last timeout plus 5 seconds, the latter to let the killed process disappear.
bool stop_vm_process(pid_t pid, long long start_time, double timeout) {
  if (!vm_process_alive(pid, start_time)) return true;
  // A process halted by SIGSTOP would not run its SIGTERM handler until continued.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  double deadline = monotonic_now() + timeout;
  while (monotonic_now() < deadline) {
    if (!vm_process_alive(pid, start_time)) return true;
    sleep_for(0.01);
  }
  if (vm_process_alive(pid, start_time)) kill(pid, SIGKILL);
  deadline = monotonic_now() + 5;
  while (monotonic_now() < deadline) {
    if (!vm_process_alive(pid, start_time)) return true;
    sleep_for(0.01);
  }
  return false;
}

// Expects the program, the flag, the home, the UUID, the log path and the guest offset, in that
// order.
int vm_process_main(int argc, char** argv) {
  if (argc != 6) return 2;
  prctl(PR_SET_NAME, "VBoxHeadless", 0, 0, 0);
  Home home;
  home.dir = argv[2];
  const std::string uuid = argv[3];
  const std::string log_path = argv[4];
  const double offset = atof(argv[5]);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  const double started = monotonic_now();
  auto run_time = [&] { return monotonic_now() - started; };
  auto log = [&](const std::string& text) { append_vm_log(log_path, run_time(), text); };

  Scenario scenario;
  std::string error;
  if (!load_scenario(scenario, error)) {
    log("VM process: " + error);
    // A scenario that fails to load is logged and replaced by the defaults, so the VM still runs.
    scenario = Scenario();
  }
  std::string version = scenario.version;
  auto change = [&](const std::string& from, const std::string& to) {
    const std::string lines = state_change_lines(scenario, from, to);
    const size_t line_feed = lines.find('\n');
    log(lines.substr(0, line_feed));
    log(lines.substr(line_feed + 1));
  };
  log("VirtualBox VM " + version + " linux.amd64 (stand-in) release log");
  log("Log opened " + iso_time(static_cast<double>(time(nullptr))) + "Z");
  log("Build Type: release");
  log("OS Product: Linux");
  log("VM UUID: " + uuid);

  // Wait until the starting command has recorded this process.
  {
    StateLock lock;
    // The result is not checked: if the lock cannot be had, the process goes on, and still_ours
    // decides whether it is registered.
    lock.acquire(home, 30);
  }
  bool pid_written = false;
  auto write_pid = [&] {
    log("Process ID: " + std::to_string(getpid()));
    log("Package type: LINUX_64BITS_GENERIC");
    change("POWERING_ON", "RUNNING");
    if (offset > 0) log("Guest restored from saved state at " + log_stamp(offset));
    pid_written = true;
  };
  // With a delay, the pid line is left to the main loop, which writes it once the delay has
  // passed.
  if (scenario.pid_delay <= 0) write_pid();
  // Looked up once, so a shared folder changed during the run is not noticed.
  const std::string shared = shared_folder_of(home, uuid);
  auto write_shared = [&](const std::string& name, const std::string& text) {
    if (shared.empty()) {
      log("Guest Log: no shared folder for " + name);
      return;
    }
    if (!write_file_atomic(shared + "/" + name, text))
      log("Guest Log: cannot write " + name + " to the shared folder");
  };
  std::vector<bool> shared_written(scenario.share_files.size(), false);
  for (size_t i = 0; i < scenario.share_files.size(); ++i)
    if (scenario.share_files[i].at_seconds < offset) shared_written[i] = true;  // done before

  double guest = offset;
  double last = monotonic_now();
  double interval = scenario.guest_log_interval;
  // The first multiple of the interval after the offset: with an interval of 10, an offset of 25
  // gives 30, and so does an offset of exactly 20, whose line belongs to the earlier run.
  double next_guest_line = interval > 0 ? (std::floor(guest / interval) + 1) * interval : 0;
  std::vector<bool> written(scenario.log.size(), false);
  for (size_t i = 0; i < scenario.log.size(); ++i)
    if (scenario.log[i].at_seconds < offset) written[i] = true;
  int cpu_cap = 100;
  bool meditating = false;
  bool paused = false;
  double next_record = 0;
  double flood_due = 0;  // bytes of flood lines owed
  long long flood_lines = 0;

  while (true) {
    // Tested first, so a stop request wins over any other end. The guest seconds are saved for a
    // later resume, while the registry is left to whoever asked for the stop.
    if (g_stop_requested) {
      change("RUNNING", "POWERING_OFF");
      change("POWERING_OFF", "OFF");
      record_guest_seconds(home, uuid, guest);
      return 0;
    }
    double now = monotonic_now();
    // Measured in host time and placed before the pause branch, which would otherwise skip it.
    if (now - started >= scenario.lifetime) {
      log("VM process: hard lifetime of " + std::to_string(static_cast<int>(scenario.lifetime)) +
          " s reached, terminating");
      record_guest_seconds(home, uuid, guest);
      record_end(home, uuid, "aborted");
      return 1;
    }
    if (!pid_written && now - started >= scenario.pid_delay) write_pid();
    bool was_paused = paused;
    if (!still_ours(home, uuid, cpu_cap, paused)) {
      log("VM process: no longer registered as running, terminating");
      return 1;
    }
    if (paused != was_paused)
      paused ? change("RUNNING", "SUSPENDED") : change("SUSPENDED", "RUNNING");
    double step = now - last;
    // Updated even while paused, so the first step after a resume covers only about one slice and
    // not the whole pause.
    last = now;
    if (step > 0.25) step = 0.25;  // a stop signal's gap is not guest time
    if (paused) {
      sleep_for(0.1);
      continue;
    }
    if (!meditating) guest += step;
    for (size_t i = 0; i < scenario.log.size(); ++i) {
      if (!written[i] && guest >= scenario.log[i].at_seconds) {
        log(scenario.log[i].text);
        written[i] = true;
      }
    }
    for (size_t i = 0; i < scenario.share_files.size(); ++i) {
      if (!shared_written[i] && guest >= scenario.share_files[i].at_seconds) {
        write_shared(scenario.share_files[i].name, scenario.share_files[i].text);
        shared_written[i] = true;
      }
    }
    // At most one line per slice, stamped with the planned mark and not the exact guest time. The
    // progress value uses the same mark: 30 of 120 seconds gives 0.2500.
    if (!meditating && interval > 0 && guest >= next_guest_line) {
      if (!scenario.progress_file.empty() && scenario.run_seconds > 0) {
        char progress[64];
        snprintf(progress, sizeof progress, "%.4f\n",
                 std::min(1.0, next_guest_line / scenario.run_seconds));
        write_shared(scenario.progress_file, progress);
      }
      log("Guest Log: stand-in guest: " + std::to_string(static_cast<long long>(next_guest_line)) +
          " s of work done");
      next_guest_line += interval;
    }
    // Saved about once a second, so a process killed outright loses little guest time.
    if (now >= next_record) {
      next_record = now + 1;
      record_guest_seconds(home, uuid, guest);
    }
    if (!meditating && scenario.run_seconds > 0 && guest >= scenario.run_seconds) {
      // Saved before the registry changes, so a reader who sees the new state finds the final run
      // time.
      record_guest_seconds(home, uuid, guest);
      if (scenario.end == "gurumeditation") {
        log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        log("!!");
        log("!!         VCPU0: Guru Meditation -2701 (VERR_PAGE_TABLE_NOT_PRESENT)");
        log("!!");
        change("RUNNING", "GURU_MEDITATION");
        record_end(home, uuid, "gurumeditation");
        // From here the guest clock, flood and CPU load stand still, but the loop keeps checking
        // for a stop, the lifetime and the registry entry.
        meditating = true;
        continue;
      }
      if (scenario.end == "aborted" || scenario.end == "aborted-saved") {
        log("VM process: terminated abnormally");
        // Since 7.0 VirtualBox keeps the saved state of a VM that crashed
        // while restoring it, and says so in the state's name.
        bool saved = scenario.end == "aborted-saved" && scenario.version_at_least(7, 0);
        record_end(home, uuid, saved ? "aborted-saved" : "aborted");
        return scenario.exit_code;
      }
      log("Guest Log: stand-in guest: job finished, powering off");
      change("RUNNING", "POWERING_OFF");
      change("POWERING_OFF", "OFF");
      record_end(home, uuid, "poweroff");
      return scenario.exit_code;
    }
    if (!meditating && scenario.log_flood > 0) {
      // A guest that floods its log: this slice's share of the lines at once.
      flood_due += scenario.log_flood * step;
      std::string lines;
      const double stamp = run_time();
      for (int k = 0; flood_due >= 1; ++k) {
        // A microsecond apart, as a guest writing in a tight loop.
        std::string line = log_stamp(stamp + k * 1e-6) +
                           " VMMDev: Guest Log: stand-in guest: flood line " +
                           std::to_string(++flood_lines) + " " + std::string(40, 'x') + "\n";
        flood_due -= static_cast<double>(line.size());
        lines += line;
      }
      append_vm_log_text(log_path, lines);
    }
    // One 100 ms slice: busy for the VM's share of it, asleep for the rest.
    double busy = meditating ? 0 : 0.1 * scenario.cpu_share * cpu_cap / 100.0;
    // With a cpu_share of 0.5 and a cap of 40, busy is 0.02 s and the sleep 0.08 s.
    double busy_until = monotonic_now() + busy;
    // Volatile, so the compiler has to keep the counting that makes the load.
    volatile unsigned long spin = 0;
    while (monotonic_now() < busy_until && !g_stop_requested) ++spin;
    sleep_for(0.1 - busy);
  }
}

}  // namespace vboxstandin
