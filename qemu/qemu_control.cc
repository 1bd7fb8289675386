#include "qemu/qemu_control.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hypervisor/slot_state.h"
#include "lib/child_process.h"
#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/file_utils.h"
#include "lib/network.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "qemu/disk_image.h"
#include "qemu/qemu_installation.h"
#include "qemu/qemu_process.h"
#include "qemu/vm_process.h"
#include "qemu/vm_settings.h"
#include "runtime/process_tree.h"

namespace {

// This controller's name in the slot's record.
const char kHypervisor[] = "qemu";
const double kStartTimeout = 60;       // QEMU's QMP socket answers within this
const double kConnectTimeout = 5;      // a monitor that is there takes us at once
// A poll that finds no session (a VM found after a crash of vmtender, a
// monitor another client holds) tries once in a while, briefly.
const double kPollConnectTimeout = 1;
// While no event says the VM's state changed, a query every so often is the
// safety net for an event that was missed.
const double kStateQueryInterval = 5;
const double kQueryTimeout = 5;
const double kPowerOffTimeout = 30;    // socket closed after quit
const double kProcessEndTimeout = 10;  // process gone after the socket closed
const double kProcessWaitStep = 0.05;
const double kConvertTimeout = 1800;   // qemu-img convert of a large image
const double kImageInfoTimeout = 60;   // qemu-img info reads only the header
const int kSnapshotAttempts = 5;       // while the guest has the share mounted
const double kSnapshotRetryPause = 0.5;
const double kRelayConnectTimeout = 5;
const size_t kLogTail = 8192;

// The last max bytes of text, from a line start when cut.
std::string tail_lines(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  std::string tail = text.substr(text.size() - max);
  size_t newline = tail.find('\n');
  // The cut usually falls inside a line, so everything up to the first line feed is dropped. With
  // "ab\ncd\nef" and max 4 the tail is "d\nef" and the result "ef". A tail without a line feed is
  // part of one long line and is returned as it is.
  return newline == std::string::npos ? tail : tail.substr(newline + 1);
}

}  // namespace

// Undoes the encoding of the isa-debug-exit device: a guest value of 3 ends QEMU with status (3 <<
// 1) | 1 = 7, and 7 >> 1 gives 3 again. Status 1 stays 1 and even statuses pass unchanged, as they
// do not carry a shifted guest value. A process ended by a signal keeps what wait_status_code made
// of it.
int qemu_exit_code(int wait_status) {
  int status = wait_status_code(wait_status);
  if (!WIFEXITED(wait_status)) return status;
  return (status & 1) && status > 1 ? status >> 1 : status;
}

// ---- paths ----

std::string QEMU_CONTROL::slot_path() const {
  if (!slot_directory.empty()) return slot_directory;
  char buffer[4096];
  return get_current_dir(buffer) ? buffer : ".";
}
std::string QEMU_CONTROL::vm_directory() const { return slot_path() + "/" + vm_base_name; }
QEMU_VM_FOLDER QEMU_CONTROL::vm_folder() const { return QEMU_VM_FOLDER{vm_directory()}; }
std::string QEMU_CONTROL::qmp_socket_path() const {
  return vm_folder().file(QEMU_VM_FOLDER::kQmpSocket);
}
std::string QEMU_CONTROL::pid_file_path() const { return vm_folder().file(QEMU_VM_FOLDER::kPidFile); }
std::string QEMU_CONTROL::settings_path() const {
  return vm_folder().file(QEMU_VM_FOLDER::kSettings);
}
std::string QEMU_CONTROL::console_log_path() const { return slot_path() + "/vm_console.log"; }
std::string QEMU_CONTROL::qemu_log_path() const { return slot_path() + "/qemu.log"; }
std::string QEMU_CONTROL::disk_copy_path() const {
  if (!enable_isocontextualization) return vm_folder().file(QEMU_VM_FOLDER::kDiskCopy);
  return enable_cache_disk ? vm_folder().file(QEMU_VM_FOLDER::kCacheCopy) : std::string();
}

// ---- detection ----

int QEMU_CONTROL::prepare_environment(const STOP_TOKEN& stop) {
  QEMU_INSTALLATION found = find_qemu_installation(stop);
  if (found.stopped) return stopped_waiting("QEMU's version");
  if (!found.problem.empty()) {
    driver_log("ERROR: QEMU cannot run this task's VM here: %s.\n", found.problem.c_str());
    return ERR_NOT_FOUND;
  }
  qemu_program = found.qemu;
  qemu_img_program = found.qemu_img;
  qemu_version = found.version;
  use_sandbox = found.sandbox;
  if (!use_sandbox) driver_log("NOTE: This QEMU has no seccomp sandbox; the VM runs without it.\n");
  std::string reason;
  use_kvm = kvm_usable(reason);
  if (use_kvm) {
    driver_log("Using QEMU %s with KVM hardware acceleration. (%s)\n", qemu_version.c_str(),
               qemu_program.c_str());
  } else {
    driver_log("Using QEMU %s with software emulation (TCG): %s. (%s)\n", qemu_version.c_str(),
               reason.c_str(), qemu_program.c_str());
  }
  return 0;
}

// ---- creation and registration ----

std::string QEMU_CONTROL::slot_record_path() const {
  return slot_path() + "/" + SLOT_STATE_FILENAME;
}

