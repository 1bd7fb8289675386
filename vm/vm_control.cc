// VM_CONTROL's construction and its command runner: every VBoxManage run of the
// wrapper goes through run_vboxmanage, which retries transient failures,
// writes the trace and replay files and prints the uniform error report.
#include "vm/vm_control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/child_process.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/process_utils.h"
#include "vm/vm_internal.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// Both names are relative, so the files are opened in the process's working directory, which is
// the slot.
const char kReplayFile[] = "vbox_replay.txt";
const char kTraceFile[] = "vbox_trace.txt";
// How often the stop token is asked while a retry waits.
constexpr double kStopCheckInterval = 0.25;

// A static inside a function is built on first use, so the state can be read even while other
// globals are still being initialized.
std::string& reported_state() {
  static std::string state = "poweroff";
  return state;
}

}  // namespace

const std::string& last_reported_vm_state() { return reported_state(); }
void reset_last_reported_vm_state() { reported_state() = "poweroff"; }
void set_last_reported_vm_state(const std::string& state) { reported_state() = state; }

// Compares field by field from the largest unit down, so 1:59:59 sorts before 2:00:00. The
// fraction is compared as a plain integer.
bool operator<(const LOG_TIME& a, const LOG_TIME& b) {
  if (a.hours != b.hours) return a.hours < b.hours;
  if (a.minutes != b.minutes) return a.minutes < b.minutes;
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.fraction < b.fraction;
}

VM_CONTROL::VM_CONTROL() = default;
VM_CONTROL::~VM_CONTROL() = default;

bool VM_CONTROL::current_directory(std::string& path) {
  // Any length is supported: a cut path would name another directory.
  std::vector<char> buffer(4096);
  // The buffer doubles from 4096 bytes for as long as getcwd reports ERANGE; the last size tried
  // is 2 MiB. Any other error gives up at once with an empty path.
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) break;
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      path.clear();
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
  path = buffer.data();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return !path.empty();
}

// The "e" in the mode closes the file on exec, so a VBoxManage child does not inherit it. A file
// that cannot be opened is skipped, as the log must not stop the VM's work.
void VM_CONTROL::append_replay_line(const std::string& command) {
  FILE* f = fopen(kReplayFile, "ae");
  if (!f) return;
  fwrite(command.data(), 1, command.size(), f);
  fputc('\n', f);
  fclose(f);
}

// The replay line is written first, so it is kept even when the trace file cannot be opened.
void VM_CONTROL::append_trace_record(const std::string& command, const std::string& output,
                                     int code) {
  append_replay_line(command);
  FILE* f = fopen(kTraceFile, "ae");
  if (!f) return;
  char prefix[256];
  std::string record = driver_log_prefix(prefix, sizeof prefix);
  record += "\nCommand: ";
  record += command;
  record += "\nExit Code: ";
  record += std::to_string(code);
  record += "\nOutput:\n";
  record += output;
  record += '\n';
  fwrite(record.data(), 1, record.size(), f);
  fclose(f);
}

int VM_CONTROL::vbm_popen(const VBOX_COMMAND& command, std::string& output, const STOP_TOKEN& stop,
                          double time_limit) {
  output.clear();
  OUTPUT_CAPTURE capture;
  const std::vector<const char*> environment = vboxmanage_environment(environ);
  CHILD_LIMITS limits;
  limits.time_limit = time_limit;
  limits.stop = stop;
  limits.environment = environment.data();
  CHILD_RESULT child = run_child_capture(command.args, capture, limits);
  if (child.spawn_errno != 0) {
    driver_log("vbm_popen popen failed! errno = %d\n", child.spawn_errno);
    return ERR_FOPEN;
  }
  if (capture.truncated()) {
    driver_log("NOTE: VBoxManage printed %zu bytes; only the first %zu were kept.\n",
               capture.bytes_seen(), capture.text().size());
  }
  int code = capture.result_code(child.exited_ok());
  if (child.end == CHILD_RESULT::TIMED_OUT) {
    driver_log("ERROR: VBoxManage gave no answer within %.0f seconds and was stopped: %s\n",
               time_limit, command.text.c_str());
    code = ERR_TIMEOUT;
  } else if (child.end == CHILD_RESULT::STOPPED) {
    driver_log("VBoxManage was %s, the task is ending: %s\n", child.started ? "stopped" : "not run",
               command.text.c_str());
    code = ERR_ABORTED_ON_EXIT;
  } else if (child.ending_signal() != 0) {
    // A signal to the task's process group reaches the tool too, or the tool
    // crashed: whatever it printed, it may have done its work or not.
    driver_log("VBoxManage was ended by %s, which vmtender did not send: what it did is "
               "unknown: %s\n",
               signal_name(child.ending_signal()).c_str(), command.text.c_str());
    code = ERR_SIGNAL_CATCH;
  }
  output.swap(capture.text());
  return code;
}

