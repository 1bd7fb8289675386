/*
 * Asks the kernel about KVM and about processes, mostly through /proc, and runs outside tools
 * under a time limit and a stop. The process checks build on one another: a pid read from a file
 * is only a number until process_running and process_command_line_contains confirm it, since the
 * system may have given it to another process. Nothing is kept between calls.
 */
#include "qemu/qemu_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/child_process.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"

// Reads until read returns 0, as the size cannot be known beforehand. After a read error, text may
// still hold the part that came before it.
bool read_proc_file(const std::string& path, std::string& text, size_t max) {
  text.clear();
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buffer[4096];
  while (text.size() < max) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool kvm_usable(std::string& reason) {
  // Some hosts offer a /dev/kvm that runs no full guest (a paravirtual
  // hypervisor without the processor's virtualisation); without vmx or svm
  // the guest's firmware fails under it.
  std::string cpuinfo;
  // The result is not needed: a file that cannot be opened leaves cpuinfo empty, and the test
  // below then reports no virtualisation.
  read_proc_file("/proc/cpuinfo", cpuinfo, 1 << 20);
  if (cpuinfo.find(" vmx") == std::string::npos && cpuinfo.find(" svm") == std::string::npos) {
    reason = "the processor offers no hardware virtualisation (vmx, svm)";
    return false;
  }
  UNIQUE_FD kvm(open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (kvm.get() < 0) {
    reason = std::string("/dev/kvm cannot be opened: ") + strerror(errno);
    return false;
  }
  // A failing ioctl returns -1, which differs from the version too and gets the same reason.
  if (ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
    reason = "/dev/kvm speaks another API version";
    return false;
  }
  int vm;
  do {
    vm = ioctl(kvm.get(), KVM_CREATE_VM, 0);
  } while (vm < 0 && errno == EINTR);
  if (vm < 0) {
    reason = std::string("/dev/kvm cannot create a VM: ") + strerror(errno);
    return false;
  }
  // The VM was made only to prove that it can be; closing its descriptor, the sole one, lets the
  // kernel free it.
  close(vm);
  return true;
}

int run_tool(const std::vector<std::string>& argv, double timeout, std::string& output,
             const STOP_TOKEN& stop, size_t max_output) {
  CHILD_LIMITS limits;
  limits.time_limit = timeout;
  limits.stop = stop;
  // A signal to the task's process group reaches the tool too: one that a
  // signal we did not send ended gave no answer, and is run again (each of
  // its calls can be repeated).
  constexpr int kRuns = 3;
  CHILD_RESULT child;
  for (int run = 1;; ++run) {
    // A new capture for each run keeps the text of a run cut short out of the next one's.
    CHILD_OUTPUT capture(max_output);
    child = run_child_capture(argv, capture, limits);
    // Done before the outcome is judged, so the caller gets the last run's text even when an error
    // is returned.
    output.swap(capture.text());
    if (child.ending_signal() == 0 || run == kRuns) break;
    driver_log("%s was ended by %s, which vmtender did not send: it is run again.\n",
               argv[0].c_str(), signal_name(child.ending_signal()).c_str());
  }
  // A tool that never started has no wait status to read, so this is asked first.
  if (child.spawn_errno != 0) return ERR_EXEC;
  if (child.end == CHILD_RESULT::TIMED_OUT) return ERR_TIMEOUT;
  if (child.end == CHILD_RESULT::STOPPED) return ERR_ABORTED_ON_EXIT;
  return wait_status_code(child.wait_status);
}

char process_state(pid_t pid) {
  std::string stat;
  if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return 0;
  // The program's name stands in parentheses and may itself hold spaces and parentheses, so the
  // last ")" is the one that ends it: in "42 (a) b) S 1" the state is the S, two characters on.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

bool process_running(pid_t pid) {
  // Refuses the 0 that read_pid_file gives for no pid.
  if (pid <= 0 || !process_exists(pid)) return false;
  char state = process_state(pid);
  // A state of 0, when stat could not be read, counts as running.
  return state != 'Z' && state != 'X';
}

pid_t read_pid_file(const std::string& path) {
  std::string text;
  if (read_file_string(path.c_str(), text, 64) != 0) return 0;
  char* end = nullptr;
  long pid = strtol(text.c_str(), &end, 10);
  // The bound, 4194304, is the most Linux allows for a pid; it also turns away the LONG_MAX that
  // strtol gives on overflow. Text after the number is ignored, so "1234" with a line break gives
  // 1234.
  return pid > 0 && pid < (1L << 22) && end != text.c_str() ? static_cast<pid_t>(pid) : 0;
}

bool process_command_line_contains(pid_t pid, const std::string& text) {
  std::string line;
  if (!read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", line, 1 << 20)) return false;
  // The kernel ends each argument with a zero byte; with spaces instead, text can span an option
  // and its value.
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line.find(text) != std::string::npos;
}
