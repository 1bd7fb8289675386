// QEMU_CONTROL: the controller of a task's VM under QEMU, the counterpart of
// VM_CONTROL (vm/vm_control.h) for hosts with QEMU instead of VirtualBox. Its
// fields and operations keep VM_CONTROL's names where they mean the same, so
// that one interface can stand over both.
//
// A "registered" VM is a folder <slot>/<vm_base_name>/ holding a qcow2 copy
// of the disk image (QEMU cannot snapshot while a VDI is open, and the
// project's image is never written), the settings chosen at creation (port
// forwards, remote desktop port), the QMP socket and QEMU's pid file. The VM
// process runs detached in a session of its own: it outlives a crash of
// vmtender, and a new controller on the same slot finds it again through the
// pid file and the socket. While this controller started it, the process is
// our child, so the guest's exit code (the debug-exit device) can be read.
//
// The guest's serial console is the VM log: QEMU keeps it in a bounded ring
// buffer that every poll drains into vm_console.log in the slot, lines
// stamped with the time since the VM process started; the "Guest Log:" lines
// are echoed into the task's log as they arrive. QEMU's own output comes
// through a pipe that the polls drain into qemu.log in the slot, bounded the
// same way (qemu/qemu_log.h). Both stay after the VM folder is removed.
//
// The floppy mailbox is read-only to the guest and the shared directory is a
// 9p export with the tag "shared": a writable floppy, or a share the guest
// keeps mounted, makes QEMU refuse snapshots. take_snapshot retries a few
// times when the guest has the share mounted, since a guest that mounts it
// only while it writes releases it at once (tools/guest/README.md).
//
// Only the driver's main thread uses the controller; the one thread of its
// own is the CPU cap's duty cycle (qemu/cpu_duty_cycle.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "qemu/console_log.h"
#include "qemu/cpu_duty_cycle.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_log.h"
#include "qemu/qmp_client.h"

class QEMU_CONTROL {
 public:
  // vm_console.log and qemu.log are each kept below this, and so is the
  // older part of each, moved aside.
  static constexpr size_t kLogFileLimit = 4 << 20;

  QEMU_CONTROL() = default;
  // Ends the CPU cap (the VM is left running, never stopped half-way); the
  // VM itself keeps running, as VirtualBox's does.
  ~QEMU_CONTROL() = default;
  QEMU_CONTROL(const QEMU_CONTROL&) = delete;
  QEMU_CONTROL& operator=(const QEMU_CONTROL&) = delete;

  // ---- job description (as in VM_CONTROL) ----
  std::string vm_disk_controller_type = "ide";
  std::string memory_size_mb = "256";
  std::string vm_cpu_count = "1";
  bool enable_network = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_cache_disk = false;
  bool enable_isocontextualization = false;
  bool enable_remotedesktop = false;
  int pf_guest_port = 0;
  int pf_host_port = 0;
  std::vector<QEMU_PORT_FORWARD> port_forwards;

  // ---- names and files (relative to the slot directory) ----
  std::string vm_base_name = "zorva_";
  std::string vm_name;
  std::string disk_image_file = "vm_image.vdi";
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  int remote_desktop_port = 0;
  bool register_only = false;
  std::unique_ptr<FloppyIO> floppy;
  // The slot directory; empty means the working directory.
  std::string slot_directory;

  // ---- QEMU found by detection ----
  std::string qemu_program;
  std::string qemu_img_program;
  bool use_kvm = false;

  // ---- observed state of the VM (as in VM_CONTROL) ----
  int vm_pid = 0;
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  double vm_cpu_time = 0;
  bool network_suspended = false;
  std::string vm_log;  // tail of the console log read by the last poll

  // Asked a few times a second while the controller waits for QEMU (its
  // start, a QMP answer, savevm and loadvm, the end of a power-off) or for
  // qemu-img; true ends the wait at once and the operation fails with
  // ERR_ABORTED_ON_EXIT, so that a quit, an abort or a lost client is
  // carried out however long QEMU takes. A VM process whose QMP socket was
  // still awaited is killed (it never ran); a VM whose power-off is cut
  // short is left as it is, and clean_up_vm then keeps its folder, by which
  // it is found again. Unset: waits run to their limits.
  std::function<bool()> stop_requested;

  // ---- detection ----
  // Finds qemu-system-x86_64 and qemu-img on PATH and chooses KVM when
  // /dev/kvm is usable, else software emulation, with a log line saying
  // which. 0, or ERR_NOT_FOUND.
  int prepare_environment();

  // ---- creation and registration ----
  // Everything up to a started VM, as VM_CONTROL::run_vm: creation when the
  // VM folder is missing, -108 after it with register_only, a running copy
  // powered off (-149 when it stays), the newest snapshot loaded when asked.
  int run_vm(bool restore_snapshot);
  // 0 when the VM folder holds its settings, ERR_NOT_FOUND when not.
  int check_registration();
  // The VM folder, the qcow2 copies, the floppy image, free host ports for
  // the forwards and the remote desktop, and the settings file (written last).
  int create_vm();

