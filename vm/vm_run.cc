// Running the registered VM: start it headless and learn its process id, read
// its state once a second, pause, resume and power it off, set its priority
// and measure its CPU time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/child_process.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "runtime/process_tree.h"
#include "vm/start_diagnosis.h"
#include "vm/vm_control.h"
#include "vm/vm_internal.h"

namespace {

struct STATE_ROW {
  const char* state;
  VM_STATE_FLAGS flags;  // online, suspended, saving, restoring, crashed
};

// Online are the states VirtualBox itself counts as online (a VM process
// runs the VM), except a VM stuck in guru meditation, which counts as crashed.
const STATE_ROW kStateTable[] = {
    {"running", {true, false, false, false, false}},
    {"paused", {true, true, false, false, false}},
    {"starting", {true, false, false, false, false}},
    {"stopping", {true, false, false, false, false}},
    {"saving", {true, false, true, false, false}},
    {"restoring", {true, false, false, true, false}},
    {"livesnapshotting", {true, false, false, false, false}},
    {"onlinesnapshotting", {true, false, false, false, false}},
    {"deletingsnapshotlive", {true, false, false, false, false}},
    {"deletingsnapshotlivepaused", {true, false, false, false, false}},
    {"teleporting", {true, false, false, false, false}},
    {"teleportingpausedvm", {true, false, false, false, false}},
    {"teleportingin", {true, false, false, false, false}},
    {"aborted", {false, false, false, false, true}},
    {"aborted-saved", {false, false, false, false, true}},  // crashed while restoring a saved state
    {"gurumeditation", {false, false, false, false, true}},
};

// A process id: decimal digits only, positive and within range; 0 otherwise.
// A sign or an overflowing number would make a later signal reach other
// processes (kill with -1 reaches every process of the user).
int parse_pid(const std::string& text) {
  int64_t value = 0;  // 64 bits: a long has 32 on i686, too few for the step past the limit
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) return 0;
    ++i;
  }
  return static_cast<int>(value);
}