int QEMU_CONTROL::check_registration() {
  // The slot's record knows when the VM is gone; the settings, written last
  // at creation, are read all the same: they hold the VM's host ports.
  const SLOT_STATE slot = slot_state_of(kHypervisor, vm_base_name, slot_record_path().c_str());
  if (slot.created == false) return ERR_NOT_FOUND;
  return file_exists(settings_path().c_str()) && read_settings() == 0 ? 0 : ERR_NOT_FOUND;
}

std::string QEMU_CONTROL::qemu_img() const {
  return qemu_img_program.empty() ? "qemu-img" : qemu_img_program;
}

int QEMU_CONTROL::check_source_image(const std::string& source, const std::string& format,
                                     const STOP_TOKEN& stop) {
  std::string output;
  int rc = run_tool({qemu_img(), "info", "-f", format, "--output=json", source}, kImageInfoTimeout,
                    output, stop);
  if (rc == ERR_ABORTED_ON_EXIT) return stopped_waiting("qemu-img to read " + source);
  std::string refusal;
  if (rc == 0) {
    refusal = disk_image_refusal(output, format);
  } else {
    while (!output.empty() && output.back() == '\n') output.pop_back();
    refusal = "qemu-img cannot read it as " + format + " (" + output + ")";
  }
  if (refusal.empty()) return 0;
  driver_log("ERROR: The disk image %s cannot be used: %s.\n", source.c_str(), refusal.c_str());
  return ERR_BAD_FORMAT;
}

int QEMU_CONTROL::convert_to_qcow2(const std::string& source, const std::string& target,
                                   const STOP_TOKEN& stop) {
  // Named, never probed: see qemu/disk_image.h.
  const std::string format = "vdi";
  int rc = check_source_image(source, format, stop);
  if (rc != 0) return rc;
  std::string temporary = target + ".tmp";
  std::string output;
  rc = run_tool({qemu_img(), "convert", "-f", format, "-O", "qcow2", source, temporary},
                kConvertTimeout, output, stop);
  if (rc == ERR_ABORTED_ON_EXIT) {
    unlink(temporary.c_str());
    return stopped_waiting("qemu-img to convert " + source);
  }
  if (rc != 0) {
    driver_log_lines("ERROR: qemu-img could not convert %s: %s\n%s", source.c_str(),
                     describe_code(rc).c_str(), output.c_str());
    unlink(temporary.c_str());
    return rc < 0 ? rc : ERR_EXEC;
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) return ERR_RENAME;
  return 0;
}

int QEMU_CONTROL::create_vm(const STOP_TOKEN& stop) {
  vm_name = vm_base_name;
  driver_log("Create VM. (%s)\n", vm_name.c_str());
  std::string slot = slot_path();
  if (make_dir(vm_directory().c_str()) != 0) return ERR_MKDIR;
  driver_log("Setting CPU Count for VM. (%s)\n", vm_cpu_count.c_str());
  driver_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());

  int rc = 0;
  if (!enable_isocontextualization) {
    driver_log("Adding virtual disk drive to VM. (%s)\n", disk_image_file.c_str());
    rc = convert_to_qcow2(slot + "/" + disk_image_file, disk_copy_path(), stop);
  } else {
    driver_log("Adding virtual ISO 9660 disk drive to VM. (%s)\n", iso_image_file.c_str());
    if (enable_cache_disk) {
      driver_log("Adding virtual cache disk drive to VM. (%s)\n", cache_disk_file.c_str());
      rc = convert_to_qcow2(slot + "/" + cache_disk_file, disk_copy_path(), stop);
    }
  }
  if (rc != 0) return rc;

  if (enable_floppyio) {
    floppy = std::make_unique<FloppyIO>((slot + "/" + floppy_image_file).c_str());
    if (!floppy->ready()) {
      driver_log("Creating virtual floppy image failed.\n");
      driver_log("Error Code '%d' Error Message '%s'\n", floppy->error_code,
                 floppy->error_log.c_str());
      return ERR_FWRITE;
    }
    driver_log("Adding virtual floppy disk drive to VM.\n");
  }

  rc = choose_host_ports();
  if (rc != 0) return rc;
  if (enable_shared_directory) driver_log("Enabling shared directory for VM.\n");
  rc = write_settings();
  if (rc == 0) record_vm_created(kHypervisor, vm_base_name, true, slot_record_path().c_str());
  return rc;
}

int QEMU_CONTROL::choose_host_ports() {
  if (enable_network) {
    if (pf_guest_port) {
      PORT_FORWARD rule;
      rule.guest_port = pf_guest_port;
      rule.host_port = pf_host_port;
      // A host port of 0 asks for a free one. The choice goes into the rule and back into
      // pf_host_port, so both name the port that is really forwarded.
      if (rule.host_port == 0) {
        int rc = get_free_port(rule.host_port);
        if (rc != 0) return rc;
        pf_host_port = rule.host_port;
      }
      port_forwards.push_back(rule);
    }
    for (const PORT_FORWARD& rule : port_forwards)
      driver_log("forwarding host port %d to guest port %d\n", rule.host_port, rule.guest_port);
  }
  if (enable_remotedesktop) {
    driver_log("Enabling remote desktop for VM.\n");
    return get_free_port(remote_desktop_port);
  }
  return 0;
}

