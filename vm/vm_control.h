// VM_CONTROL: the controller of a task's VM under VirtualBox, one of the two
// implementations of HYPERVISOR_CONTROL (hypervisor/hypervisor_control.h).
// Besides the job's VM fields and the observed state it shares with QEMU's
// controller, it holds the facts found about VirtualBox and runs every
// VirtualBox operation as VBoxManage commands. The driver builds one and
// keeps it for the life of the process; only its main thread uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "hypervisor/guest_log_echo.h"
#include "hypervisor/hypervisor_control.h"
#include "vm/command_runner.h"
#include "vm/log_copy.h"
#include "vm/vm_watch.h"

struct APP_INIT_DATA;

// Time stamp of a VM log line: hours, minutes, seconds and fraction.
struct LOG_TIME {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
};
bool operator<(const LOG_TIME& a, const LOG_TIME& b);

// What VirtualBox's machine-readable information says about the VM of a name.
enum REGISTRATION_STATE {
  VM_NOT_REGISTERED,        // VirtualBox knows no VM of that name
  VM_REGISTERED,            // a name="<vm>" line
  VM_INACCESSIBLE,          // name="<inaccessible>": VirtualBox cannot read its settings
  VM_REGISTRATION_UNCLEAR,  // neither (a failed or shapeless answer)
};

// The answer of the registration check.
struct VM_REGISTRATION {
  // 0 (registered, or a successful answer without the name line), ERR_NOT_FOUND,
  // or the tool's code.
  int code = 0;
  REGISTRATION_STATE state = VM_REGISTRATION_UNCLEAR;
  std::string uuid;  // from the UUID line, when there is one
};

class VM_CONTROL final : public HYPERVISOR_CONTROL {
 public:
  VM_CONTROL();
  ~VM_CONTROL() override;
  VM_CONTROL(const VM_CONTROL&) = delete;
  VM_CONTROL& operator=(const VM_CONTROL&) = delete;

  // ---- VirtualBox found by detection ----
  std::string vbox_user_home;
  std::string vbox_version;
  std::string guest_additions_iso;
  // The headline of VirtualBox's warning that its kernel driver is missing,
  // as the version query printed it ("" when it did not).
  std::string vboxdrv_warning;

  // ---- observed state besides the shared one ----
  bool headless = true;

  // How long VirtualBox has to carry out a power-off before the VM's
  // process is killed: a power-off that hangs must not hold a quit up.
  double power_off_grace = POWER_OFF_GRACE;

  // ---- VM log ----
  LOG_TIME last_guest_log_time;  // of the last Guest Log line echoed

  // ---- command runner ----
  // The stop token (hypervisor_control.h) is asked a few times a second
  // while a VBoxManage call runs (the first time a quarter of a second in, so
  // a short call never asks) and while it waits for its next attempt; a stop
  // kills the call's tool.
  // When set, run_vboxmanage hands every command to it instead of running
  // VBoxManage (no retries, trace files or error report) and returns its
  // code: a dry run, as `vmtender --check-job` lists what creation runs.
  std::function<int(const VBOX_COMMAND& command, std::string& output)> vboxmanage_stand_in;
  // Runs VBoxManage -q with the command's arguments, with retries and the
  // time limit the mode gives. Returns the last attempt's code; item names
  // the call in the report. An attempt whose tool a signal ended has no
  // answer: effect_done, when given, tells whether the command took effect
  // (then the call succeeded); otherwise, or when it did not, the call is
  // made again.
  int run_vboxmanage(const VBOX_COMMAND& command, std::string& output, const char* item,
                     RUN_MODE mode, const STOP_TOKEN& stop,
                     const EFFECT_LOOKUP& effect_done = nullptr);
  // One attempt of the full command (program name included): output and code.
  // Past time_limit seconds the tool is killed and the code is ERR_TIMEOUT;
  // a tool that a signal ended otherwise gives ERR_SIGNAL_CATCH.
  int vbm_popen(const VBOX_COMMAND& command, std::string& output, const STOP_TOKEN& stop,
                double time_limit = COMMAND_TIME_LIMIT);
  void append_replay_line(const std::string& command);
  void append_trace_record(const std::string& command, const std::string& output, int code);
  // The slot directory without a trailing slash; false when it is unknown.
  bool current_directory(std::string& path);

