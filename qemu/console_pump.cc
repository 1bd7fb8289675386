#include "qemu/console_pump.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "lib/driver_log.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"

const char CONSOLE_PUMP::kConsoleFile[] = "console.raw";
const char CONSOLE_PUMP::kOffsetFile[] = "console.offset";

namespace {

// Saves the offset over the last in place, at a width every offset fits, in
// one write. Not a new file renamed over the old: the file system flushes a
// file renamed over another (or truncated), and the wait woke vmtender once
// more each second the guest printed. No sync: the file only saves a repetition.
void save_offset(const std::string& path, uint64_t offset) {
  char text[32];
  const int length = snprintf(text, sizeof text, "%020" PRIu64 "\n", offset);
  UNIQUE_FD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // A write cut short (a full disk) would leave digits of two offsets: none
  // is better, the next controller reads the console again from its start.
  if (fd.get() >= 0 && pwrite(fd.get(), text, length, 0) != length) unlink(path.c_str());
}

}  // namespace

void CONSOLE_PUMP::follow(const std::string& vm_folder, const std::string& console_log,
                          uint64_t offset, double vm_started_at) {
  console_log_ = console_log;
  offset_file_ = vm_folder + "/" + kOffsetFile;
  vm_started_at_ = vm_started_at;
  file_.follow(vm_folder + "/" + kConsoleFile, offset);
  lines_ = CONSOLE_LINES();
}

void CONSOLE_PUMP::start(const std::string& vm_folder, const std::string& console_log,
                         double vm_started_at) {
  unlink((vm_folder + "/" + kOffsetFile).c_str());
  follow(vm_folder, console_log, 0, vm_started_at);
}

void CONSOLE_PUMP::resume(const std::string& vm_folder, const std::string& console_log,
                          double vm_started_at) {
  std::string offset;
  read_file_string((vm_folder + "/" + kOffsetFile).c_str(), offset, 64);
  follow(vm_folder, console_log, strtoull(offset.c_str(), nullptr, 10), vm_started_at);
}

void CONSOLE_PUMP::pump(bool to_the_end) {
  if (offset_file_.empty()) return;  // no VM followed yet
  const double now = wall_time();
  const std::string stamp = console_time_stamp(now - vm_started_at_);
  const uint64_t before = file_.offset();
  // A backlog larger than the console log holds (the guest printed while no
  // controller read) is read from its last part only: the rest could not be
  // kept, and reading it would hold it all in memory at once.
  if (uint64_t passed = file_.pass_over_all_but(log_limit_)) {
    driver_log("NOTE: %" PRIu64
               " bytes of the VM's console output were never read and are left out of "
               "vm_console.log.\n",
               passed);
    lines_.finish();  // the line they cut is not joined to a later one
  }
  // Each read's lines go into the log at once, so that no more than a read
  // is held.
  auto take = [&](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
      text += stamp + line + "\n";
      size_t guest = line.find("Guest Log:");
      if (guest != std::string::npos) echo_.echo(line.substr(guest), monotonic_time());
    }
    if (!text.empty()) append_console_log(console_log_, text, log_limit_);
  };
  for (int i = 0; to_the_end || i < kReadsPerPump; ++i) {
    std::string bytes = file_.read_new(kReadSize);
    take(lines_.add(bytes));
    if (bytes.size() < kReadSize) break;
  }
  // Nothing more comes after the end: the last line counts even without its line feed.
  if (to_the_end) take(lines_.finish());
  // Where a controller that finds the VM after a crash of this one reads on.
  if (file_.offset() != before) save_offset(offset_file_, file_.offset());
}