// The settings VirtualBox would keep in the VM's configuration: the forwards
// with the host ports chosen at creation, and the remote desktop port.
int QEMU_CONTROL::write_settings() {
  QEMU_VM_SETTINGS settings;
  settings.port_forwards = port_forwards;
  settings.remote_desktop_port = remote_desktop_port;
  return write_file_durably(settings_path(), settings_text(settings));
}

int QEMU_CONTROL::read_settings() {
  std::string text;
  if (read_file_string(settings_path().c_str(), text, 65536) != 0) return ERR_FOPEN;
  QEMU_VM_SETTINGS settings;
  if (!parse_settings(text, settings)) return ERR_BAD_FORMAT;
  port_forwards = settings.port_forwards;
  remote_desktop_port = settings.remote_desktop_port;
  return 0;
}

int QEMU_CONTROL::run_vm(bool restore_snapshot, const APP_INIT_DATA&, const STOP_TOKEN& stop) {
  int rc = check_registration();
  created_afresh = rc == ERR_NOT_FOUND;
  if (created_afresh) {
    rc = create_vm(stop);
    if (rc != 0) return rc;
  }
  if (register_only) return ERR_FOPEN;
  vm_name = vm_base_name;
  poll_state(false, stop);
  // A copy that an earlier version left running is ended, whether its
  // monitor answers or not (busy in a snapshot, or held by another client):
  // its process tells that it runs. One that cannot be ended postpones the
  // task.
  if ((online || vm_process_alive()) && power_off_vm(stop) != 0) return ERR_PROCESS_DIDNT_EXIT;
  // A VM made in this run has no snapshot, whatever the checkpoint file says.
  return start_vm(stop, restore_snapshot && !created_afresh);
}

// ---- teardown ----

int QEMU_CONTROL::deregister_vm(bool delete_media) {
  driver_log("Deregistering VM.\n");
  cpu_cap_.stop();
  driver_log("Removing VM from QEMU.\n");
  vm_folder().remove();
  record_vm_created(kHypervisor, vm_base_name, false, slot_record_path().c_str());
  if (delete_media) {
    std::string slot = slot_path();
    std::vector<std::string> media;
    if (enable_isocontextualization) {
      media.push_back(iso_image_file);
      if (enable_cache_disk) media.push_back(cache_disk_file);
    } else if (!keep_disk_image) {
      media.push_back(disk_image_file);
    }
    if (enable_floppyio) media.push_back(floppy_image_file);
    for (const std::string& name : media) {
      if (!name.empty()) delete_file((slot + "/" + name).c_str());
    }
  }
  return 0;
}

int QEMU_CONTROL::clean_up_vm(const STOP_TOKEN& stop) {
  // A VM left running keeps its folder: its socket and pid file are how it
  // is found again. So the folder goes only once the process is known gone.
  if (vm_pid == 0) find_running_vm(stop);
  int rc = power_off_vm(stop);
  if (rc == 0 && vm_process_alive()) rc = ERR_KILL;
  if (rc != 0) {
    if (rc != ERR_ABORTED_ON_EXIT)
      driver_log("NOTE: The VM still runs: its folder is kept for the next run to end it.\n");
    return rc;
  }
  deregister_vm(true);
  return 0;
}

START_FAILURE_VERDICT QEMU_CONTROL::start_failure_verdict(int code) {
  bool matched = false;
  START_FAILURE_VERDICT verdict = common_start_failure_verdict(code, matched);
  if (matched) return verdict;
  // Our own machinery, not QEMU nor the job: the next run may well have it.
  if (network_filter_failed_) {
    return postponed_start(
        "   NOTE: vmtender could not set up the network filter of the VM on this host.\n"
        "    This might be a temporary problem and so this job will be rescheduled for another "
        "time.\n",
        "VM network filter could not be set up.");
  }
  return unknown_start_failure(code);
}

bool QEMU_CONTROL::lost_control(int) const { return false; }

// ---- QMP ----

int QEMU_CONTROL::qmp(const std::string& command, QMP_REPLY& reply, const STOP_TOKEN& stop,
                      double timeout) {
  int rc = session_.is_open() ? 0 : session_.open(qmp_socket_path(), kConnectTimeout, stop);
  if (rc == 0) rc = session_.execute(command, reply, timeout, stop);
  if (rc == ERR_ABORTED_ON_EXIT) {
    std::string shown = command;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return stopped_waiting("QEMU's answer to " + shown);
  }
  return rc;
}

int QEMU_CONTROL::stopped_waiting(const std::string& what) {
  driver_log("Stopped waiting for %s, the task is ending.\n", what.c_str());
  return ERR_ABORTED_ON_EXIT;
}

// ---- run control ----

int QEMU_CONTROL::cpu_count() const {
  int count = 0;
  parse_setting_number(vm_cpu_count, count);
  return count > 0 ? count : 1;
}