  // ---- host and hypervisor detection ----
  // aid: the driver's copy of the init data.
  int prepare_environment(const APP_INIT_DATA& aid, const STOP_TOKEN& stop);
  int detect_version(const STOP_TOKEN& stop);
  int find_guest_additions_iso(const STOP_TOKEN& stop);
  bool version_newer_than(int major, int minor, int release) const;
  bool check_host_ready(std::string& reason, const STOP_TOKEN& stop);
  bool vrde_extension_pack_installed(const STOP_TOKEN& stop);

  // ---- creation and registration ----
  // A VM counts as created only once creation went to its end, which the
  // slot's record holds (and vbox_created.txt, for older versions); a VM
  // without it (or one VirtualBox cannot read) is powered off if it runs,
  // removed, never with the slot's disk image, and created afresh
  // (created_afresh: no snapshot is restored). aid: the driver's copy of the
  // init data.
  int run_vm(bool restore_snapshot, const APP_INIT_DATA& aid, const STOP_TOKEN& stop) override;
  // Judged from the VM log that the failed start wrote (read again) and the
  // start command's own output (vm/start_diagnosis.h).
  START_FAILURE_VERDICT start_failure_verdict(int code) override;
  // The slot's record says the VM of vm_base_name was completely created.
  bool creation_mark_present();
  // mode: how the query runs (the clean-up's must get an answer).
  VM_REGISTRATION check_registration(const STOP_TOKEN& stop, RUN_MODE mode = QUIET_ONCE);
  bool vm_settings_file_exists();
  int register_existing_vm(const APP_INIT_DATA& aid, const STOP_TOKEN& stop);
  // VirtualBox knows a VM of vm_base_name whose settings it can read.
  bool vm_known(const STOP_TOKEN& stop);
  bool disk_image_registered(const STOP_TOKEN& stop);
  int create_vm(const APP_INIT_DATA& aid, const STOP_TOKEN& stop);
  // Clears a stale registration of the slot's disk image, then creates the
  // VM; once more, after removing the half-made VM, when a failed creation
  // had a call that gave no answer.
  int create_afresh(const APP_INIT_DATA& aid, const STOP_TOKEN& stop);

  // ---- teardown ----
  // How long one step of the clean-up may take (tests shorten it).
  double clean_up_step_time_limit = COMMAND_TIME_LIMIT;
  // The VM's snapshots, bandwidth group, controllers and registration, then
  // its media; with keep_disk_image the job's disk, ISO and cache images are
  // closed and kept. 0, or the code of the removal from VirtualBox.
  int deregister_vm(bool delete_media, const STOP_TOKEN& stop);
  int remove_stale_registration(const STOP_TOKEN& stop);
  // 0 once VirtualBox knows the VM no more (only then does the creation
  // record go), else the code of the first step that failed.
  int clean_up_vm(const STOP_TOKEN& stop) override;

  // ---- run control ----
  int start_vm(const STOP_TOKEN& stop);
  int find_vm_pid();
  // With watch_vm, VirtualBox is asked for the VM's state only when the VM
  // may have changed (vm/vm_watch.h): its process ended, its log shows a
  // change of state, a command of ours ran, or SAFETY_QUERY_SECONDS passed;
  // the log is read only when it changed. Without it, or where the watch
  // cannot be had (said once in the log), at every call.
  void poll_state(bool log_changes, const STOP_TOKEN& stop) override;
  // The VM process's descriptor until its end is seen.
  int wake_fd() const override;
  int power_off_vm(const STOP_TOKEN& stop) override;
  int pause_vm(const STOP_TOKEN& stop) override;
  int resume_vm(const STOP_TOKEN& stop) override;
  // The session-lock code 0x80BB0007.
  bool lost_control(int code) const override;
  void lower_priority() override;
  void restore_priority() override;
  double vm_process_cpu_time() override;

