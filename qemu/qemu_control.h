// QEMU_CONTROL: the controller of a task's VM under QEMU, one of the two
// implementations of HYPERVISOR_CONTROL (hypervisor/hypervisor_control.h),
// for hosts with QEMU instead of VirtualBox. Its operations keep VM_CONTROL's
// names (vm/vm_control.h), and each keeps the rules the driver relies on.
//
// A "registered" VM is a folder <slot>/<vm_base_name>/ (qemu/vm_folder.h)
// holding a qcow2 copy of the disk image (QEMU cannot snapshot while a VDI
// is open, and the project's image is never written), the settings chosen at
// creation (port forwards, remote desktop port), the QMP socket and QEMU's
// pid file. The VM
// process runs in a session of its own, so that no signal to the task's
// process group reaches it, but never outlives vmtender: it is killed when
// vmtender ends, however it ends (lib/child_process.h), so that a crash
// leaves no VM stopped or running on the volunteer's host; the next run
// starts it again from the last snapshot. A VM that an earlier version left
// running is still found through the pid file and the socket, and ended.
// The process is our child, so the guest's exit code (the debug-exit device)
// can be read.
//
// The VM's monitor is one QMP session (qemu/qmp_session.h), made as the VM
// starts (or when a VM is found) and kept until its end: every command goes
// on it, and its events tell the polls when to ask for the VM's state.
//
// The guest's serial console is the VM log: QEMU writes it into a file in
// the VM folder as the guest prints, and every poll pumps it on into
// vm_console.log in the slot (qemu/console_pump.h), to its end once the VM
// has ended, so the lines that explain an end are there.
// QEMU's own output comes through a pipe that the polls drain into qemu.log in the slot, bounded the
// same way (qemu/qemu_log.h). Both stay after the VM folder is removed.
//
// The floppy mailbox is read-only to the guest and the shared directory is a
// 9p export with the tag "shared": a writable floppy, or a share the guest
// keeps mounted, makes QEMU refuse snapshots. take_snapshot retries a few
// times when the guest has the share mounted, since a guest that mounts it
// only while it writes releases it at once (tools/guest/README.md); when it
// stays mounted the snapshot fails with ERR_IN_PROGRESS and the VM runs on.
//
// Only the driver's main thread uses the controller; the one thread of its
// own is the CPU cap's duty cycle (qemu/cpu_duty_cycle.h), where the host
// gives no cgroup for the cap.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "hypervisor/hypervisor_control.h"
#include "qemu/console_pump.h"
#include "qemu/cpu_cap.h"
#include "qemu/network_relay.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_log.h"
#include "qemu/qemu_snapshots.h"
#include "qemu/qmp_session.h"
#include "qemu/vm_folder.h"

class QEMU_CONTROL final : public HYPERVISOR_CONTROL {
 public:
  // vm_console.log and qemu.log are each kept below this, and so is the
  // older part of each, moved aside.
  static constexpr size_t kLogFileLimit = 4 << 20;

  QEMU_CONTROL() = default;
  // Ends the CPU cap (the VM is left running, never stopped half-way); the
  // VM itself keeps running until vmtender ends.
  ~QEMU_CONTROL() override = default;
  QEMU_CONTROL(const QEMU_CONTROL&) = delete;
  QEMU_CONTROL& operator=(const QEMU_CONTROL&) = delete;

  // The slot directory, where the files named in VM_JOB are; empty means
  // the working directory.
  std::string slot_directory;

  // ---- QEMU found by detection ----
  std::string qemu_program;
  std::string qemu_img_program;
  std::string qemu_version;
  bool use_kvm = false;
  bool use_sandbox = false;  // QEMU's seccomp filter, where its build has one

  // The stop token (hypervisor_control.h) is asked while the controller
  // waits for QEMU (its start, a QMP answer, a snapshot job, the end of a
  // power-off) or for qemu-img. A VM process whose QMP socket was still
  // awaited is killed (it never ran); a VM whose power-off is cut short is
  // left as it is, and clean_up_vm then keeps its folder, by which it is
  // found again.

  // ---- detection ----
  // Finds qemu-system-x86_64 and qemu-img (qemu/qemu_installation.h) and
  // chooses KVM when /dev/kvm is usable, else software emulation, with a log
  // line saying which. 0, or ERR_NOT_FOUND, saying why, when the programs
  // are missing or QEMU is too old: the task is then postponed.
  // ERR_ABORTED_ON_EXIT when stop cut the version query short.
  int prepare_environment(const STOP_TOKEN& stop);