QEMU_LAUNCH QEMU_CONTROL::launch_description() const {
  QEMU_LAUNCH launch;
  std::string slot = slot_path();
  if (!qemu_program.empty()) launch.program = qemu_program;
  launch.name = vm_name.empty() ? vm_base_name : vm_name;
  launch.use_kvm = use_kvm;
  launch.sandbox = use_sandbox;
  parse_setting_number(memory_size_mb, launch.memory_mb);
  if (launch.memory_mb <= 0) launch.memory_mb = 256;
  launch.cpu_count = cpu_count();
  launch.disk_bus =
      vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA" ? "sata" : "ide";
  launch.disk_file = disk_copy_path();
  if (enable_isocontextualization) launch.iso_file = slot + "/" + iso_image_file;
  if (enable_floppyio) launch.floppy_file = slot + "/" + floppy_image_file;
  if (enable_shared_directory) launch.share_dir = slot + "/shared";
  launch.network_device = enable_network;
  if (enable_network) launch.port_forwards = port_forwards;
  if (enable_remotedesktop && remote_desktop_port > 5900)
    launch.vnc_display = remote_desktop_port - 5900;
  // QEMU starts in the VM folder and binds its sockets there by name.
  launch.qmp_socket = QEMU_VM_FOLDER::kQmpSocket;
  launch.guest_frames_socket = QEMU_VM_FOLDER::kGuestFramesSocket;
  launch.passed_frames_fifo = QEMU_VM_FOLDER::kPassedFramesFifo;
  launch.console_file = CONSOLE_PUMP::kConsoleFile;
  launch.pid_file = pid_file_path();
  return launch;
}

int QEMU_CONTROL::start_vm(const STOP_TOKEN& stop, bool restore_snapshot) {
  driver_log("Starting VM.\n");
  vm_name = vm_base_name;
  std::string socket = qmp_socket_path();
  // A VM of this name still running keeps its socket and pid file: they are
  // how it is found again.
  pid_t running = vm_folder().running_vm();
  if (running != 0) {
    driver_log("ERROR: The VM is already running. (PID = '%d')\n", running);
    return ERR_PROCESS_DIDNT_EXIT;
  }
  unlink(socket.c_str());
  unlink(pid_file_path().c_str());
  exited_ = false;
  exit_wait_status_ = 0;
  reported_gone_ = false;
  guest_powered_off_ = false;
  network_filter_failed_ = false;
  vm_end = VM_END();
  // The network relay's way back into QEMU, made afresh for QEMU to open.
  const std::string relay_fifo = vm_folder().file(QEMU_VM_FOLDER::kPassedFramesFifo);
  unlink(relay_fifo.c_str());
  if (enable_network && mkfifo(relay_fifo.c_str(), 0600) != 0) {
    driver_log("VM failed to start: the FIFO of its network filter could not be made. (%s)\n",
               strerror(errno));
    network_filter_failed_ = true;
    return ERR_OPEN;
  }

  std::vector<std::string> argv = vm_command_line();
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  std::string header = "---- " + command + "\n";
  append_console_log(qemu_log_path(), header, kLogFileLimit);

  pid_t pid = 0;
  UNIQUE_FD output;
  if (spawn_detached(argv, output, pid, vm_directory()) != 0) {
    driver_log("VM failed to start: %s could not be run.\n", argv[0].c_str());
    return ERR_EXEC;
  }
  qemu_log_.attach(output);
  child_pid_ = pid;
  vm_pid = pid;
  vm_process_.hold(pid, [] { return true; });  // our child: its id is ours until we reap it
  console_.start(vm_directory(), console_log_path(), wall_time());

  // QEMU answers on its socket once its devices are set up; an early exit
  // means it refused the configuration (its reason is in qemu.log). The
  // session made then is kept for as long as the VM runs.
  const double deadline = monotonic_time() + kStartTimeout;
  int rc = 0;
  for (;;) {
    qemu_log_.drain(qemu_log_path());
    rc = session_.open(socket, kConnectTimeout, stop);
    if (rc == 0) break;
    if (rc == ERR_ABORTED_ON_EXIT || stop.stop_requested()) {
      // Started paused and never let run: nothing of the guest is lost.
      end_unstarted_vm();
      return stopped_waiting("the VM to start");
    }
    if (vm_ended()) {
      qemu_log_.drain(qemu_log_path());
      std::string log;
      read_file_string(qemu_log_path().c_str(), log, 2048, true);
      driver_log_lines("VM failed to start. QEMU ended with status %d:\n%s",
                       qemu_exit_code(exit_wait_status_),
                       log.c_str());
      mark_stopped();
      return ERR_EXEC;
    }
    if (monotonic_time() > deadline) {
      driver_log("VM failed to start: QEMU did not answer within %.0f seconds.\n", kStartTimeout);
      end_unstarted_vm();
      return ERR_TIMEOUT;
    }
    sleep_seconds(0.1);
  }
  online = true;
  suspended = true;
  // The guest is still paused: none of its frames has gone anywhere yet.
  rc = start_network_relay(stop);
  if (rc != 0) {
    driver_log("VM failed to start: its network filter could not be connected. (%s)\n",
               describe_code(rc).c_str());
    network_filter_failed_ = true;
    power_off_vm(stop);
    return rc;
  }
  run_state_ = "prelaunch";
  next_state_query_ = monotonic_time() + kStateQueryInterval;

  if (restore_snapshot) {
    rc = restore_current_snapshot(stop);
    if (rc != 0) {
      power_off_vm(stop);
      return rc;
    }
  }
  QMP_REPLY reply;
  if (enable_network) {
    // The cable: plugged in unless the client asked for no network.
    rc = qmp(qmp_set_link(kQemuNetDevice, !network_suspended), reply, stop);
    if (rc == 0 && reply.kind == QMP_KIND::ERROR) {
      driver_log("WARNING: The VM's network link could not be set: %s\n", reply.error_text.c_str());
    }
  }
  rc = qmp(qmp_command("cont"), reply, stop);
  if (rc != 0 || reply.kind != QMP_KIND::RETURN) {
    driver_log("VM failed to start: it did not leave its paused state. (%s)\n",
               rc != 0 ? describe_code(rc).c_str() : reply.error_text.c_str());
    power_off_vm(stop);
    return rc != 0 ? rc : ERR_EXEC;
  }
  suspended = false;
  if (cpu_cap_percent_ < 100) cpu_cap_.start(vm_process_, cpu_cap_percent_, cpu_count());
  driver_log("Successfully started VM. (PID = '%d')\n", vm_pid);
  return 0;
}

