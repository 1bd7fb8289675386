// VM_CONTROL: the one controller object of the wrapper. It holds the job's VM
// configuration (filled by the job-file parser and by start-up), the facts
// found about VirtualBox, the VM's names, files and observed state, and runs
// every VirtualBox operation as VBoxManage commands. The driver builds one
// and keeps it for the life of the process; only its main thread uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "vm/command_runner.h"

struct APP_INIT_DATA;

// One host-to-guest TCP forwarding rule.
struct PORT_FORWARD {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;  // listen on every host address, not only the loopback one
};

// Time stamp of a VM log line: hours, minutes, seconds and fraction.
struct LOG_TIME {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
};
bool operator<(const LOG_TIME& a, const LOG_TIME& b);

// What the slot copy of a live log already holds, so that a poll appends only
// the new bytes instead of copying the whole file again.
struct LOG_COPY_STATE {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t copied = 0;  // bytes of the live file present in the copy
};

class VM_CONTROL {
 public:
  VM_CONTROL();
  ~VM_CONTROL();
  VM_CONTROL(const VM_CONTROL&) = delete;
  VM_CONTROL& operator=(const VM_CONTROL&) = delete;

  // ---- job description (vbox_job.xml) ----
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
  std::unique_ptr<FloppyIO> floppy;

  // ---- VirtualBox found by detection ----
  std::string vbox_user_home;
  std::string vbox_version;
  std::string guest_additions_iso;

  // ---- observed state of the VM ----
  int vm_pid = 0;
  bool headless = true;
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  double vm_cpu_time = 0;
  bool network_suspended = false;

  // ---- VM log ----
  std::string vm_log;  // tail read by the last poll (at most 8192 bytes, from a line start)
  LOG_TIME last_guest_log_time;

  // ---- command runner ----
  // Asked a few times a second while a VBoxManage call runs (the first time
  // a quarter of a second in, so a short call never asks) and while it waits
  // for its next attempt; true kills the call's tool and fails the call at
  // once with ERR_ABORTED_ON_EXIT, so that a quit, an abort or a lost client
  // is carried out however long VirtualBox takes. Calls made while it says
  // true are cut short too: the driver lets it say false again before its own
  // exit runs its calls. Unset: calls run to their time limit.
  std::function<bool()> stop_requested;
  // Runs VBoxManage -q with the command's arguments, with retries and the
  // time limit the mode gives. Returns the last attempt's code; item names
  // the call in the report.
  int run_vboxmanage(const VBOX_COMMAND& command, std::string& output, const char* item,
                     RUN_MODE mode);
  // One attempt of the full command (program name included): output and code.
  // Past time_limit seconds the tool is killed and the code is ERR_TIMEOUT.
  int vbm_popen(const VBOX_COMMAND& command, std::string& output,
                double time_limit = COMMAND_TIME_LIMIT);
  void append_replay_line(const std::string& command);
  void append_trace_record(const std::string& command, const std::string& output, int code);
  // The slot directory without a trailing slash; false when it is unknown.
  bool current_directory(std::string& path);

  // ---- host and hypervisor detection ----
  int prepare_environment();
  int prepare_environment(const APP_INIT_DATA& aid);
  int detect_version();
  int find_guest_additions_iso();
  bool version_newer_than(int major, int minor, int release) const;
  bool check_host_ready(std::string& reason);
  bool vrde_extension_pack_installed();

  // ---- creation and registration ----
  int run_vm(bool restore_snapshot);
  int check_registration();
  bool vm_settings_file_exists();
  int register_existing_vm();
  int register_existing_vm(const APP_INIT_DATA& aid);
  bool disk_image_registered();
  int create_vm();
  int create_vm(const APP_INIT_DATA& aid);

  // ---- teardown ----
  int deregister_vm(bool delete_media);
  int remove_stale_registration();
  void clean_up_vm();

  // ---- run control ----
  int start_vm();
  int find_vm_pid();
  void poll_state(bool log_changes);
  int power_off_vm();
  int pause_vm();
  int resume_vm();
  void lower_priority();
  void restore_priority();
  double vm_process_cpu_time();
  int vm_exit_status(int& status);

  // ---- snapshots ----
  int take_snapshot(double elapsed_seconds);
  int delete_stale_snapshots(bool delete_all);
  int restore_current_snapshot();

  // ---- throttles and network statistics ----
  int set_network_enabled(bool enabled);
  int set_network_throttle(int kilobytes_per_second);
  int set_cpu_throttle(int percent);
  int network_bytes_received(double& total);
  int network_bytes_sent(double& total);

  // ---- logs ----
  int read_vm_log(std::string& text, bool tail = true);
  int read_service_log(std::string& text, bool tail = true);
  int read_trace_log(std::string& text, bool tail = true);
  void scan_guest_log();
  void report_hypervisor_logs(bool include_logs);

  // Paths of the live logs and their slot copies.
  std::string live_vm_log_path();
  std::string live_service_log_path();

 private:
  // Sleeps before the next attempt; false (at once) when a stop is requested.
  bool wait_before_retry(double seconds);
  int run_creation_step(const VBOX_COMMAND& command, const char* item, bool stop_on_failure);
  int set_up_port_forwarding();
  int enable_remote_desktop();
  VBOX_COMMAND disk_controller_command();
  // max_len 0 reads the whole copy; otherwise at most that many bytes, the
  // last ones when tail is set (then cut to begin with a whole line).
  int read_log(const std::string& live, const char* copy_name, LOG_COPY_STATE& state,
               const char* stale_warning, const char* missing_warning, std::string& text,
               size_t max_len, bool tail);
  // The first MiB of the VM log, where its process id stands.
  int read_vm_log_head(std::string& text);
  int network_statistics(const char* pattern, const char* item, double& total);

  // The VMState value of the last poll that read one ("" before).
  std::string vm_state_;
  LOG_COPY_STATE vm_log_copy_;
  LOG_COPY_STATE service_log_copy_;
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
// Sum of the numbers after every c=" in debugvm statistics output.
double sum_statistics_counters(const std::string& output);
// The ids of snapshots to delete, in the order they are deleted (last line
// first); stops at a "does not have any snapshots" line.
std::vector<std::string> stale_snapshot_ids(const std::string& list_output, bool delete_all);
// The version as three numbers; false unless three dot-separated numbers lead.
bool parse_version(const std::string& version, int& major, int& minor, int& release);
// Reads the leading "h:m:s.f" of a log line; false when it is not one.
bool parse_log_time(const char* line, LOG_TIME& time);
// The text cut to a tail that begins with a whole line (the 8000/7999 rule).
void trim_log_tail(std::string& text);

// The VM state last reported by poll_state ("poweroff" at start), process-wide.
const std::string& last_reported_vm_state();
void reset_last_reported_vm_state();