  // ---- creation and registration ----
  // Everything up to a started VM, as VM_CONTROL::run_vm: creation when the
  // VM folder is missing, -108 after it with register_only, a running copy
  // (one a crashed vmtender left, known by its process whether its monitor
  // answers or not) powered off, killed when it does not go (-149 when it
  // stays: the task is postponed, the VM kept), the newest snapshot loaded
  // when asked. aid is not needed.
  int run_vm(bool restore_snapshot, const APP_INIT_DATA& aid, const STOP_TOKEN& stop) override;
  // 0 when the VM folder holds its settings and the slot's record does not
  // say the VM is gone, ERR_NOT_FOUND when not.
  int check_registration();
  // The VM folder, the qcow2 copies, the floppy image, free host ports for
  // the forwards and the remote desktop, and the settings file (written last).
  int create_vm(const STOP_TOKEN& stop);
  // Creation's choice of host ports, kept in the settings: with the network,
  // the web graphics port's forward joins the job's (on a free host port
  // unless pf_host_port names one), and the remote desktop gets a free port.
  // 0, or the error of the port search.
  int choose_host_ports();
  // The qemu-system-x86_64 command line start_vm runs, one argument an element.
  std::vector<std::string> vm_command_line() const;

  // ---- teardown ----
  // Removes the VM folder; with delete_media also the slot's media files
  // (the disk image unless keep_disk_image), as VirtualBox deletes the media
  // it closes. Always 0.
  int deregister_vm(bool delete_media);
  // Power-off, then deregistration with media deletion. A VM whose process
  // is not confirmed gone keeps its folder (by which the next run finds and
  // ends it): ERR_KILL, or ERR_ABORTED_ON_EXIT when a stop cut the wait short.
  int clean_up_vm(const STOP_TOKEN& stop) override;
  // The verdicts that are no hypervisor's own, and a start that failed in
  // vmtender's network filter (its FIFO or relay), which postpones the task:
  // QEMU leaves no marker of its own to judge a failed start by.
  START_FAILURE_VERDICT start_failure_verdict(int code) override;

  // ---- run control ----
  // -149 while a VM of this folder still runs. Else starts QEMU paused,
  // waits for its QMP socket (at most 60 s), loads the
  // newest snapshot when asked, sets the network link and lets the VM run.
  int start_vm(const STOP_TOKEN& stop, bool restore_snapshot = false);
  // Refreshes the five flags (finding a VM another controller started),
  // drains the console into the log and echoes the new "Guest Log:" lines.
  // The VM's end is seen on its process; while it runs, QMP's events say
  // when its state may have changed, and only then (or every few seconds, as
  // a safety net) is QEMU asked for it: nothing is asked of a VM whose state
  // stays as it was. Without watch_vm (--poll-every-second) it is asked at
  // every poll; a monitor not reached is tried again every few seconds in
  // either mode.
  void poll_state(bool log_changes, const STOP_TOKEN& stop) override;
  // quit, a bounded wait on the VM process, SIGKILL as the last resort and
  // a wait for its end. 0, or ERR_KILL.
  int power_off_vm(const STOP_TOKEN& stop) override;
  int pause_vm(const STOP_TOKEN& stop) override;
  int resume_vm(const STOP_TOKEN& stop) override;
  // QEMU has no session that another can hold: false.
  bool lost_control(int code) const override;
  // Nice 10 or 0 for every thread of the VM process (the vCPUs are threads).
  void lower_priority() override;
  void restore_priority() override;
  double vm_process_cpu_time() override;

  // ---- snapshots (internal snapshots of the qcow2 copy, qemu/qemu_snapshots.h) ----
  // As VM_CONTROL's. While the guest keeps the share mounted (QEMU lists it
  // as what blocks saving the VM's state): a few tries with the VM let run
  // half a second between them, then ERR_IN_PROGRESS with the VM running
  // again.
  int take_snapshot(double elapsed_seconds, const STOP_TOKEN& stop) override;
  int delete_stale_snapshots(bool delete_all, const STOP_TOKEN& stop) override;
  int delete_current_snapshot(const STOP_TOKEN& stop) override;
  // Loads the newest snapshot into the running (or paused) VM.
  int restore_current_snapshot(const STOP_TOKEN& stop);
  // The snapshots of the running VM's disk, oldest first.
  int list_snapshots(std::vector<QEMU_SNAPSHOT>& snapshots, const STOP_TOKEN& stop);

  // ---- throttles ----
  // The link of the network device; a VM without enable_network has none.
  int set_network_enabled(bool enabled, const STOP_TOKEN& stop) override;
  // QEMU's user-mode network has no bandwidth limit: a cap is logged as not
  // applied; no cap needs no line.
  int set_network_throttle(int kilobytes_per_second, const STOP_TOKEN& stop) override;
  // cpu.max of the VM's cgroup where the host delegates one, else a
  // SIGSTOP/SIGCONT duty cycle of the VM process (qemu/cpu_cap.h); 100
  // lifts it.
  int set_cpu_throttle(int percent, const STOP_TOKEN& stop) override;
  // The network counters are not available: ERR_NOT_IMPLEMENTED.
  int network_bytes_received(double& total, const STOP_TOKEN& stop) override;
  int network_bytes_sent(double& total, const STOP_TOKEN& stop) override;

  // ---- logs ----
  // The console log (tail: its last 8192 bytes from a line start). 0 or ERR_NOT_FOUND.
  int read_vm_log(std::string& text, bool tail = true);
  // QEMU's own output and the console log, each read on first; the exit
  // code when there is one.
  void report_hypervisor_logs(bool include_logs) override;