int QEMU_CONTROL::start_network_relay(const STOP_TOKEN& stop) {
  if (!enable_network) return 0;
  return network_relay_.start(vm_folder().file(QEMU_VM_FOLDER::kGuestFramesSocket),
                              vm_folder().file(QEMU_VM_FOLDER::kPassedFramesFifo),
                              kRelayConnectTimeout, stop);
}

std::vector<std::string> QEMU_CONTROL::vm_command_line() const {
  return qemu_command_line(launch_description());
}

bool QEMU_CONTROL::find_running_vm(const STOP_TOKEN& stop) {
  pid_t pid = vm_folder().running_vm();
  // Held once it is confirmed, after its descriptor is taken, as the
  // process that wrote the pid file.
  if (pid == 0 || !vm_process_.hold(pid, [this, pid] { return vm_folder().running_vm() == pid; }))
    return false;
  vm_pid = pid;
  struct stat info {};
  const double started_at =
      stat(pid_file_path().c_str(), &info) == 0 ? static_cast<double>(info.st_mtime) : wall_time();
  // A controller of an earlier version that crashed while its CPU cap had
  // the VM stopped (a VM of this one goes with its vmtender).
  vm_process_.signal(SIGCONT);
  if (!qemu_log_.attach_to_process(pid))
    driver_log("NOTE: The running VM's own output cannot be read; qemu.log does not follow it.\n");
  console_.resume(vm_directory(), console_log_path(), started_at);
  driver_log("Found the running VM. (PID = '%d')\n", vm_pid);
  // A VM of an earlier version has no filter to connect to.
  if (int rc = start_network_relay(stop))
    driver_log("WARNING: The running VM's network filter cannot be connected. (%s)\n",
               describe_code(rc).c_str());
  return true;
}

// For a VM whose QMP socket has not answered yet: it cannot be asked to quit, so the child is
// killed by its pid and its exit status kept.
void QEMU_CONTROL::end_unstarted_vm() {
  exited_ = kill_and_reap(child_pid_, exit_wait_status_);
  qemu_log_.drain(qemu_log_path());
  mark_stopped();
}

void QEMU_CONTROL::mark_stopped() {
  online = suspended = saving = restoring = false;
  cpu_cap_.release();
  const RELAY_DROPS drops = network_relay_.stop();
  if (drops.any()) driver_log("NOTE: %s\n", dropped_frames_note(drops).c_str());
  session_.close();
  run_state_.clear();
}

void QEMU_CONTROL::poll_state(bool log_changes, const STOP_TOKEN& stop) {
  console_.close_echo_window(monotonic_time());
  if (vm_pid == 0) find_running_vm(stop);
  std::string state;
  if (vm_pid != 0) {
    if (vm_ended()) {
      if (!reported_gone_) driver_log("Status Report: qemu-system-x86_64 is no longer running.\n");
      reported_gone_ = true;
      mark_stopped();
      if (!vm_end.ended()) vm_end = process_end();
      // What the guest printed last, which often explains its end.
      console_.pump(true);
      state = "poweroff";
    } else if (vm_process_.running()) {
      if (observe_run_state(stop)) state = run_state_;
      console_.pump(false);
      // The guest powered off: QEMU waits for us in the shutdown state.
      if (state == "shutdown") {
        guest_powered_off_ = true;
        quit_vm(stop);
        qemu_log_.drain(qemu_log_path());
        mark_stopped();
        if (!vm_end.ended()) vm_end = process_end();
        console_.pump(true);
      }
    }
  }
  if (log_changes && !state.empty() && state != last_state_) {
    driver_log("VM state change detected. (old = '%s', new = '%s')\n", last_state_.c_str(),
               state.c_str());
    last_state_ = state;
  }
  qemu_log_.drain(qemu_log_path());
  read_vm_log(vm_log, true);
}

bool QEMU_CONTROL::vm_process_alive() { return vm_pid > 0 && !exited_ && vm_process_.running(); }