bool VM_CONTROL::wait_before_retry(double seconds, const STOP_TOKEN& stop) {
  if (!stop.can_stop()) {
    sleep_seconds(seconds);
    return true;
  }
  // In slices, so that a stop is seen a few times a second.
  const int slices = std::max(1, static_cast<int>(std::ceil(seconds / kStopCheckInterval)));
  for (int i = 0; i < slices; ++i) {
    if (stop.stop_requested()) return false;
    sleep_seconds(seconds / slices);
  }
  return !stop.stop_requested();
}

int VM_CONTROL::run_vboxmanage(const VBOX_COMMAND& arguments, std::string& output, const char* item,
                               RUN_MODE mode, const STOP_TOKEN& stop,
                               const EFFECT_LOOKUP& effect_done) {
  if (vboxmanage_stand_in) return vboxmanage_stand_in(arguments, output);
  const VBOX_COMMAND command = arguments.with_program_prefix();
  std::string notes;
  int retry_count = 0;
  double retry_delay = 1.0;
  bool timed_out_before = false;
  int code = 0;
  for (;;) {
    code = vbm_popen(command, output, stop, mode.time_limit);
    // Whatever it was, the VM may have changed by it: the next look, the
    // effect's look-up below among them, asks VirtualBox afresh.
    query_due_ = true;
    if (mode.log_trace) append_trace_record(command.text, output, code);
    if (code == 0) break;
    // A stopped call is to end now. A hung VirtualBox would most likely hang
    // again: only a call that must get done has one more go.
    if (code == ERR_ABORTED_ON_EXIT) break;
    // A call without an answer is made again unless it is known to have
    // taken effect: the caller looks that up where repeating it would fail
    // or do it twice.
    const bool no_answer = code == ERR_SIGNAL_CATCH;
    if (no_answer && effect_done && effect_done()) {
      driver_log("The effect of that command is there: going on.\n");
      code = 0;
      break;
    }
    const bool timed_out = code == ERR_TIMEOUT;
    if (timed_out && (!mode.retry_stalled || timed_out_before)) break;
    timed_out_before = timed_out_before || timed_out;
    const bool locked = code == VBOX_E_SESSION_LOCKED;
    const bool unreachable = is_service_unreachable(code, output);
    // vbm_popen's code for a tool that could not be started; a process
    // limit lifts as other processes end, so the pauses grow as for an
    // absent service.
    const bool not_started = code == ERR_FOPEN;
    const bool stalled = mode.retry_stalled && (timed_out || not_started);
    if (locked) {
      add_note_once(notes, SESSION_LOCK_NOTE, "Another VirtualBox management");
      if (retry_count > 0) retry_delay *= 2;
    }
    if (unreachable) {
      add_note_once(notes, COMMUNICATION_NOTE, "Unable to communicate with VirtualBox");
      if (retry_count > 0) retry_delay *= 2;
    }
    if (stalled && not_started && retry_count > 0) retry_delay *= 2;
    if (!mode.retry_failures && !locked && !unreachable && !stalled && !no_answer) break;
    if (retry_count > 4) break;
    ++retry_count;
    if (!wait_before_retry(retry_delay, stop)) {
      driver_log("VBoxManage was not run again, the task is ending: %s\n", command.text.c_str());
      code = ERR_ABORTED_ON_EXIT;
      break;
    }
  }
  if (code != 0 && mode.log_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    driver_log("Error in %s for VM: %s\nCommand:\n%s\nOutput:\n%s\n", item,
               describe_code(code).c_str(), command.text.c_str(), output.c_str());
  }
  return code;
}
