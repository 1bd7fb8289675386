#include "vm/vm_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "lib/child_process.h"

namespace {

// The most of a log's new bytes read at one look. A guest that floods its
// log writes more than this between two passes; the lines skipped may have
// held a state change, so the look then counts as one.
constexpr off_t kMaxNewBytes = 1 << 20;
// An unfinished line longer than this is no line VirtualBox writes.
constexpr size_t kMaxPartialLine = 1 << 16;

const char* const kChangeMarkers[] = {
    "Changing the VM state from '",   // every state change, in every version
    "Console: Machine state changed to '",
    "Guru Meditation",
};

bool wait_readable(int fd, int timeout_ms) {
  pollfd entry = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

bool log_lines_show_state_change(const std::string& lines) {
  for (const char* marker : kChangeMarkers) {
    if (lines.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool VM_WATCH::watch_log(const std::string& folder, const std::string& log_name) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.get() < 0) return false;
  // The folder, not the file: VirtualBox renames the log away and writes a
  // new one at each start of the VM.
  const uint32_t events =
      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
  if (inotify_add_watch(inotify_.get(), folder.c_str(), events) < 0) {
    inotify_.reset();
    return false;
  }
  log_path_ = folder + "/" + log_name;
  log_.reset();
  offset_ = 0;
  partial_line_.clear();
  fresh_ = true;
  return true;
}

bool VM_WATCH::hold_process(pid_t pid, const std::function<bool()>& is_the_one) {
  release_process();
  if (pid <= 0) return false;
  UNIQUE_FD fd(open_process_fd(pid));
  // Confirmed after the descriptor is taken: a process that took the id
  // over later cannot be the one held.
  if (fd.get() < 0) return false;
  if (!is_the_one()) {
    errno = ESRCH;  // no process of the VM's there
    return false;
  }
  process_.reset(fd.release());
  pid_ = pid;
  return true;
}

void VM_WATCH::release_process() {
  process_.reset();
  pid_ = 0;
}

bool VM_WATCH::process_ended() const { return holding_process() && wait_readable(process_.get(), 0); }

bool VM_WATCH::wait_for_process_end(double seconds) const {
  if (!holding_process()) return false;
  const int timeout_ms = seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000)) : 0;
  return wait_readable(process_.get(), timeout_ms);
}

bool VM_WATCH::log_shows_change(bool& log_touched) {
  log_touched = true;
  if (!watching_log()) return true;
  // Which file of the folder an event names does not matter: any event
  // may be the log's replacement, and reading the log tells.
  log_touched = fresh_;
  fresh_ = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t n = read(inotify_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log_touched = true;
  }
  return log_touched && read_new_lines();
}

bool VM_WATCH::read_new_lines() {
  UNIQUE_FD fd(open(log_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (fd.get() < 0 || fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
    log_.reset();  // gone, or not a log: the state query tells what happened
    return true;
  }
  struct stat before;
  const bool same_file = log_.get() >= 0 && fstat(log_.get(), &before) == 0 &&
                         before.st_dev == now.st_dev && before.st_ino == now.st_ino;
  if (!same_file) {
    log_.reset(fd.release());
    offset_ = 0;
    partial_line_.clear();
  }
  bool missed = false;
  if (now.st_size < offset_) {  // cut: read it again from its start
    offset_ = 0;
    partial_line_.clear();
  }
  if (now.st_size - offset_ > kMaxNewBytes) {
    offset_ = now.st_size - kMaxNewBytes;
    partial_line_.clear();
    missed = true;
  }
  std::string text = partial_line_;
  const size_t kept = text.size();
  text.resize(kept + static_cast<size_t>(now.st_size - offset_));
  size_t got = kept;
  while (got < text.size()) {
    ssize_t n = pread(log_.get(), &text[got], text.size() - got, offset_ + (got - kept));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  offset_ += static_cast<off_t>(got - kept);
  const size_t last_line_end = text.rfind('\n');
  const size_t complete = last_line_end == std::string::npos ? 0 : last_line_end + 1;
  partial_line_ = text.substr(complete);
  if (partial_line_.size() > kMaxPartialLine) partial_line_.clear();
  text.resize(complete);
  return missed || log_lines_show_state_change(text);
}