bool QEMU_CONTROL::observe_run_state(const STOP_TOKEN& stop) {
  const double now = monotonic_time();
  const bool safety_query_due = now >= next_state_query_;
  // --poll-every-second: asked at every pass, events or none.
  bool ask = safety_query_due || !watch_vm;
  if (session_.is_open() && session_.read_available()) {
    for (const QMP_EVENT& event : session_.take_events())
      ask = ask || qmp_event_changes_run_state(event.name);
  } else if (safety_query_due) {
    // No session: a VM found after a crash of vmtender, or a monitor that
    // another client holds or that went while QEMU runs. Tried again, briefly,
    // when the safety query is due.
    next_state_query_ = now + kStateQueryInterval;
    if (session_.open(qmp_socket_path(), kPollConnectTimeout, stop) != 0)
      return !run_state_.empty();
  }
  if (!ask || !session_.is_open()) return !run_state_.empty();
  next_state_query_ = now + kStateQueryInterval;
  QMP_REPLY reply;
  std::string state;
  if (session_.execute(qmp_command("query-status"), reply, kQueryTimeout, stop) != 0 ||
      reply.kind != QMP_KIND::RETURN || !parse_run_state(reply.value, state))
    return !run_state_.empty();
  run_state_ = state;
  QEMU_STATE_FLAGS flags = qemu_state_flags(state);
  online = flags.online;
  suspended = flags.suspended;
  saving = flags.saving;
  restoring = flags.restoring;
  if (online) {
    vm_end = VM_END();
  } else if (flags.crashed && !vm_end.ended()) {
    vm_end.reason = VM_END_REASON::CRASHED;
    vm_end.detail = "the VM's state is '" + state + "'";
  }
  return true;
}

void QEMU_CONTROL::reap_vm() {
  int status = 0;
  if (child_pid_ != 0 && child_pid_ == vm_pid && !exited_ && reap_if_ended(vm_pid, status)) {
    exited_ = true;
    exit_wait_status_ = status;
  }
}

bool QEMU_CONTROL::vm_ended() {
  reap_vm();
  if (vm_pid == 0) return true;
  return child_pid_ == vm_pid ? exited_ : !vm_process_.running();
}

bool QEMU_CONTROL::wait_for_vm_end(double timeout, const STOP_TOKEN& stop) {
  const double deadline = monotonic_time() + timeout;
  for (;;) {
    if (vm_ended()) return true;
    if (monotonic_time() >= deadline || stop.stop_requested()) return false;
    sleep_seconds(kProcessWaitStep);
  }
}

int QEMU_CONTROL::quit_vm(const STOP_TOKEN& stop) {
  int rc = session_.is_open() ? 0 : session_.open(qmp_socket_path(), kConnectTimeout, stop);
  const bool reached = rc == 0;
  if (reached) {
    QMP_REPLY reply;
    rc = session_.execute(qmp_command("quit"), reply, kQueryTimeout, stop);
    // Answered, QEMU closes the socket as it exits; unanswered (QEMU can
    // exit before its answer is out), it may be going all the same.
    if (rc == 0) {
      rc = session_.wait_closed(kPowerOffTimeout, stop);
    } else if (rc != ERR_ABORTED_ON_EXIT) {
      rc = 0;
    }
  }
  if (rc == ERR_ABORTED_ON_EXIT) return rc;
  session_.close();
  // Its process can linger a moment after the socket (a detached process
  // is reaped late).
  if (reached && rc == 0 && !wait_for_vm_end(kProcessEndTimeout, stop) && stop.stop_requested())
    return ERR_ABORTED_ON_EXIT;
  return vm_ended() ? 0 : ERR_PROCESS_DIDNT_EXIT;
}

int QEMU_CONTROL::power_off_vm(const STOP_TOKEN& stop) {
  driver_log("Powering off VM.\n");
  // A VM that failed (internal error, guest panic) is not online but its
  // process still runs, and must not outlive the task either.
  if (!online && !vm_process_alive()) return 0;
  cpu_cap_.stop();
  // A stop requested meanwhile leaves the VM as it is.
  if (quit_vm(stop) == ERR_ABORTED_ON_EXIT) return stopped_waiting("the VM to power off");
  if (!vm_ended()) {
    driver_log("VM did not power off when requested.\n");
    // A VM that ends by itself just then cannot be killed, and is gone all the same.
    if (kill_confirmed_process(vm_pid, [this] { return vm_process_alive(); }) != 0 &&
        vm_process_alive()) {
      driver_log("VM was NOT successfully terminated.\n");
      return ERR_KILL;
    }
    driver_log("VM was successfully terminated.\n");
    wait_for_vm_end(kProcessEndTimeout, stop);
  } else {
    driver_log("Successfully powered off VM.\n");
  }
  console_.pump(true);
  qemu_log_.drain(qemu_log_path());
  unlink(qmp_socket_path().c_str());
  unlink(pid_file_path().c_str());
  mark_stopped();
  return 0;
}

int QEMU_CONTROL::pause_vm(const STOP_TOKEN& stop) {
  restore_priority();
  QMP_REPLY reply;
  int rc = qmp(qmp_command("stop"), reply, stop);
  if (rc == 0 && reply.kind == QMP_KIND::ERROR) rc = ERR_IO;
  if (rc != 0) return rc;
  suspended = true;
  return 0;
}

int QEMU_CONTROL::resume_vm(const STOP_TOKEN& stop) {
  lower_priority();
  QMP_REPLY reply;
  int rc = qmp(qmp_command("cont"), reply, stop);
  if (rc == 0 && reply.kind == QMP_KIND::ERROR) rc = ERR_IO;
  if (rc != 0) return rc;
  suspended = false;
  return 0;
}