// The arguments of a process's command line; empty when it cannot be read
// (the process is gone, or is another user's and hidden).
std::vector<std::string> command_line_of(int pid) {
  std::vector<std::string> args;
  UNIQUE_FD fd(open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return args;
  std::string text;
  char buffer[4096];
  while (text.size() < (1u << 16)) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The file at path is still the one stat described in before, as it was.
bool file_unchanged(const std::string& path, const struct stat& before) {
  struct stat now;
  return stat(path.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
         now.st_ino == before.st_ino && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

}  // namespace

VM_STATE_FLAGS vm_state_flags(const std::string& state, bool& known) {
  for (const STATE_ROW& row : kStateTable) {
    if (state == row.state) {
      known = true;
      return row.flags;
    }
  }
  known = false;
  return VM_STATE_FLAGS();
}

bool parse_vm_state(const std::string& output, std::string& state) {
  const std::string label = "VMState=\"";
  size_t at = output.find(label);
  if (at == std::string::npos) return false;
  size_t start = at + label.size();
  size_t close = output.find('"', start);
  // A value without its closing quote comes from cut output: it says nothing
  // about the VM, and reading it would switch the VM's flags off.
  if (close == std::string::npos) return false;
  state = output.substr(start, close - start);
  return true;
}

bool machine_readable_value(const std::string& output, const std::string& key, std::string& value) {
  const std::string start = key + "=\"";
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    size_t last = end;
    if (last > at && output[last - 1] == '\r') --last;
    if (output.compare(at, start.size(), start) == 0 && last >= at + start.size() + 1 &&
        output[last - 1] == '"') {
      value = output.substr(at + start.size(), last - 1 - (at + start.size()));
      return true;
    }
    at = end + 1;
  }
  return false;
}

int VM_CONTROL::start_vm(const STOP_TOKEN& stop) {
  driver_log("Starting VM.\n");
  // The new VM process replaces the VM log as it powers the VM up, which can
  // come after startvm returns: until then the log in place is the last
  // start's, and the process it names is gone (or its id someone else's).
  struct stat last_start_log {};
  const bool had_log = stat(live_vm_log_path().c_str(), &last_start_log) == 0;
  VBOX_COMMAND command("startvm \"<vm>\"", {{"vm", vm_name}});
  if (headless) command.append(" --type headless");
  // A start that gave no answer may have started the VM all the same.
  int rc = run_vboxmanage(command, start_output_, "start VM",
                          REPORT_ONCE.with_time_limit(VM_START_TIME_LIMIT), stop, [this, &stop] {
                            poll_state(false, stop);
                            return online;
                          });
  if (rc == 0) {
    vm_pid = 0;
    int count = 0;
    for (;;) {
      sleep_seconds(1);
      ++count;
      if (!had_log || !file_unchanged(live_vm_log_path(), last_start_log)) find_vm_pid();
      if (vm_pid != 0) break;
      if (count > 45) {
        rc = ERR_TIMEOUT;
        break;
      }
    }
  }
  if (rc == 0) {
    driver_log("Successfully started VM. (PID = '%d')\n", vm_pid);
  } else {
    driver_log("VM failed to start.\n");
  }
  return rc;
}

START_FAILURE_VERDICT VM_CONTROL::start_failure_verdict(int code) {
  // The log the poll read before the start is not the failed start's: read
  // it again, and look at what the start command said besides.
  std::string log;
  read_vm_log(log, false);
  return virtualbox_start_failure_verdict(code, log + "\n" + start_output_);
}

int VM_CONTROL::find_vm_pid() {
  std::string log;
  bool from_live = false;
  read_vm_log_head(log, from_live);
  // The slot's copy outlives the VM: the process it names may be anyone's now.
  if (!from_live) return ERR_NOT_FOUND;
  const std::string label = "Process ID: ";
  size_t at = log.find(label);
  if (at == std::string::npos) return ERR_NOT_FOUND;
  size_t start = at + label.size();
  size_t end = log.find('\n', start);
  std::string value = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  strip_whitespace(value);
  if (value.empty()) return ERR_NOT_FOUND;
  vm_pid = parse_pid(value);
  return 0;
}

void VM_CONTROL::watch_vm_process() {
  if (vm_pid == 0 || watch_refused_) return;
  if (watch_.held_pid() == vm_pid || unconfirmed_pid_ == vm_pid) return;
  process_end_seen_ = false;
  if (!watch_.hold_process(vm_pid, [this] { return vm_process_confirmed(); })) {
    unconfirmed_pid_ = vm_pid;
    // Not the VM's process is no reason to give up the watch; a host that
    // gives no process descriptors (an old kernel, a sandbox's filter) is.
    if (errno != ESRCH && watch_vm) {
      watch_refused_ = true;
      driver_log(
          "NOTE: This host cannot hold the VM's process (no process descriptors: %s): "
          "VirtualBox is asked for the VM's state every second.\n",
          strerror(errno));
    }
    return;
  }
  if (!watch_vm || watch_.watching_log()) return;
  std::string folder = live_vm_log_path();
  folder.erase(folder.rfind('/'));
  if (!watch_.watch_log(folder, "VBox.log")) {
    watch_refused_ = true;
    driver_log("NOTE: The VM log's folder cannot be watched here (%s): VirtualBox is asked for "
               "the VM's state every second.\n",
               strerror(errno));
  }
}

bool VM_CONTROL::state_query_due(bool process_gone, bool& log_touched) {
  log_touched = true;
  if (!watch_vm) return true;
  watch_vm_process();
  if (!watch_.holding_process() || !watch_.watching_log()) return true;
  // The log is looked at every time, so that its events are taken.
  const bool log_change = watch_.log_shows_change(log_touched);
  return log_change || process_gone || query_due_ || !online || saving || restoring ||
         monotonic_time() >= last_query_ + SAFETY_QUERY_SECONDS;
}

int VM_CONTROL::wake_fd() const { return process_end_seen_ ? -1 : watch_.process_fd(); }

void VM_CONTROL::poll_state(bool log_changes, const STOP_TOKEN& stop) {
  const bool process_gone = watch_.held_pid() == vm_pid && vm_pid != 0
                                ? held_process_ended()
                                : vm_pid != 0 && !process_exists(vm_pid);
  if (process_gone) {
    process_end_seen_ = true;
    driver_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
  }
  bool log_touched = true;
  const bool ask = state_query_due(process_gone, log_touched);
  std::string state;
  bool state_read = false;
  VM_STATE_FLAGS flags;
  if (ask) {
    VBOX_COMMAND command("showvminfo \"<vm>\" --machinereadable ", {{"vm", vm_name}});
    std::string output;
    int rc = run_vboxmanage(command, output, "VM state", STATE_POLL, stop);
    query_due_ = false;
    last_query_ = monotonic_time();
    state_read = rc == 0 && parse_vm_state(output, state);
    if (state_read) {
      vm_state_ = state;
      bool known = false;
      flags = vm_state_flags(state, known);
      online = flags.online;
      suspended = flags.suspended;
      saving = flags.saving;
      restoring = flags.restoring;
      machine_readable_value(output, "UUID", vm_uuid_);
      if (!known && log_changes) {
        driver_log("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
      }
      if (log_changes && state != last_reported_vm_state()) {
        driver_log("VM state change detected. (old = '%s', new = '%s')\n",
                   last_reported_vm_state().c_str(), state.c_str());
        set_last_reported_vm_state(state);
      }
    }
  }
  if (log_touched) read_vm_log(vm_log, true);
  // The first end seen stands: vmtender's own power-off of a crashed VM must
  // not turn its crash into a power-off.
  if (state_read && online) {
    vm_end = VM_END();
  } else if (state_read && !vm_end.ended()) {
    vm_end = end_from_state(state, flags.crashed);
  }
  scan_guest_log();
}

VM_END VM_CONTROL::end_from_state(const std::string& state, bool crashed_state) {
  VM_END seen;
  seen.detail = "the VM's state is '" + state + "'";
  if (log_shows_no_memory(vm_log)) {
    seen.reason = VM_END_REASON::HOST_OUT_OF_MEMORY;
    seen.detail = "VirtualBox has failed to allocate enough memory to continue.";
  } else if (crashed_state) {
    seen.reason = VM_END_REASON::CRASHED;
  } else {
    seen.reason = VM_END_REASON::POWERED_OFF;
  }
  // VirtualBox's service starts the VM process, so it is our child only
  // where a stand-in made it so; its exit status is then the VM's exit code.
  int wait_status = 0;
  if (vm_pid != 0 && reap_if_ended(vm_pid, wait_status)) {
    if (WIFEXITED(wait_status)) seen.exit_code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) seen.signal = WTERMSIG(wait_status);
  }
  return seen;
}

int VM_CONTROL::power_off_vm(const STOP_TOKEN& stop) {
  driver_log("Powering off VM.\n");
  // The VM's own state decides, not what the last poll saw: the VM may be an
  // earlier run's, or have stopped or started since. (A failed poll keeps
  // the last state.)
  query_due_ = true;
  poll_state(false, stop);
  // A VM in guru meditation is not online, but its process is still there
  // and holds the VM's session: without a power-off it could not be removed.
  auto still_up = [this] { return online || vm_state_ == "gurumeditation"; };
  if (!still_up()) return 0;
  // Held from here on, so that the wait ends when the process does, even
  // where VirtualBox no longer answers for the VM.
  watch_vm_process();
  VBOX_COMMAND command("controlvm \"<vm>\" poweroff", {{"vm", vm_name}});
  std::string output;
  int rc = run_vboxmanage(command, output, "poweroff VM",
                          REPORT_ONCE.with_time_limit(power_off_grace), stop);
  if (rc == 0) {
    double deadline = monotonic_time() + 300;
    do {
      query_due_ = true;
      poll_state(false, stop);
      if (!still_up() && !saving) break;
      if (held_process_ended()) {
        // Nothing runs the VM any more, whatever VirtualBox shows of it.
        online = false;
        vm_state_.clear();
        break;
      }
      if (watch_.holding_process()) {
        watch_.wait_for_process_end(1);
      } else {
        sleep_seconds(1);
      }
    } while (monotonic_time() <= deadline);
  } else {
    // A VM that stopped since the last poll cannot be powered off ("is not
    // currently running"): look again before its process is killed.
    query_due_ = true;
    poll_state(false, stop);
  }
  if (!still_up()) {
    driver_log("Successfully powered off VM.\n");
    return 0;
  }
  driver_log("VM did not power off when requested.\n");
  // A VM of an earlier run names its process in its live log.
  if (vm_pid == 0) find_vm_pid();
  // Without the VM's process nothing may be signalled; the VM is still up,
  // so that is a failure.
  if (kill_vm_process() != 0) {
    driver_log("VM was NOT successfully terminated.\n");
    return ERR_KILL;
  }
  driver_log("VM was successfully terminated.\n");
  return 0;
}

bool VM_CONTROL::vm_process_confirmed() {
  if (vm_pid <= 0) return false;
  // VirtualBox starts the VM process with the VM's name (--comment) and
  // UUID (--startvm) as arguments: a process without them, the holder of a
  // process id reused since, is someone else's.
  for (const std::string& arg : command_line_of(vm_pid)) {
    if ((!vm_name.empty() && arg == vm_name) || (!vm_uuid_.empty() && arg == vm_uuid_)) {
      return true;
    }
  }
  driver_log("NOTE: Process %d is not the process of VM %s; it is left alone.\n", vm_pid,
             vm_name.c_str());
  return false;
}

int VM_CONTROL::kill_vm_process() {
  return kill_confirmed_process(vm_pid, [this] { return vm_process_confirmed(); });
}

int VM_CONTROL::pause_vm(const STOP_TOKEN& stop) {
  restore_priority();
  VBOX_COMMAND command("controlvm \"<vm>\" pause", {{"vm", vm_name}});
  std::string output;
  int rc = run_vboxmanage(command, output, "pause VM", REPORT_AND_RETRY, stop, [this, &stop] {
    poll_state(false, stop);
    return suspended;
  });
  if (rc != 0) return rc;
  suspended = true;
  return 0;
}

int VM_CONTROL::resume_vm(const STOP_TOKEN& stop) {
  lower_priority();
  VBOX_COMMAND command("controlvm \"<vm>\" resume", {{"vm", vm_name}});
  std::string output;
  int rc = run_vboxmanage(command, output, "resume VM", REPORT_AND_RETRY, stop, [this, &stop] {
    poll_state(false, stop);
    return online && !suspended;
  });
  if (rc != 0) return rc;
  suspended = false;
  return 0;
}

void VM_CONTROL::lower_priority() {
  if (vm_pid == 0) return;
  if (vm_process_confirmed()) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
  driver_log("Lowering VM Process priority.\n");
}

void VM_CONTROL::restore_priority() {
  if (vm_pid == 0) return;
  if (vm_process_confirmed()) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
  driver_log("Restoring VM Process priority.\n");
}

double VM_CONTROL::vm_process_cpu_time() {
  if (vm_pid == 0) return vm_cpu_time;
  double t = process_tree_cpu_time(vm_pid);
  if (t > vm_cpu_time) vm_cpu_time = t;
  return vm_cpu_time;
}

bool VM_CONTROL::lost_control(int code) const { return is_session_lock_error(code); }
