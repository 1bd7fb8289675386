// The VM log and the VirtualBox service log: slot copies kept up to date, their
// tails read, the guest's own log lines echoed, and the dump printed when a
// job fails. A VM log can grow to hundreds of megabytes, so the once-a-second
// refresh appends only what is new to the slot copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "vm/vm_control.h"

namespace {

const size_t kTailBytes = 8192;
// VirtualBox writes the process id in the log's header, within its first
// lines; reading more of a log that may reach hundreds of megabytes is waste.
const size_t kHeadBytes = 1 << 20;

// Brings the copy up to date with the live file: appends the new bytes when
// the copy holds a prefix of the same file, copies afresh when the live file
// was replaced, shrank, or the copy is not what was written last time.
void sync_log_copy(const std::string& live, const std::string& copy, LOG_COPY_STATE& state) {
  UNIQUE_FD in(open(live.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    state.valid = false;
    return;
  }
  struct stat live_stat;
  if (fstat(in.get(), &live_stat) != 0) {
    state.valid = false;
    return;
  }
  struct stat copy_stat;
  bool copy_present = stat(copy.c_str(), &copy_stat) == 0;
  bool append = state.valid && copy_present && state.device == live_stat.st_dev &&
                state.inode == live_stat.st_ino && live_stat.st_size >= state.copied &&
                copy_stat.st_size == state.copied;
  if (append) {
    if (live_stat.st_size == state.copied) return;  // nothing new
    UNIQUE_FD out(open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (out.get() >= 0 && lseek(in.get(), state.copied, SEEK_SET) == state.copied &&
        copy_rest(in.get(), out.get(), state.copied)) {
      return;
    }
    // Fall through to a fresh copy.
  }
  state.valid = false;
  if (lseek(in.get(), 0, SEEK_SET) != 0) return;
  UNIQUE_FD out(
      open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, live_stat.st_mode & 0777));
  if (out.get() < 0) return;
  off_t copied = 0;
  if (!copy_rest(in.get(), out.get(), copied)) return;
  fchmod(out.get(), live_stat.st_mode & 07777);
  state.valid = true;
  state.device = live_stat.st_dev;
  state.inode = live_stat.st_ino;
  state.copied = copied;
}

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
  return slot + "/" + vm_base_name + "/Logs/VBox.log";
}

std::string VM_CONTROL::live_service_log_path() {
  if (vbox_user_home.empty()) return std::string();
  return vbox_user_home + "/VBoxSVC.log";
}

int VM_CONTROL::read_log(const std::string& live, const char* copy_name, LOG_COPY_STATE& state,
                         const char* stale_warning, const char* missing_warning, std::string& text,
                         size_t max_len, bool tail) {
  std::string slot;
  current_directory(slot);
  const std::string copy = slot + "/" + copy_name;
  if (!live.empty() && file_exists(live.c_str())) {
    sync_log_copy(live, copy, state);
  } else {
    driver_log("%s", stale_warning);
  }
  if (!file_exists(copy.c_str())) {
    driver_log("%s", missing_warning);
    return ERR_NOT_FOUND;
  }
  std::string content;
  read_file_string(copy.c_str(), content, max_len, tail);
  if (tail) trim_log_tail(content);
  text.swap(content);
  return 0;
}

int VM_CONTROL::read_vm_log(std::string& text, bool tail) {
  return read_log(
      live_vm_log_path(), "VBox.log", vm_log_copy_, "WARNING: Stale VirtualBox VM Log used.\n",
      "WARNING: Stale VirtualBox VM Log Not Found.\n", text, tail ? kTailBytes : 0, tail);
}

int VM_CONTROL::read_vm_log_head(std::string& text) {
  return read_log(live_vm_log_path(), "VBox.log", vm_log_copy_,
                  "WARNING: Stale VirtualBox VM Log used.\n",
                  "WARNING: Stale VirtualBox VM Log Not Found.\n", text, kHeadBytes, false);
}

int VM_CONTROL::read_service_log(std::string& text, bool tail) {
  return read_log(live_service_log_path(), "VBoxSVC.log", service_log_copy_,
                  "WARNING: Stale VirtualBox System Log used.\n",
                  "WARNING: Stale VirtualBox System Log Not Found.\n", text, tail ? kTailBytes : 0,
                  tail);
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
        driver_log("%s\n", vm_log.substr(at, end - at).c_str());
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
  int status = 0;
  vm_exit_status(status);
  if (include_logs) {
    std::string dump = "\n    Hypervisor System Log:\n\n" + service_log +
                       "\n    VM Execution Log:\n\n" + machine_log + "\n    VM Trace Log:\n\n" +
                       trace_log;
    log_text(dump);
  }
  if (status != 0) {
    char line[64];
    snprintf(line, sizeof line, "\n    VM Exit Code: %d (0x%x)\n\n", status,
             static_cast<unsigned>(status));
    log_text(line);
  }
}
