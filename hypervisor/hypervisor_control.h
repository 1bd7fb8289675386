// The one VM-control interface between the driver and the hypervisors:
// VM_CONTROL (vm/) drives VirtualBox through VBoxManage, QEMU_CONTROL (qemu/)
// drives QEMU. The driver holds a HYPERVISOR_CONTROL and never needs to know
// which one it drives; only start-up, which chooses one, does.
//
// VM_JOB holds what the job description asks of the VM and the names and
// files start-up derives for it, as plain data: the job-file parser and
// --check-job fill one before a hypervisor is chosen. HYPERVISOR_CONTROL adds
// the state both controllers observe and the operations the driver runs.
// Only the driver's main thread uses a controller.
//
// Every operation that can wait for its hypervisor (a tool's run, an answer,
// a retry's pause) takes the STOP_TOKEN (lib/stop_token.h) that may cut the
// wait short: the operation then fails with ERR_ABORTED_ON_EXIT, so that a
// quit, an abort or a lost client is carried out however long the
// hypervisor takes. The task's exit passes tokens that no request cancels
// (STOP_TOKEN::never(), and for the clean-up one its time bound alone
// cancels), so its own calls run to their limits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hypervisor/start_failure_verdict.h"
#include "lib/stop_token.h"

class FloppyIO;
struct APP_INIT_DATA;

// One host-to-guest TCP forwarding rule.
struct PORT_FORWARD {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;  // listen on every host address, not only the loopback one
};

struct VM_JOB {
  // ---- job description (vbox_job.xml) ----
  std::string hypervisor = "virtualbox";  // virtualbox, qemu or any
  std::string vm_disk_controller_type = "ide";
  std::string vm_disk_controller_model = "PIIX4";
  std::string os_name;
  std::string memory_size_mb;
  double job_duration = 0;
  double minimum_checkpoint_interval = 600;
  std::string fraction_done_filename;
  bool enable_plix_dataformat = false;
  bool enable_network = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_cache_disk = false;
  bool enable_isocontextualization = false;
  bool enable_remotedesktop = false;
  int pf_guest_port = 0;
  int pf_host_port = 0;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::string completion_trigger_file;
  std::vector<PORT_FORWARD> port_forwards;

  // ---- names and files of the VM (start-up) ----
  std::string vm_base_name = "zorva_";
  std::string vm_name;
  std::string vm_description;
  std::string vm_cpu_count;
  std::string disk_image_file = "vm_image.vdi";
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  int remote_desktop_port = 0;
  bool register_only = false;
  // The disk image is not the task's copy but the administrator's own file
  // (a standalone run): the clean-up removes the VM and keeps the image.
  bool keep_disk_image = false;
};

// Why a VM is no longer running, as its controller knows it.
enum class VM_END_REASON {
  NONE,                // it has not been seen to end
  POWERED_OFF,         // powered off (by its guest, or by vmtender's own power-off)
  GUEST_EXIT_CODE,     // its guest ended it with an exit code (exit_code)
  CRASHED,             // the VM aborted, or its process crashed or was killed
  HOST_OUT_OF_MEMORY,  // the hypervisor could not get the host memory to go on
  UNKNOWN,             // it ended, but how cannot be read (a VM an earlier run started)
};

struct VM_END {
  VM_END_REASON reason = VM_END_REASON::NONE;
  int exit_code = 0;   // the VM's exit code, when one could be read
  int signal = 0;      // the signal that ended the VM process, when one did
  // For the log, in the hypervisor's words: what was seen ("the VM's state
  // is 'aborted'"), or, for HOST_OUT_OF_MEMORY, what it could not get.
  std::string detail;

  bool ended() const { return reason != VM_END_REASON::NONE; }
};

class HYPERVISOR_CONTROL : public VM_JOB {
 public:
  HYPERVISOR_CONTROL();
  virtual ~HYPERVISOR_CONTROL();
  HYPERVISOR_CONTROL(const HYPERVISOR_CONTROL&) = delete;
  HYPERVISOR_CONTROL& operator=(const HYPERVISOR_CONTROL&) = delete;

  // The floppy mailbox, once creation has made its image in this run.
  std::unique_ptr<FloppyIO> floppy;

