// Running VMs: startvm, controlvm, snapshot, debugvm.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/vboxmanage/commands.h"
#include "tools/vboxmanage/text_format.h"
#include "tools/vboxmanage/vm_process.h"

namespace vboxstandin {

namespace {

// Carries out the commands that start, stop, snapshot and measure VMs. A command checks its
// arguments, finds the VM in the registry that main has opened, edits the record in place, queues
// text in call.out or call.err and returns the exit status; main then closes the registry and
// prints. Starting a VM records the process's pid and start time, which power_off later uses to
// end it. Guest time survives a stop in saved_seconds: saving a VM or restoring an online snapshot
// fills it, and the next start hands it to the new process as its offset. Changes of state go
// through set_state.
double now_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Logs only a real change but restarts state_since on every call, even when the state stays the
// same. Main measures the time stamp of a rule's log lines from state_since.
void set_state(Call& call, Vm& vm, const std::string& state) {
  if (vm.state != state)
    service_log(call.home, "Machine '" + vm.name + "': state " + vm.state + " -> " + state);
  vm.state = state;
  vm.state_since = now_seconds();
}

// VirtualBox gives no code here.
int not_running(Call& call, const Vm& vm) {
  // Ends in a message without an error code, unlike the wrong-state refusals in cmd_controlvm,
  // which carry INVALID_VM_STATE.
  return vbox_error_without_code(call.err, "Machine '" + vm.name + "' is not currently running.");
}

// Ends the VM process of a VM whose state the caller has just set to
// "stopping" or "saving", with the lock released while it waits. On return
// the lock is held again and vm points into the reloaded registry (null when
// the VM vanished meanwhile).
bool stop_process(Call& call, Vm*& vm) {
  // Copied out first because reopening the registry reloads it, after which the old vm pointer
  // must not be used. The VM is found again by its UUID.
  std::string uuid = vm->uuid;
  pid_t pid = vm->pid;
  long long start = vm->pid_start;
  if (!call.close_registry()) return false;
  bool stopped = stop_vm_process(pid, start, 10);
  if (!call.open_registry()) return false;
  vm = call.registry.find_vm(uuid);
  return stopped;
}

// Callers must not use their own Vm pointer after this returns, since stop_process may have
// reloaded the registry. cmd_controlvm therefore returns its result directly.
int power_off(Call& call, Vm* vm, bool save_state) {
  const std::string& refuse = call.scenario.refuse_poweroff;
  // Both refusals apply to poweroff only; savestate goes through regardless. "error" fails with
  // the state untouched, while "ignore" prints the progress bar and returns 0 with the VM still in
  // its old state.
  if (!save_state && refuse == "error")
    return vbox_error(call.err, "Could not power off the machine. The VM did not respond",
                      E_FAIL_CODE, "ConsoleWrap");
  if (!save_state && refuse == "ignore") {
    call.out += progress_bar();
    return 0;
  }
  // Read while the process is still there; the reading taken after the stop receives this value as
  // its last argument.
  double guest = recorded_guest_seconds(call.home, vm->uuid, 0);
  // Set before the lock is given up, so that other calls made during the wait see the VM on its
  // way down.
  set_state(call, *vm, save_state ? "saving" : "stopping");
  bool stopped = stop_process(call, vm);
  // The VM was removed during the wait, so there is no record left to update; the call still
  // counts as a success.
  if (!vm) return 0;
  if (!stopped) {
    set_state(call, *vm, "aborted");
    return vbox_error(call.err, "The VM process did not end when asked to", E_FAIL_CODE,
                      "ConsoleWrap");
  }
  vm->pid = 0;
  vm->pid_start = 0;
  if (save_state) {
    vm->saved_seconds = recorded_guest_seconds(call.home, vm->uuid, guest);
    set_state(call, *vm, "saved");
  } else {
    set_state(call, *vm, "poweroff");
  }
  call.out += progress_bar();
  return 0;
}

// Prints the tree depth first by scanning the whole list for children of parent and recursing into
// each. The empty parent selects the roots, so cmd_snapshot starts with "" and depth 0. Siblings
// keep their order in the list.
void list_snapshots(Call& call, const Vm& vm, const std::string& parent, int depth) {
  for (const auto& s : vm.snapshots) {
    if (s.parent != parent) continue;
    // Three spaces for a root and three more per level: depth 2 gives 3 + 3 * 2 = 9.
    std::string indent(static_cast<size_t>(3 + 3 * depth), ' ');
    call.out += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                (s.uuid == vm.current_snapshot ? " *" : "") + "\n";
    if (!s.description.empty())
      call.out += indent + "Description:\n" + indent + s.description + "\n";
    list_snapshots(call, vm, s.uuid, depth + 1);
  }
}

// Refused while the VM has a process. An online snapshot leaves the VM "saved" with the snapshot's
// guest time, so one taken at 120 guest seconds makes the next startvm pass an offset of 120. Any
// other snapshot leaves it "poweroff" with 0, dropping guest time saved earlier.
int restore(Call& call, Vm& vm, Snapshot& snapshot) {
  if (state_has_process(vm.state)) return session_locked(call, vm);
  call.out += "Restoring snapshot '" + snapshot.name + "' (" + snapshot.uuid + ")\n";
  call.out += progress_bar();
  vm.current_snapshot = snapshot.uuid;
  vm.saved_seconds = snapshot.online ? snapshot.guest_seconds : 0;
  set_state(call, vm, snapshot.online ? "saved" : "poweroff");
  vm.config_changed = true;
  return 0;
}

}  // namespace

int cmd_startvm(Call& call) {
  const auto& a = call.args;
  if (a.size() < 2) return syntax_error(call, "VM name or UUID required");
  // The loop has no step of its own: option_value moves i past the option and its value. Options
  // are checked before the VM is looked up, so a bad option is reported even for an unknown VM.
  for (size_t i = 2; i < a.size();) {
    std::string value;
    // Cuts "--type=headless" to "--type"; without an equals sign find gives npos and substr keeps
    // the whole argument. Values of -E and --putenv are read but not used.
    std::string opt = a[i].substr(0, a[i].find('='));
    if (opt != "--type" && opt != "-E" && opt != "--putenv")
      return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
    if (opt == "--type" && value != "headless" && value != "gui" && value != "sdl" &&
        value != "separate")
      return syntax_error(call, "Invalid session type '" + value + "'");
  }
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  if (state_has_process(vm->state))
    return vbox_error(call.err,
                      "The machine '" + vm->name +
                          "' is already locked by a session (or being locked or unlocked)",
                      INVALID_OBJECT_STATE);
  call.out += "Waiting for VM \"" + vm->name + "\" to power on...\n";
  // Done before either outcome below, so a failed start also writes to a new log.
  rotate_vm_logs(vm->log_path());
  if (!call.scenario.vboxdrv_loaded) {
    append_vm_log(vm->log_path(), 0, "VirtualBox VM " + call.scenario.version + " (stand-in)");
    append_vm_log(vm->log_path(), 0.001,
                  "SUP: Failed to open the support driver: VERR_VM_DRIVER_NOT_INSTALLED");
    return vbox_error(call.err,
                      "The virtual machine '" + vm->name +
                          "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                      E_FAIL_CODE);
  }
  VmProcessStart start;
  start.home = call.home.dir;
  start.uuid = vm->uuid;
  start.log_path = vm->log_path();
  // Only a saved VM resumes its guest time; from other states the guest starts at 0.
  start.guest_offset = vm->state == "saved" ? vm->saved_seconds : 0;
  std::string error;
  pid_t pid = 0;
  long long start_time = 0;
  // A failed spawn returns before the record is changed, so a saved VM stays saved with its guest
  // time and can be started again.
  if (!spawn_vm_process(start, pid, start_time, error))
    return vbox_error(call.err,
                      "The virtual machine '" + vm->name +
                          "' has terminated unexpectedly during startup: " + error,
                      E_FAIL_CODE);
  vm->pid = pid;
  vm->pid_start = start_time;
  // A cap set through controlvm lasts for one run; each successful start puts it back to 100.
  vm->cpu_cap = 100;
  // The new process has been given this offset, so it is cleared once the start has succeeded.
  vm->saved_seconds = 0;
  set_state(call, *vm, "running");
  call.out += "VM \"" + vm->name + "\" has been successfully started.\n";
  return 0;
}

int cmd_controlvm(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  const std::string& action = a[2];
  static const char* const actions[] = {"pause",     "resume",          "poweroff",
                                        "savestate", "cpuexecutioncap", "setlinkstate1"};
  if (std::find_if(std::begin(actions), std::end(actions),
                   [&](const char* x) { return action == x; }) == std::end(actions))
    return syntax_error(call, "Invalid parameter '" + action + "'");
  bool takes_value = action == "cpuexecutioncap" || action == "setlinkstate1";
  // The count includes the command and the VM, so "pause" needs exactly 3 arguments and
  // "cpuexecutioncap" with its value exactly 4.
  if (a.size() != (takes_value ? 4u : 3u))
    return syntax_error(call, "Incorrect number of parameters");
  // Comes after the argument checks, so a malformed call to a stopped VM gets the syntax error.
  // The checks below can then assume a state that has a process.
  if (!state_has_process(vm->state)) return not_running(call, *vm);
  if (action == "pause") {
    if (vm->state != "running")
      return vbox_error(call.err, "VM is not running (state " + vm->state + ")", INVALID_VM_STATE,
                        "ConsoleWrap");
    set_state(call, *vm, "paused");
  } else if (action == "resume") {
    if (vm->state != "paused")
      return vbox_error(call.err, "VM is not paused (state " + vm->state + ")", INVALID_VM_STATE,
                        "ConsoleWrap");
    set_state(call, *vm, "running");
  } else if (action == "poweroff" || action == "savestate") {
    return power_off(call, vm, action == "savestate");
  } else if (action == "cpuexecutioncap") {
    int cap = 0;
    // Accepts 1 to 100 inclusive; 0, 101 and text that does not parse are refused with the old cap
    // kept.
    if (!parse_int(a[3], cap) || cap < 1 || cap > 100)
      return syntax_error(call, "Error parsing guest CPU execution cap value '" + a[3] + "'");
    vm->cpu_cap = cap;
  } else {
    if (a[3] != "on" && a[3] != "off")
      return syntax_error(call, "Invalid link state '" + a[3] + "'");
    vm->set_setting("cableconnected1", a[3]);
    vm->config_changed = true;
  }
  return 0;
}

int cmd_snapshot(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  const std::string& action = a[2];
  if (action == "list") {
    bool machine = a.size() > 3 && a[3] == "--machinereadable";
    // Having no snapshots counts as failure, with status 1 and the message on standard output,
    // also under --machinereadable.
    if (vm->snapshots.empty()) {
      call.out += "This machine does not have any snapshots\n";
      return 1;
    }
    if (machine) {
      for (size_t i = 0; i < vm->snapshots.size(); ++i) {
        // The first entry has no suffix and later ones count from 1: SnapshotName, SnapshotName-1,
        // SnapshotName-2. The order is that of the list, not of the tree.
        std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
        call.out += "SnapshotName" + suffix + "=\"" + vm->snapshots[i].name + "\"\n";
        call.out += "SnapshotUUID" + suffix + "=\"" + vm->snapshots[i].uuid + "\"\n";
      }
      Snapshot* current = vm->find_snapshot(vm->current_snapshot);
      if (current) call.out += "CurrentSnapshotName=\"" + current->name + "\"\n";
      return 0;
    }
    list_snapshots(call, *vm, "", 0);
    return 0;
  }
  // Handled before the check for a fourth argument because it takes no snapshot name.
  if (action == "restorecurrent") {
    if (a.size() != 3) return syntax_error(call, "Incorrect number of parameters");
    Snapshot* current = vm->find_snapshot(vm->current_snapshot);
    if (vm->current_snapshot.empty() || !current)
      return vbox_error(call.err, "Machine has no current snapshot", OBJECT_NOT_FOUND,
                        "MachineWrap");
    return restore(call, *vm, *current);
  }
  if (a.size() < 4) return syntax_error(call, "Snapshot name or UUID required");
  const std::string& target = a[3];
  if (action == "take") {
    Snapshot s;
    s.uuid = new_uuid();
    s.name = target;
    // The new snapshot hangs below the current one, or is a root when there is none. Taking A and
    // B, restoring A and taking C gives A two children, B and C.
    s.parent = vm->current_snapshot;
    s.taken_at = now_seconds();
    for (size_t i = 4; i < a.size();) {
      std::string opt = a[i].substr(0, a[i].find('='));
      std::string value;
      if (opt == "--live" || opt == "--pause") {
        ++i;
        continue;
      }
      if (opt != "--description" && opt != "--uniquename")
        return syntax_error(call, "Invalid parameter '" + a[i] + "'");
      if (!option_value(a, i, value)) return syntax_error(call, "Missing value for " + opt);
      if (opt == "--description") s.description = value;
    }
    // Running and paused VMs have their guest time looked up, whereas a saved one carries it in
    // its own record. All three are marked online, so that restore brings them back as "saved".
    // Other states with a process are refused.
    if (vm->state == "running" || vm->state == "paused") {
      s.online = true;
      s.guest_seconds = recorded_guest_seconds(call.home, vm->uuid, 0);
    } else if (vm->state == "saved") {
      s.online = true;
      s.guest_seconds = vm->saved_seconds;
    } else if (state_has_process(vm->state)) {
      return vbox_error(call.err, "Cannot take a snapshot of the machine while it is " + vm->state,
                        INVALID_VM_STATE);
    }
    vm->snapshots.push_back(s);
    vm->current_snapshot = s.uuid;
    vm->config_changed = true;
    call.out += progress_bar();
    call.out += "Snapshot taken. UUID: " + s.uuid + "\n";
    return 0;
  }
  // The lookup comes before the action is checked, so an unknown action with an unknown snapshot
  // gets the not-found error.
  Snapshot* found = vm->find_snapshot(target);
  if (!found || a.size() != 4) {
    if (a.size() != 4) return syntax_error(call, "Incorrect number of parameters");
    return vbox_error(call.err, "Could not find a snapshot named '" + target + "'",
                      OBJECT_NOT_FOUND, "MachineWrap");
  }
  if (action == "restore") return restore(call, *vm, *found);
  if (action != "delete") return syntax_error(call, "Invalid parameter '" + action + "'");
  // A copy is needed because found points into the list: remove_if shifts elements while it
  // compares, which would change the UUID being compared against.
  Snapshot gone = *found;
  int children = 0;
  for (const auto& s : vm->snapshots)
    if (s.parent == gone.uuid) ++children;
  // Deletion joins the only child to the deleted snapshot's parent, so more than one child is
  // refused before anything changes. With A, B and C in a chain, deleting B leaves C below A.
  if (children > 1)
    return vbox_error(
        call.err, "Snapshot '" + gone.name + "' of the machine has more than one child snapshot",
        INVALID_OBJECT_STATE);
  for (auto& s : vm->snapshots)
    if (s.parent == gone.uuid) s.parent = gone.parent;
  // The current position moves up to the parent, and becomes empty when a root is deleted.
  if (vm->current_snapshot == gone.uuid) vm->current_snapshot = gone.parent;
  auto& snaps = vm->snapshots;
  snaps.erase(std::remove_if(snaps.begin(), snaps.end(),
                             [&](const Snapshot& s) { return s.uuid == gone.uuid; }),
              snaps.end());
  vm->config_changed = true;
  call.out += progress_bar();
  return 0;
}

int cmd_debugvm(Call& call) {
  const auto& a = call.args;
  if (a.size() < 3) return syntax_error(call, "Not enough parameters");
  Vm* vm = find_vm_or_report(call, a[1]);
  if (!vm) return 1;
  if (a[2] != "statistics") return syntax_error(call, "Invalid parameter '" + a[2] + "'");
  std::string pattern = "*";
  // --reset and --descriptions are accepted without effect. A repeated --pattern replaces the
  // earlier one.
  for (size_t i = 3; i < a.size();) {
    std::string opt = a[i].substr(0, a[i].find('='));
    if (opt == "--reset" || opt == "--descriptions") {
      ++i;
      continue;
    }
    if (opt != "--pattern") return syntax_error(call, "Invalid parameter '" + a[i] + "'");
    if (!option_value(a, i, pattern)) return syntax_error(call, "Missing value for --pattern");
  }
  if (!state_has_process(vm->state)) return not_running(call, *vm);
  double guest = recorded_guest_seconds(call.home, vm->uuid, 0);
  struct Counter {
    const char* name;
    double value;
  };
  // The counters are computed from guest time, not measured: 10 guest seconds give 40960 bytes
  // read and 10240 written on the disk. floor keeps "%.0f" from rounding up, so 0.7 seconds gives
  // 716 written bytes, not 717.
  const Counter counters[] = {
      {"/Devices/E1000/0/ReceiveBytes", std::floor(guest * call.scenario.rx_bytes_per_second)},
      {"/Devices/E1000/0/TransmitBytes", std::floor(guest * call.scenario.tx_bytes_per_second)},
      {"/Devices/IDE0/ATA0/Unit0/ReadBytes", std::floor(guest * 4096)},
      {"/Devices/IDE0/ATA0/Unit0/WrittenBytes", std::floor(guest * 1024)},
  };
  std::vector<std::string> patterns;
  size_t start = 0;
  // Splits at each bar, so "*ReceiveBytes|*TransmitBytes" yields two patterns. A pattern without a
  // bar yields one, and empty pieces are kept.
  while (true) {
    size_t bar = pattern.find('|', start);
    patterns.push_back(
        pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  call.out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const auto& c : counters) {
    bool wanted = false;
    // One matching pattern is enough, and a counter that matches several is still printed once.
    // When nothing matches, the Statistics element is empty and the status is still 0.
    for (const auto& p : patterns) wanted = wanted || glob_match(p, c.name);
    if (!wanted) continue;
    char line[256];
    snprintf(line, sizeof line, "<Counter c=\"%.0f\" unit=\"bytes\" name=\"%s\"/>\n", c.value,
             c.name);
    call.out += line;
  }
  call.out += "</Statistics>\n";
  return 0;
}

}  // namespace vboxstandin