  // ---- teardown ----
  // Removes the VM folder; with delete_media also the slot's media files, as
  // VirtualBox deletes the media it closes. Always 0.
  int deregister_vm(bool delete_media);
  // Power-off, then deregistration with media deletion.
  void clean_up_vm();

  // ---- run control ----
  // Starts QEMU paused, waits for its QMP socket (at most 60 s), loads the
  // newest snapshot when asked, sets the network link and lets the VM run.
  int start_vm(bool restore_snapshot = false);
  // Refreshes the five flags (finding a VM another controller started),
  // drains the console into the log and echoes the new "Guest Log:" lines.
  void poll_state(bool log_changes);
  // quit through QMP, then a bounded wait for the socket to close and the
  // process to end; SIGKILL as the last resort. 0, or ERR_KILL.
  int power_off_vm();
  int pause_vm();
  int resume_vm();
  // Nice 10 or 0 for every thread of the VM process (the vCPUs are threads).
  void lower_priority();
  void restore_priority();
  double vm_process_cpu_time();
  // The guest's exit code once this controller's VM process has ended: the
  // value the guest wrote to the debug-exit port, QEMU's own status when the
  // guest wrote none (0 after a power-off). 0 while it runs or when another
  // process started it. Always returns 0.
  int vm_exit_status(int& status);

  // ---- snapshots (internal snapshots of the qcow2 copy) ----
  int take_snapshot(double elapsed_seconds);
  int delete_stale_snapshots(bool delete_all);
  // Loads the newest snapshot into the running (or paused) VM.
  int restore_current_snapshot();
  // The snapshots of the running VM's disk, oldest first.
  int list_snapshots(std::vector<QEMU_SNAPSHOT>& snapshots);

  // ---- throttles ----
  int set_network_enabled(bool enabled);
  // QEMU's user-mode network has no bandwidth limit: logged, not applied.
  int set_network_throttle(int kilobytes_per_second);
  // A SIGSTOP/SIGCONT duty cycle of the VM process; 100 lifts it.
  int set_cpu_throttle(int percent);
  // The network counters are not available: ERR_NOT_IMPLEMENTED.
  int network_bytes_received(double& total);
  int network_bytes_sent(double& total);

  // ---- logs ----
  // The console log (tail: its last 8192 bytes from a line start). 0 or ERR_NOT_FOUND.
  int read_vm_log(std::string& text, bool tail = true);
  // QEMU's own output and the console log; the exit code when there is one.
  void report_hypervisor_logs(bool include_logs);

  // ---- paths ----
  std::string slot_path() const;
  std::string vm_directory() const;
  std::string qmp_socket_path() const;
  std::string pid_file_path() const;
  std::string console_log_path() const;
  std::string qemu_log_path() const;
  std::string settings_path() const;
  // The qcow2 copy that holds the disk and the snapshots ("" when none).
  std::string disk_copy_path() const;

 private:
  // One command on a fresh QMP connection; timeout covers the answer.
  int qmp(const std::string& command, QMP_REPLY& reply, double timeout = 10);
  // True when stop_requested is set and says so.
  bool stopping() const;
  // Logs that the wait for what was ended; ERR_ABORTED_ON_EXIT.
  int stopped_waiting(const std::string& what);
  // A monitor command whose empty answer means success; output holds the text.
  int human(const std::string& command_line, std::string& output, double timeout);
  int convert_to_qcow2(const std::string& source, const std::string& target);
  int write_settings();
  int read_settings();
  QEMU_LAUNCH launch_description();
  // The pid in the pid file when a live QEMU of this VM wrote it, else 0.
  pid_t running_vm_pid();
  // Sets vm_pid from the pid file when a live QEMU of this VM wrote it.
  bool find_running_vm();
  // vm_pid is a live QEMU of this VM (not a process that reused the id).
  bool vm_process_alive();
  void mark_stopped();
  // Kills and reaps the QEMU this controller started that never answered,
  // keeping its last output.
  void end_unstarted_vm();
  void drain_console(QMP_CLIENT& client);
  // Quits a QEMU whose guest powered off (QEMU waits paused for that).
  void end_after_guest_power_off(QMP_CLIENT& client);
  void set_priority(int nice_value);

  CPU_DUTY_CYCLE cpu_cap_;
  int cpu_cap_percent_ = 100;
  CONSOLE_LINES console_lines_;
  QEMU_LOG qemu_log_{kLogFileLimit};  // QEMU's output pipe, drained into qemu.log
  double vm_started_at_ = 0;  // wall time the VM process started (its pid file)
  pid_t child_pid_ = 0;       // the VM process when we started it
  bool exited_ = false;
  int exit_wait_status_ = 0;
  bool reported_gone_ = false;
  std::string last_state_ = "poweroff";
};

// The guest's exit code in a raw wait status of QEMU: a value v written to
// the debug-exit port ends QEMU with (v << 1) | 1, so odd statuses above 1
// give v; 0 (power-off), 1 (QEMU's own failure, or v 0 or 128) and other
// statuses stand as they are; a signal gives 128 + its number.
int qemu_exit_code(int wait_status);
