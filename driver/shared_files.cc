#include "driver/shared_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/driver_log.h"
#include "lib/error_text.h"
#include "lib/fd_io.h"
#include "lib/foreign_file.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "runtime/runtime.h"
#include "vm/vm_control.h"

namespace {

constexpr char kSharedDir[] = "shared";
constexpr double kCompletionGraceSeconds = 60;
// A copy into "shared" is written under this name until it is complete.
constexpr char kCopyTemporary[] = ".vmtender-copy";
// The guest's progress figure is read from the last bytes of its file.
constexpr off_t kFractionTailBytes = 32;

// An entry below a base directory reached without following a symbolic link
// anywhere on the way: the directory that holds it, and its last name
// component. When a directory on the way is missing or a link, dir() is -1
// and every *at() call on it fails with EBADF.
class GuestEntry {
 public:
  GuestEntry(const char* base, const std::string& path) {
    dir_.reset(open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    size_t start = 0;
    for (size_t slash; dir_.get() >= 0 && (slash = path.find('/', start)) != std::string::npos;
         start = slash + 1) {
      std::string part = path.substr(start, slash - start);
      if (part.empty()) continue;
      dir_.reset(openat(dir_.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    leaf_ = path.substr(start);
  }

  int dir() const { return dir_.get(); }
  const char* name() const { return leaf_.c_str(); }
  // lstat() of this entry, or of another name in its directory.
  bool stat(struct stat& st, const char* other = nullptr) const {
    return fstatat(dir(), other ? other : name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  UNIQUE_FD dir_;
  std::string leaf_;
};

// Copies the slot file of that name into "shared" under the destination's
// name. The copy is complete and on disk before it appears there, since a
// later start skips a name that is present; nothing already there is replaced
// or followed.
bool copy_into_shared(const std::string& name, const GuestEntry& destination) {
  UNIQUE_FD in(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int dir = destination.dir();
  unlinkat(dir, kCopyTemporary, 0);  // left by a start that ended mid-copy
  UNIQUE_FD out(openat(dir, kCopyTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       st.st_mode & 0777));
  if (out.get() < 0) return false;
  off_t copied = 0;
  bool ok = copy_rest(in.get(), out.get(), copied) && fsync(out.get()) == 0;
  ok = ok && linkat(dir, kCopyTemporary, dir, destination.name(), 0) == 0;
  unlinkat(dir, kCopyTemporary, 0);
  return ok;
}

// Reads a regular file of "shared" whole; false for a device, a pipe or a read
// error. The text ends at the first NUL byte, as a text read from a file does.
bool read_shared_file(const GuestEntry& entry, std::string& text) {
  text.clear();
  UNIQUE_FD fd(openat(entry.dir(), entry.name(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  text.resize(strlen(text.c_str()));
  return true;
}

}  // namespace

void copy_files_to_shared(const VM_CONTROL& vm) {
  for (const std::string& name : vm.copy_to_shared) {
    GuestEntry destination(kSharedDir, name);
    struct stat st;
    if (destination.stat(st)) {
      if (S_ISLNK(st.st_mode)) {
        driver_log(
            "refusing to copy '%s' to the shared directory: a symbolic link of that "
            "name is in the way.\n",
            name.c_str());
      }
      continue;
    }
    if (copy_into_shared(name, destination)) {
      driver_log("successfully copied '%s' to the shared directory.\n", name.c_str());
    } else {
      driver_log("failed to copy '%s' to the shared directory.\n", name.c_str());
    }
  }
}

void check_trickle_triggers(const VM_CONTROL& vm) {
  for (const std::string& name : vm.trickle_trigger_files) {
    GuestEntry trigger(kSharedDir, name);
    struct stat st;
    if (!trigger.stat(st)) continue;
    std::string text;
    if (S_ISLNK(st.st_mode)) {
      driver_log("refusing trickle trigger file %s: it is a symbolic link\n", name.c_str());
    } else if (!read_shared_file(trigger, text)) {
      driver_log("can't read trickle trigger file %s\n", name.c_str());
    } else {
      int retval = zorva_send_trickle_up(name.c_str(), text.c_str());
      if (retval) {
        driver_log("zorva_send_trickle_up() failed: %s\n", error_text(retval));
      } else {
        driver_log("sent trickle-up of variety %s\n", name.c_str());
        // The client takes one trickle_up.xml at a time, and a second send
        // now would replace this one before the client was told of it. The
        // other trigger files wait in "shared" for the next check.
        if (unlinkat(trigger.dir(), trigger.name(), 0) != 0) {
          driver_log("can't delete trickle trigger file %s\n", name.c_str());
        }
        return;
      }
    }
    if (unlinkat(trigger.dir(), trigger.name(), 0) != 0) {
      driver_log("can't delete trickle trigger file %s\n", name.c_str());
    }
  }
}

void check_completion_trigger(DRIVER_STATE& state, VM_CONTROL& vm) {
  if (state.completion_seen_time == 0) {
    struct stat st;
    if (GuestEntry(kSharedDir, vm.completion_trigger_file).stat(st)) {
      state.completion_seen_time = wall_time();
    }
    return;
  }
  if (wall_time() > state.completion_seen_time + kCompletionGraceSeconds) {
    vm.clean_up_vm();
    vm.report_hypervisor_logs(true);
    zorva_finish(0);
  }
}

void send_periodic_trickle(DRIVER_STATE& state) {
  if (state.elapsed_time - state.last_trickle_time < state.trickle_period) return;
  state.last_trickle_time = state.elapsed_time;
  driver_log("Status Report: Trickle-Up Event.\n");
  char text[256];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", state.last_trickle_time);
  int retval = zorva_send_trickle_up("cpu_time", text);
  if (retval) driver_log("Sending Trickle-Up Event failed (%d).\n", retval);
}

void read_fraction_done_file(double& fraction_done, const VM_CONTROL& vm) {
  const std::string& path = vm.fraction_done_filename;
  GuestEntry file(!path.empty() && path[0] == '/' ? "/" : ".", path);
  UNIQUE_FD fd(open_foreign_file(file.dir(), file.name()));
  if (fd.get() < 0) return;
  off_t end = lseek(fd.get(), 0, SEEK_END);
  std::string tail;
  if (end < 0 || !read_bounded(fd.get(), end > kFractionTailBytes ? end - kFractionTailBytes : 0,
                               kFractionTailBytes, tail)) {
    return;
  }
  // Every line that begins with a number replaces the figure.
  double candidate = 0;
  for (size_t start = 0; start < tail.size();) {
    size_t stop = tail.find('\n', start);
    stop = stop == std::string::npos ? tail.size() : stop + 1;
    double value;
    // A "nan" in the guest's file is no progress figure.
    if (sscanf(tail.substr(start, stop - start).c_str(), "%lf", &value) == 1 &&
        !std::isnan(value)) {
      candidate = value;
    }
    start = stop;
  }
  if (candidate < 0) candidate = 0;
  if (candidate > 1) candidate = 1;
  fraction_done = candidate;
}