void QEMU_CONTROL::set_priority(int nice_value) {
  if (!vm_process_.running()) return;
  std::string tasks = "/proc/" + std::to_string(vm_pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    int tid = atoi(entry->d_name);
    if (tid > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
  }
  closedir(dir);
}

void QEMU_CONTROL::lower_priority() {
  if (vm_pid == 0) return;
  set_priority(10);
  driver_log("Lowering VM Process priority.\n");
}

void QEMU_CONTROL::restore_priority() {
  if (vm_pid == 0) return;
  set_priority(0);
  driver_log("Restoring VM Process priority.\n");
}

double QEMU_CONTROL::vm_process_cpu_time() {
  if (!vm_process_.running()) return vm_cpu_time;
  double t = process_tree_cpu_time(vm_pid);
  if (t > vm_cpu_time) vm_cpu_time = t;
  return vm_cpu_time;
}

VM_END QEMU_CONTROL::process_end() {
  VM_END seen;
  reap_vm();
  // With -action shutdown=pause a guest's power-off waits in the shutdown
  // state, where the poll saw it and quit QEMU itself.
  if (guest_powered_off_) {
    seen.reason = VM_END_REASON::POWERED_OFF;
    seen.detail = "the guest powered the VM off";
    return seen;
  }
  if (!exited_) {
    seen.reason = VM_END_REASON::UNKNOWN;
    seen.detail = "the VM process ended, and how cannot be read";
    return seen;
  }
  if (WIFSIGNALED(exit_wait_status_)) {
    seen.reason = VM_END_REASON::CRASHED;
    seen.signal = WTERMSIG(exit_wait_status_);
    seen.detail = "QEMU was ended by " + signal_name(seen.signal);
    return seen;
  }
  const int status = WEXITSTATUS(exit_wait_status_);
  if ((status & 1) && status > 1) {
    // The debug-exit device: a value v written to its port ends QEMU with
    // (v << 1) | 1.
    seen.reason = VM_END_REASON::GUEST_EXIT_CODE;
    seen.exit_code = status >> 1;
    seen.detail = "the guest ended the VM with exit code " + std::to_string(seen.exit_code);
  } else if (status <= 1) {
    // 1: the guest's exit code 0, or QEMU's own failure, which cannot be told
    // apart; 0: QEMU was told to quit by someone else.
    seen.reason = VM_END_REASON::UNKNOWN;
    seen.detail = "QEMU ended with status " + std::to_string(status) + " without a power-off";
  } else {
    seen.reason = VM_END_REASON::CRASHED;
    seen.detail = "QEMU ended with status " + std::to_string(status) + " without a power-off";
  }
  return seen;
}

// ---- snapshots ----

int QEMU_CONTROL::on_snapshots(const std::function<int(QEMU_SNAPSHOTS&)>& operation,
                               const STOP_TOKEN& stop) {
  // A job is started, watched and dismissed on the VM's session.
  int rc = session_.is_open() ? 0 : session_.open(qmp_socket_path(), kConnectTimeout, stop);
  if (rc == 0) {
    QEMU_SNAPSHOTS::MONITOR monitor;
    monitor.execute = [this, &stop](const std::string& command, QMP_REPLY& reply,
                                    double timeout) {
      return session_.execute(command, reply, timeout, stop);
    };
    // Woken by the job's change; the other events stay queued for the poll.
    monitor.await_job_change = [this, &stop](double timeout) {
      QMP_EVENT event;
      session_.wait_event("JOB_STATUS_CHANGE", event, timeout, stop);
    };
    monitor.clock = monotonic_time;
    QEMU_SNAPSHOTS snapshots(monitor, kQemuDiskDevice, stop);
    rc = operation(snapshots);
  }
  if (rc == ERR_ABORTED_ON_EXIT) return stopped_waiting("QEMU's snapshot job");
  return rc;
}

int QEMU_CONTROL::list_snapshots(std::vector<QEMU_SNAPSHOT>& snapshots, const STOP_TOKEN& stop) {
  return on_snapshots(
      [&](QEMU_SNAPSHOTS& disk_snapshots) {
        QEMU_DISK_SNAPSHOTS disk;
        int rc = disk_snapshots.list(disk);
        snapshots = disk.snapshots;
        return rc;
      },
      stop);
}

int QEMU_CONTROL::take_snapshot(double elapsed_seconds, const STOP_TOKEN& stop) {
  driver_log("Creating new snapshot for VM.\n");
  int cap = cpu_cap_percent_;
  cpu_cap_.stop();
  pause_vm(stop);
  // Truncated toward zero; a value beyond any real run time (or not a
  // number) is not cast, which would be undefined.
  double whole = elapsed_seconds > -1e15 && elapsed_seconds < 1e15 ? elapsed_seconds : 0;
  std::string name = "zorva_" + std::to_string(static_cast<long long>(whole));
  std::string failure;
  std::vector<std::string> blockers;
  auto save = [&](QEMU_SNAPSHOTS& snapshots) {
    int rc = snapshots.save(name);
    failure = rc != 0 ? snapshots.failure(rc) : std::string();
    blockers = snapshots.blockers();
    return rc;
  };
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    rc = on_snapshots(save, stop);
    // Of what blocks a snapshot, only a share the guest has mounted is a
    // passing state of a VM of ours: the floppy is read-only, the disk qcow2.
    if (rc == ERR_IN_PROGRESS && !enable_shared_directory) {
      failure = "QEMU refuses to save the VM's state: " + blockers.front();
      rc = ERR_IO;
    }
    if (rc != ERR_IN_PROGRESS || attempt == kSnapshotAttempts) break;
    // The guest has the share mounted: let it run on a moment to release it.
    resume_vm(stop);
    if (stop.stop_requested()) return stopped_waiting("the guest to release the share");
    sleep_seconds(kSnapshotRetryPause);
    pause_vm(stop);
  }
  if (rc == ERR_ABORTED_ON_EXIT) return rc;  // left paused
  if (rc == ERR_IN_PROGRESS) {
    // Nothing is wrong with the VM: it goes on, and a later snapshot may work.
    driver_log_lines(
        "WARNING: QEMU cannot take a snapshot while the guest has the shared directory "
        "mounted.\nNOTE: QEMU says: %s\nNOTE: Under QEMU the guest must mount the share only "
        "while it reads or writes it.\n",
        blockers.front().c_str());
  } else if (rc != 0) {
    driver_log("ERROR: Snapshot failed: %s\n",
               failure.empty() ? describe_code(rc).c_str() : failure.c_str());
    return rc;  // left paused, as a failed VirtualBox snapshot is
  }
  resume_vm(stop);
  if (cap < 100) set_cpu_throttle(cap, stop);
  poll_state(false, stop);
  return rc;
}