  // ---- paths ----
  std::string slot_path() const;
  std::string slot_record_path() const;  // the slot's state record
  std::string vm_directory() const;
  QEMU_VM_FOLDER vm_folder() const;
  std::string qmp_socket_path() const;
  std::string pid_file_path() const;
  std::string console_log_path() const;
  std::string qemu_log_path() const;
  std::string settings_path() const;
  // The qcow2 copy that holds the disk and the snapshots ("" when none).
  std::string disk_copy_path() const;

  // ---- the monitor ----
  // One command on the VM's QMP session, opened first when there is none;
  // timeout covers the answer. QEMU's monitor takes one client at a time,
  // and this session is it while the VM runs.
  int qmp(const std::string& command, QMP_REPLY& reply, const STOP_TOKEN& stop,
          double timeout = 10);

 private:
  // Logs that the wait for what was ended; ERR_ABORTED_ON_EXIT.
  int stopped_waiting(const std::string& what);
  // Runs the operation on the VM's snapshots over one monitor connection;
  // its code, or the connection's error.
  int on_snapshots(const std::function<int(QEMU_SNAPSHOTS&)>& operation, const STOP_TOKEN& stop);
  std::string qemu_img() const;
  // 0 when the slot's image is of the format named and pulls in no other
  // file (qemu/disk_image.h); ERR_BAD_FORMAT, saying why, when not.
  int check_source_image(const std::string& source, const std::string& format,
                         const STOP_TOKEN& stop);
  // The slot's VDI image, checked, copied into a new qcow2 file.
  int convert_to_qcow2(const std::string& source, const std::string& target,
                       const STOP_TOKEN& stop);
  // The VM folder's settings (qemu/vm_settings.h) from and into this job.
  int write_settings();
  int read_settings();
  QEMU_LAUNCH launch_description() const;
  // The VM's processors, as the job asks (at least 1).
  int cpu_count() const;
  // Sets vm_pid from the pid file when a live QEMU of this VM wrote it.
  bool find_running_vm(const STOP_TOKEN& stop);
  // With the network: connects the relay that every frame of the guest
  // passes (qemu/network_relay.h). 0, or the connect's error.
  int start_network_relay(const STOP_TOKEN& stop);
  // The VM process held is still running (never a process that reused its id).
  bool vm_process_alive();
  // The flags of a VM that no longer runs; its session is closed.
  void mark_stopped();
  // Brings run_state_ and the flags up to date from QEMU when its events
  // say that the state may have changed, when the session is new, when the
  // safety query is due, or at every call without watch_vm; else they stand. False while the state is not
  // known (no monitor reached yet).
  bool observe_run_state(const STOP_TOKEN& stop);
  // Reaps the VM process when it is our child and has ended, keeping its
  // exit status.
  void reap_vm();
  // The VM process has ended: our own child once it is reaped (its first
  // thread can show as a zombie while the others still exit, and the exit
  // status, the guest's exit code, comes only with the reaping), a found
  // one once its handle says so.
  bool vm_ended();
  // Waits on the VM process until it has ended, at most timeout seconds or
  // until stop is cancelled; true when it has.
  bool wait_for_vm_end(double timeout, const STOP_TOKEN& stop);
  // quit through the session, then the waits for QEMU to close it and for
  // its process to end. 0 once it has ended; ERR_ABORTED_ON_EXIT when a stop
  // cut a wait short; ERR_PROCESS_DIDNT_EXIT while it still runs.
  int quit_vm(const STOP_TOKEN& stop);
  // Kills and reaps the QEMU this controller started that never answered,
  // keeping its last output.
  void end_unstarted_vm();
  void set_priority(int nice_value);
  // How the VM process ended: a guest power-off (seen in the shutdown
  // state), the guest's exit code through the debug-exit device, a signal
  // (a crash); an end this controller cannot read (another run started the
  // process, or QEMU's status 1) is UNKNOWN.
  VM_END process_end();

  QMP_SESSION session_;  // held from the VM's start to its end
  std::string run_state_;  // as QEMU last said it; empty when not known
  double next_state_query_ = 0;  // monotonic time the safety query is due
  VM_PROCESS vm_process_;  // every signal and liveness test of the VM process
  VM_CPU_CAP cpu_cap_;
  int cpu_cap_percent_ = 100;
  NETWORK_RELAY network_relay_;  // with the network: every frame of the guest passes it
  // QEMU's copy of the console into vm_console.log and the echo.
  CONSOLE_PUMP console_{kLogFileLimit};
  QEMU_LOG qemu_log_{kLogFileLimit};  // QEMU's output pipe, drained into qemu.log
  pid_t child_pid_ = 0;       // the VM process when we started it
  bool exited_ = false;
  int exit_wait_status_ = 0;
  bool reported_gone_ = false;
  bool guest_powered_off_ = false;
  bool network_filter_failed_ = false;  // the last start failed in the network filter
  std::string last_state_ = "poweroff";
};

// The guest's exit code in a raw wait status of QEMU: a value v written to
// the debug-exit port ends QEMU with (v << 1) | 1, so odd statuses above 1
// give v; 0 (power-off), 1 (QEMU's own failure, or v 0 or 128) and other
// statuses stand as they are; a signal gives 128 + its number.
int qemu_exit_code(int wait_status);