  // ---- observed state of the VM, as the last poll found it ----
  int vm_pid = 0;
  bool online = false;  // a VM process runs the VM (paused or not)
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  // How the VM ended, once the poll finds it no longer online; the driver
  // decides the task's end from it alone.
  VM_END vm_end;
  double vm_cpu_time = 0;  // the VM processes' CPU time, never decreasing
  bool network_suspended = false;
  std::string vm_log;  // tail of the VM log (at most 8192 bytes, from a line start)
  // run_vm created the VM in this run: it holds no snapshot, whatever the
  // checkpoint file says.
  bool created_afresh = false;

  // Watch the VM between the loop's passes and ask the hypervisor for its
  // state only when it may have changed (start-up sets it, unless
  // --poll-every-second asks for a query at every pass).
  bool watch_vm = false;

  // ---- creation and start ----
  // Everything up to a started VM: creation when it does not exist (or was
  // not completely created), -108 (ERR_FOPEN) right after with
  // register_only, a copy still running powered off (-149 when it stays),
  // the current snapshot restored when asked. aid: the driver's init data.
  virtual int run_vm(bool restore_snapshot, const APP_INIT_DATA& aid, const STOP_TOKEN& stop) = 0;
  // How the task ends after run_vm failed with code, judged from this
  // hypervisor's codes and from what the failed start left in its logs.
  virtual START_FAILURE_VERDICT start_failure_verdict(int code) = 0;

  // ---- run control ----
  // Refreshes the state above (end included) and vm_log, and echoes the
  // guest's new "Guest Log:" lines into the task's log (within a share a
  // minute); with log_changes, a change of state is logged.
  virtual void poll_state(bool log_changes, const STOP_TOKEN& stop) = 0;
  // A descriptor that turns readable when the VM may have changed without
  // vmtender's doing (its process ended), so that the driver's wait between
  // passes ends at once; -1 when the controller has none. poll_state takes
  // what made it readable.
  virtual int wake_fd() const { return -1; }
  // Powers the VM off and waits for it (bounded), killing its process as the
  // last resort; the VM stays for the next run. 0, or ERR_KILL.
  virtual int power_off_vm(const STOP_TOKEN& stop) = 0;
  // Power-off, then the VM and its media removed. 0 only when nothing of it
  // is left running or registered, else the code of the step that failed.
  virtual int clean_up_vm(const STOP_TOKEN& stop) = 0;
  virtual int pause_vm(const STOP_TOKEN& stop) = 0;
  virtual int resume_vm(const STOP_TOKEN& stop) = 0;
  // A failed pause or resume with this code means the VM can no longer be
  // managed by this run (VirtualBox: another session holds its lock).
  virtual bool lost_control(int code) const = 0;
  virtual void lower_priority() = 0;
  virtual void restore_priority() = 0;
  virtual double vm_process_cpu_time() = 0;

  // ---- snapshots ----
  // Pauses the VM, takes the snapshot zorva_<whole seconds> and resumes it;
  // the older snapshots stay until delete_stale_snapshots(false), so that a
  // checkpoint whose times cannot be saved can be undone. ERR_IN_PROGRESS:
  // the guest's present state refuses a snapshot (QEMU: it has the shared
  // directory mounted); the VM runs on and a later try may succeed. Any
  // other failure may leave the VM paused.
  virtual int take_snapshot(double elapsed_seconds, const STOP_TOKEN& stop) = 0;
  virtual int delete_stale_snapshots(bool delete_all, const STOP_TOKEN& stop) = 0;
  // Deletes the newest snapshot; ERR_NOT_FOUND when the VM has none.
  virtual int delete_current_snapshot(const STOP_TOKEN& stop) = 0;

  // ---- throttles and network statistics ----
  virtual int set_network_enabled(bool enabled, const STOP_TOKEN& stop) = 0;
  virtual int set_network_throttle(int kilobytes_per_second, const STOP_TOKEN& stop) = 0;
  virtual int set_cpu_throttle(int percent, const STOP_TOKEN& stop) = 0;
  virtual int network_bytes_received(double& total, const STOP_TOKEN& stop) = 0;
  virtual int network_bytes_sent(double& total, const STOP_TOKEN& stop) = 0;

  // ---- logs ----
  // With include_logs, the hypervisor's and the VM's logs in full; in any
  // case a line with the VM's exit code when it is not 0, or the signal that
  // ended its process.
  virtual void report_hypervisor_logs(bool include_logs) = 0;

 protected:
  // "VM Exit Code: <code> (0x<code>)" between blank lines for an exit code
  // that is not 0; for an end by a signal, the signal's name.
  static void log_vm_end(const VM_END& end);
};