  // ---- snapshots (as hypervisor_control.h says; a failure leaves the VM paused) ----
  int take_snapshot(double elapsed_seconds, const STOP_TOKEN& stop) override;
  int delete_stale_snapshots(bool delete_all, const STOP_TOKEN& stop) override;
  // Deletes the current snapshot (its parent becomes current).
  int delete_current_snapshot(const STOP_TOKEN& stop) override;
  int restore_current_snapshot(const STOP_TOKEN& stop);

  // ---- throttles and network statistics ----
  int set_network_enabled(bool enabled, const STOP_TOKEN& stop) override;
  int set_network_throttle(int kilobytes_per_second, const STOP_TOKEN& stop) override;
  int set_cpu_throttle(int percent, const STOP_TOKEN& stop) override;
  int network_bytes_received(double& total, const STOP_TOKEN& stop) override;
  int network_bytes_sent(double& total, const STOP_TOKEN& stop) override;

  // ---- logs ----
  int read_vm_log(std::string& text, bool tail = true);
  int read_service_log(std::string& text, bool tail = true);
  int read_trace_log(std::string& text, bool tail = true);
  // Echoes the new "Guest Log:" lines of vm_log, once this run's VM process is
  // known and within a share of lines and bytes a minute; a line at the end of
  // each minute says how many were left out.
  void scan_guest_log();
  void report_hypervisor_logs(bool include_logs) override;

  // Paths of the live logs and their slot copies.
  std::string live_vm_log_path();
  std::string live_service_log_path();

 private:
  // Sleeps before the next attempt; false (at once) when a stop is requested.
  bool wait_before_retry(double seconds, const STOP_TOKEN& stop);
  int run_creation_step(const VBOX_COMMAND& command, const char* item, bool stop_on_failure,
                        const STOP_TOKEN& stop, const EFFECT_LOOKUP& effect_done = nullptr);
  std::string creation_mark_path();
  // In the slot's record, then in vbox_created.txt. 0 when the next run
  // reads that the VM was created, else the error of writing the mark.
  int write_creation_mark();
  // The VM is gone (or being created afresh) in the slot's record; the mark
  // is removed, or whatever else stands in its place. 0 when the next run
  // reads that the VM is not created, else ERR_UNLINK.
  int clear_creation_mark();
  std::string settings_file_path();  // <slot>/<vm_base_name>/<vm_base_name>.vbox
  void remove_settings_files();
  // Powers the VM (id: name or UUID) off when it runs, unregisters it
  // without deleting any file it uses, then deletes its settings file. 0, or
  // the code of what failed while the VM is still registered.
  int remove_incomplete_vm(const std::string& id, const STOP_TOKEN& stop);
  int set_up_port_forwarding(const STOP_TOKEN& stop);
  int enable_remote_desktop(const STOP_TOKEN& stop);
  VBOX_COMMAND disk_controller_command();
  // max_len 0 reads the whole copy; otherwise at most that many bytes, the
  // last ones when tail is set (then cut to begin with a whole line).
  // from_live (may be null) tells whether the live file was there.
  // slot: the slot directory, looked up once by the caller.
  int read_log(const std::string& slot, const std::string& live, const char* copy_name,
               LOG_COPY& log_copy, const char* stale_warning, const char* missing_warning,
               std::string& text, size_t max_len, bool tail, bool* from_live);
  std::string vm_log_path_in(const std::string& slot) const;
  // The first MiB of the VM log, where its process id stands.
  int read_vm_log_head(std::string& text, bool& from_live);
  int network_statistics(const char* pattern, const char* item, double& total,
                         const STOP_TOKEN& stop);

  // True when vm_pid is the VM's process: its command line names the VM
  // (logs a note when not).
  bool vm_process_confirmed();
  // SIGKILL to the VM's process once confirmed; 0 or ERR_KILL.
  int kill_vm_process();

