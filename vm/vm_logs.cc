// The VM log and the VirtualBox service log: slot copies kept up to date
// (vm/log_copy.h), their tails read, the guest's own log lines echoed, and the
// dump printed when a job fails.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "vm/vm_control.h"

namespace {

const size_t kTailBytes = 8192;
// VirtualBox writes the process id in the log's header, within its first
// lines; reading more of a log that may reach hundreds of megabytes is waste.
const size_t kHeadBytes = 1 << 20;

}  // namespace

void trim_log_tail(std::string& text) {
  if (text.size() <= 7999) return;
  size_t line_feed = text.find('\n');
  if (line_feed != std::string::npos) text.erase(0, line_feed + 1);
}

bool parse_log_time(const char* line, LOG_TIME& time) {
  int values[4] = {0, 0, 0, 0};
  const char separators[3] = {':', ':', '.'};
  const char* p = line;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (*p != separators[k - 1]) return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
      if (value < 100000000) value = value * 10 + (*p - '0');
      ++p;
    }
    values[k] = static_cast<int>(value);
  }
  time.hours = values[0];
  time.minutes = values[1];
  time.seconds = values[2];
  time.fraction = values[3];
  return true;
}

std::string VM_CONTROL::live_vm_log_path() {
  std::string slot;
  current_directory(slot);
  return vm_log_path_in(slot);
}

std::string VM_CONTROL::vm_log_path_in(const std::string& slot) const {
  return slot + "/" + vm_base_name + "/Logs/VBox.log";
}

std::string VM_CONTROL::live_service_log_path() {
  if (vbox_user_home.empty()) return std::string();
  return vbox_user_home + "/VBoxSVC.log";
}

int VM_CONTROL::read_log(const std::string& slot, const std::string& live, const char* copy_name,
                         LOG_COPY& log_copy, const char* stale_warning,
                         const char* missing_warning, std::string& text, size_t max_len, bool tail,
                         bool* from_live) {
  // Each file is looked at once: the live log by its copy's update, the
  // copy by its read.
  const std::string copy = slot + "/" + copy_name;
  const bool live_present = !live.empty() && log_copy.sync(live, copy);
  if (from_live) *from_live = live_present;
  if (!live_present) driver_log("%s", stale_warning);
  std::string content;
  if (read_file_string(copy.c_str(), content, max_len, tail) == ERR_NOT_FOUND) {
    driver_log("%s", missing_warning);
    return ERR_NOT_FOUND;
  }
  if (tail) trim_log_tail(content);
  text.swap(content);
  return 0;
}

int VM_CONTROL::read_vm_log(std::string& text, bool tail) {
  std::string slot;
  current_directory(slot);
  return read_log(slot, vm_log_path_in(slot), "VBox.log", vm_log_copy_,
                  "WARNING: Stale VirtualBox VM Log used.\n",
                  "WARNING: Stale VirtualBox VM Log Not Found.\n", text, tail ? kTailBytes : 0,
                  tail, nullptr);
}

int VM_CONTROL::read_vm_log_head(std::string& text, bool& from_live) {
  std::string slot;
  current_directory(slot);
  return read_log(slot, vm_log_path_in(slot), "VBox.log", vm_log_copy_,
                  "WARNING: Stale VirtualBox VM Log used.\n",
                  "WARNING: Stale VirtualBox VM Log Not Found.\n", text, kHeadBytes, false,
                  &from_live);
}

int VM_CONTROL::read_service_log(std::string& text, bool tail) {
  std::string slot;
  current_directory(slot);
  return read_log(slot, live_service_log_path(), "VBoxSVC.log", service_log_copy_,
                  "WARNING: Stale VirtualBox System Log used.\n",
                  "WARNING: Stale VirtualBox System Log Not Found.\n", text, tail ? kTailBytes : 0,
                  tail, nullptr);
}

int VM_CONTROL::read_trace_log(std::string& text, bool tail) {
  std::string slot;
  current_directory(slot);
  const std::string path = slot + "/vbox_trace.txt";
  if (!file_exists(path.c_str())) return ERR_NOT_FOUND;
  std::string content;
  read_file_string(path.c_str(), content, tail ? kTailBytes : 0, tail);
  if (tail) trim_log_tail(content);
  text.swap(content);
  return 0;
}

void VM_CONTROL::scan_guest_log() {
  // Before this run's VM process is known the log is an earlier run's, whose
  // lines were echoed by that run.
  if (vm_pid == 0) return;
  const double now = monotonic_time();
  guest_echo_.close_window(now);
  const std::string label = "Guest Log:";
  size_t start = 0;
  for (;;) {
    size_t end = vm_log.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line waits for its line feed
    size_t at = vm_log.find(label, start);
    if (at != std::string::npos && at < end) {
      const std::string line = vm_log.substr(start, end - start);
      LOG_TIME time;
      // A line that does not begin with a time stamp cannot be ordered
      // against the lines already echoed, so it is not echoed.
      if (parse_log_time(line.c_str(), time) && last_guest_log_time < time) {
        last_guest_log_time = time;
        guest_echo_.echo(vm_log.substr(at, end - at), now);
      }
    }
    start = end + 1;
  }
}

void VM_CONTROL::report_hypervisor_logs(bool include_logs) {
  std::string service_log;
  std::string machine_log;
  std::string trace_log;
  read_service_log(service_log, true);
  read_vm_log(machine_log, true);
  read_trace_log(trace_log, true);
  if (include_logs) {
    std::string dump = "\n    Hypervisor System Log:\n\n" + service_log +
                       "\n    VM Execution Log:\n\n" + machine_log + "\n    VM Trace Log:\n\n" +
                       trace_log;
    log_text(dump);
  }
  log_vm_end(vm_end);
}