int QEMU_CONTROL::delete_current_snapshot(const STOP_TOKEN& stop) {
  return on_snapshots([](QEMU_SNAPSHOTS& snapshots) { return snapshots.delete_newest(); }, stop);
}

int QEMU_CONTROL::delete_stale_snapshots(bool delete_all, const STOP_TOKEN& stop) {
  return on_snapshots(
      [delete_all](QEMU_SNAPSHOTS& snapshots) { return snapshots.delete_stale(delete_all); },
      stop);
}

int QEMU_CONTROL::restore_current_snapshot(const STOP_TOKEN& stop) {
  driver_log("Restore from previously saved snapshot.\n");
  int rc =
      on_snapshots([](QEMU_SNAPSHOTS& snapshots) { return snapshots.load_newest(); }, stop);
  if (rc == 0) driver_log("Restore completed.\n");
  return rc;
}

// ---- throttles ----

int QEMU_CONTROL::set_network_enabled(bool enabled, const STOP_TOKEN& stop) {
  network_suspended = !enabled;
  driver_log(enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
  // Without the network the VM has no network device; with it the link is
  // set as the VM starts.
  if (!enable_network || !online) return 0;
  QMP_REPLY reply;
  int rc = qmp(qmp_set_link(kQemuNetDevice, enabled), reply, stop);
  if (rc == 0 && reply.kind == QMP_KIND::ERROR) rc = ERR_IO;
  return rc;
}

int QEMU_CONTROL::set_network_throttle(int kilobytes_per_second, const STOP_TOKEN&) {
  // Nothing is set either way, so nothing is said to be set (VirtualBox's
  // "no cap" is a cap of 1024GB).
  if (kilobytes_per_second) {
    driver_log(
        "NOTE: QEMU's user-mode network has no bandwidth limit; the network throttle (%dKB) is "
        "not applied.\n",
        kilobytes_per_second);
  }
  return 0;
}

int QEMU_CONTROL::set_cpu_throttle(int percent, const STOP_TOKEN&) {
  driver_log("Setting CPU throttle for VM. (%d%%)\n", percent);
  cpu_cap_percent_ = percent < 1 ? 1 : percent;
  if (online && !suspended && vm_pid != 0) {
    cpu_cap_.start(vm_process_, cpu_cap_percent_, cpu_count());
  } else {
    cpu_cap_.stop();  // started with the VM
  }
  return 0;
}

int QEMU_CONTROL::network_bytes_received(double&, const STOP_TOKEN&) { return ERR_NOT_IMPLEMENTED; }
int QEMU_CONTROL::network_bytes_sent(double&, const STOP_TOKEN&) { return ERR_NOT_IMPLEMENTED; }

// ---- logs ----

int QEMU_CONTROL::read_vm_log(std::string& text, bool tail) {
  std::string content;
  if (!file_exists(console_log_path().c_str())) return ERR_NOT_FOUND;
  read_file_string(console_log_path().c_str(), content, tail ? kLogTail : 0, tail);
  // The limit is one byte less than what was read, so a full 8192-byte tail counts as cut and
  // loses its partial first line, while a shorter log is returned whole.
  text = tail ? tail_lines(content, kLogTail - 1) : content;
  return 0;
}

void QEMU_CONTROL::report_hypervisor_logs(bool include_logs) {
  // What the guest printed since the last poll often explains what is
  // diagnosed: it goes into the logs first.
  console_.pump(vm_ended());
  qemu_log_.drain(qemu_log_path());
  if (include_logs) {
    std::string qemu_log;
    std::string console;
    read_file_string(qemu_log_path().c_str(), qemu_log, kLogTail, true);
    read_vm_log(console, true);
    log_plain("\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n",
              tail_lines(qemu_log, kLogTail - 1).c_str(), console.c_str());
  }
  log_vm_end(vm_end);
}