  // Holds the VM's process once vm_pid is confirmed as the VM's; with
  // watch_vm, watches its log folder too. Says once why it cannot.
  void watch_vm_process();
  // Whether this poll asks VirtualBox (see poll_state); log_touched tells
  // whether the VM log may have changed since the last poll.
  bool state_query_due(bool process_gone, bool& log_touched);
  // The VM's process, held, has ended.
  bool held_process_ended() const { return watch_.process_ended(); }

  // The VM's end, from the state VirtualBox shows once it is not online, the
  // VM log's markers and the exit status of a VM process that is our child.
  VM_END end_from_state(const std::string& state, bool crashed_state);

  GUEST_LOG_ECHO guest_echo_;
  // A call of the creation under way gave no answer (its tool was ended by
  // a signal that vmtender did not send) and was made again.
  bool creation_call_unanswered_ = false;
  // What the last startvm printed: a failed start's own words.
  std::string start_output_;

  // The VMState value of the last poll that read one ("" before).
  std::string vm_state_;
  // The VM's UUID from the last poll that showed one ("" before).
  std::string vm_uuid_;
  VM_WATCH watch_;
  bool query_due_ = true;   // a command of ours ran since the last state query
  double last_query_ = 0;   // monotonic clock of the last state query
  pid_t unconfirmed_pid_ = 0;  // a process id that did not prove to be the VM's
  bool watch_refused_ = false;  // the watch cannot be had here (said in the log)
  bool process_end_seen_ = false;
  LOG_COPY vm_log_copy_;
  LOG_COPY service_log_copy_;
};

// ---- pure parsers of VBoxManage output and VirtualBox logs ----

// The five state flags of a VMState value.
struct VM_STATE_FLAGS {
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
};
// Flags of a VMState value; known is false for a value outside the table.
VM_STATE_FLAGS vm_state_flags(const std::string& state, bool& known);
// The value of VMState="..." in machine-readable VM information; false when absent.
bool parse_vm_state(const std::string& output, std::string& state);
// The value of the line key="value" of machine-readable VM information (a
// whole line; a carriage return before its line feed is allowed); false when
// there is no such line.
bool machine_readable_value(const std::string& output, const std::string& key, std::string& value);
// The registration check's reading of showvminfo output for vm_name; uuid is
// set from the UUID line when there is one.
REGISTRATION_STATE registration_state(const std::string& output, const std::string& vm_name,
                                      std::string& uuid);
// Sum of the numbers after every c=" in debugvm statistics output.
double sum_statistics_counters(const std::string& output);
// The snapshots of a "snapshot list" output, last line first; stops at a
// "does not have any snapshots" line. The current one is marked "*".
struct LISTED_SNAPSHOT {
  std::string id;
  bool current = false;
};
std::vector<LISTED_SNAPSHOT> listed_snapshots(const std::string& list_output);
// The ids of snapshots to delete, in the order they are deleted (last line
// first): all of them, or all but the current one.
std::vector<std::string> stale_snapshot_ids(const std::string& list_output, bool delete_all);
// The version as three numbers; false unless three dot-separated numbers lead.
bool parse_version(const std::string& version, int& major, int& minor, int& release);
// The version in --version output: its last line that begins with a version
// (a missing kernel driver puts a warning before it); without one, the whole
// output with its line breaks removed.
std::string version_from_output(const std::string& output);
// The headline of the missing kernel driver warning in any wording
// ("The vboxdrv kernel module is not loaded."), or "".
std::string vboxdrv_warning_in(const std::string& output);
// list extpacks output names the remote desktop pack (under its name before
// or since 7.1) with its VBoxVRDP module.
bool extension_pack_listed(const std::string& output);
// Reads the leading "h:m:s.f" of a log line; false when it is not one.
bool parse_log_time(const char* line, LOG_TIME& time);
// The text cut to a tail that begins with a whole line (the 8000/7999 rule).
void trim_log_tail(std::string& text);

// The VM state last reported by poll_state ("poweroff" at start), process-wide.
const std::string& last_reported_vm_state();
void reset_last_reported_vm_state();
