// The job driver's working state and its small derivations. The program's
// entry (main.cc) owns one DRIVER_STATE for the whole run; the control loop,
// the checkpoint file, the shared-directory files and the failure policy all
// work on it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct VM_JOB;
struct APP_INIT_DATA;

struct DRIVER_STATE {
  double elapsed_time = 0;       // job run time, counted only while nobody suspends it
  double current_cpu_time = 0;   // starting_cpu_time + CPU time of the VM processes
  double starting_cpu_time = 0;  // carried over from earlier runs
  double last_checkpoint_time = 0;
  double fraction_done = 0;
  double checkpoint_offset = 0;  // extra delay of the first checkpoint only, 0 to 599 s
  double trickle_period = 0;     // --trickle; 0: no periodic trickle-up
  double last_trickle_time = 0;
  bool trickle_trigger_waiting = false;  // a trigger file waits for the client: it goes first
  double nthreads = 0;     // --nthreads
  int vm_image_index = 0;  // --vmimage
  bool poll_every_second = false;  // --poll-every-second: ask for the VM's state at every pass
  double bytes_sent = 0;
  double bytes_received = 0;
  bool report_net_usage = false;
  double net_poll_countdown = 600;
  int loop_count = 0;
  double last_status_report_time = 0;
  double completion_seen_time = 0;  // wall clock when the completion trigger was first seen
  double completion_grace_end = 0;  // monotonic clock when the grace after it ends
  bool client_suspension_seen = false;  // the loop acts on the client's suspension
  double next_checkpoint_try = 0;       // after a checkpoint that could not be saved
  int network_cap_kbps = -1;            // cap last set; -1: unknown (a cap outlives the run)
  double run_started = 0;               // wall clock at the start of this run; 0: not known
};

// The VirtualBox release a version text contains (a substring search, in
// this order: "4.2.6", "4.2.18", "4.3.0"), or null: these releases break VM
// jobs, and start-up postpones the task on them.
const char* refused_virtualbox_version(const std::string& version);
// All of them, for --version and --doctor: "4.2.6, 4.2.18 and 4.3.0".
std::string refused_virtualbox_versions();

// Reads --trickle, --nthreads, --vmimage, --register_only and
// --poll-every-second; unknown
// arguments are ignored and numbers convert as atof/atoi do. After a value
// option the value itself is still compared with the options later in the
// same pass, so "--trickle --vmimage 3" reads 0 for --trickle (from the text
// "--vmimage") and then 3 for --vmimage. With notes, it also says what a
// person should hear about the arguments, in their order, one log line each:
// a value that is not a number (and what it was read as), a value option
// without its value, an unknown argument. They never change what is read:
// the client may pass options of its own.
void scan_command_line(int argc, const char* const* argv, DRIVER_STATE& state, bool& register_only,
                       std::vector<std::string>* notes = nullptr);

// The checkpoint offset drawn from a random fraction in [0, 1].
double checkpoint_offset_from(double random_fraction);

// "zorva_" and the first 16 hexadecimal digits of the result name's MD5 digest.
std::string vm_base_name_for(const char* result_name);

// The VM's CPU count as decimal text, from the CPUs the client grants and
// --nthreads: "1" unless either exceeds 1, then --nthreads when given (at
// least 1, at most the largest int; a value that is not a number counts as 0).
std::string vm_cpu_count_for(double ncpus, double nthreads);

// A number from the init data or the command line as an int: truncated,
// then held within [low, high]; not a number reads as 0 (held within too).
// Converting a double out of int's range would be undefined.
int clamp_to_int(double value, int low, int high);

// The VM's names and files, as start-up derives them once the job is read:
// standalone, "zorva_standalone", vm_floppy.img and the disk image kept at
// the end (it is the administrator's own); under a client, the name
// from the result name, vm_image_<N>.vdi for --vmimage N and
// vm_floppy_<slot>.img; the cache disk and ISO image when the job uses them.
void derive_vm_names(VM_JOB& vm, const DRIVER_STATE& state, const APP_INIT_DATA& aid,
                     bool standalone);

// The log's time stamps are local time without a zone (their format is
// fixed), so the log says once which zone that is: "Time stamps are local
// time, UTC+05:45 (XST)." for the zone in force at the time given.
std::string time_zone_line(time_t now);
// An offset east of UTC in seconds as "UTC+01:00", "UTC-03:30", "UTC+00:00".
std::string utc_offset_text(long seconds_east);
