#include "driver/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hypervisor/hypervisor_control.h"
#include "lib/driver_log.h"
#include "lib/error_text.h"
#include "lib/fd_io.h"
#include "lib/foreign_file.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "runtime/runtime.h"
#include "runtime/trickle.h"

namespace {

constexpr char kSharedDir[] = "shared";
constexpr double kCompletionGraceSeconds = 60;

// The guest said its job is done: when the task will end, in the log's local time.
void log_completion_seen(const std::string& name, double seen) {
  time_t end = static_cast<time_t>(seen + kCompletionGraceSeconds);
  struct tm local;
  char when[64] = "";
  if (localtime_r(&end, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  driver_log(
      "Completion trigger file %s/%s seen: the job is done; the task ends in about %.0f "
      "seconds (at %s).\n",
      kSharedDir, name.c_str(), kCompletionGraceSeconds, when);
}
// A copy into "shared" is written under this name until it is complete.
constexpr char kCopyTemporary[] = ".vmtender-copy";
// A trigger file is renamed to this name and its number in the job's list
// before it is read: a file the guest writes under the trigger's name
// meanwhile is a new one, neither cut by the read nor deleted unsent.
constexpr char kTriggerClaimPrefix[] = ".vmtender-trickle-";
// A trickle-up is a status message of a few hundred bytes or a few KiB that
// the client passes on to the project with its next request; a trigger file
// larger than this is no such message, and the guest must not make the driver
// read without limit or the client send it.
constexpr size_t kMaxTriggerBytes = 65536;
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

void remove_trigger(const GuestEntry& trigger, const char* entry, const std::string& name) {
  if (unlinkat(trigger.dir(), entry, 0) != 0) {
    driver_log("can't delete trickle trigger file %s\n", name.c_str());
  }
}

// Sends the claimed trigger file as a trickle-up of the trigger's name. It is
// deleted once sent, or when it is no message (unreadable, too large); after a
// failed send it stays claimed for the next check. True when it was sent.
bool send_claimed_trigger(const GuestEntry& trigger, const char* claim, const std::string& name) {
  std::string text;
  UNIQUE_FD fd(open_foreign_file(trigger.dir(), claim));
  bool sent = false;
  if (fd.get() < 0 || !read_bounded(fd.get(), 0, kMaxTriggerBytes + 1, text)) {
    driver_log("can't read trickle trigger file %s\n", name.c_str());
  } else if (text.size() > kMaxTriggerBytes) {
    driver_log("refusing trickle trigger file %s: it is larger than %zu bytes\n", name.c_str(),
               kMaxTriggerBytes);
  } else {
    text.resize(strlen(text.c_str()));  // a text read from a file ends at a NUL
    int retval = zorva_send_trickle_up(name.c_str(), text.c_str());
    if (retval) {
      driver_log("zorva_send_trickle_up() failed: %s\n", error_text(retval));
      return false;
    }
    driver_log("sent trickle-up of variety %s\n", name.c_str());
    sent = true;
  }
  remove_trigger(trigger, claim, name);
  return sent;
}

}  // namespace

void copy_files_to_shared(const VM_JOB& vm) {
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

void check_trickle_triggers(DRIVER_STATE& state, const VM_JOB& vm) {
  bool waiting = false, sent = false;
  for (size_t i = 0; i < vm.trickle_trigger_files.size(); ++i) {
    const std::string& name = vm.trickle_trigger_files[i];
    GuestEntry trigger(kSharedDir, name);
    std::string claim = kTriggerClaimPrefix + std::to_string(i);
    struct stat st;
    // A claim left by a failed send goes before a newer file of that name.
    bool claimed = trigger.stat(st, claim.c_str());
    if (!claimed && !trigger.stat(st)) continue;
    // The client takes one trickle_up.xml at a time: until it has taken the
    // last one, this trigger waits in "shared" for the next check.
    if (zorva_trickle_up_pending()) {
      waiting = true;
      break;
    }
    if (!claimed) {
      if (S_ISLNK(st.st_mode)) {
        driver_log("refusing trickle trigger file %s: it is a symbolic link\n", name.c_str());
        remove_trigger(trigger, trigger.name(), name);
        continue;
      }
      if (renameat(trigger.dir(), trigger.name(), trigger.dir(), claim.c_str()) != 0) {
        driver_log("can't claim trickle trigger file %s\n", name.c_str());
        continue;
      }
    }
    if (send_claimed_trigger(trigger, claim.c_str(), name)) sent = true;
  }
  // A trigger held up by an earlier trickle-up (the periodic one) gets the
  // next turn; one held up by a trigger sent now does not, so that the
  // periodic trickle-up goes between two triggers.
  state.trickle_trigger_waiting = waiting && !sent;
}

bool check_completion_trigger(DRIVER_STATE& state, const VM_JOB& vm) {
  if (state.completion_seen_time == 0) {
    struct stat st;
    if (GuestEntry(kSharedDir, vm.completion_trigger_file).stat(st)) {
      state.completion_seen_time = wall_time();
      // On the clock that only moves forward: a host clock set meanwhile
      // must not end the grace while the guest still writes its output.
      state.completion_grace_end = monotonic_time() + kCompletionGraceSeconds;
      log_completion_seen(vm.completion_trigger_file, state.completion_seen_time);
    }
    return false;
  }
  return monotonic_time() > state.completion_grace_end;
}

void send_periodic_trickle(DRIVER_STATE& state) {
  if (state.elapsed_time - state.last_trickle_time < state.trickle_period) return;
  // Due, but the client has not taken the last trickle-up yet, or a trigger
  // file waits for its turn: it goes out in a later pass.
  if (state.trickle_trigger_waiting || zorva_trickle_up_pending()) return;
  state.last_trickle_time = state.elapsed_time;
  driver_log("Status Report: Trickle-Up Event.\n");
  char text[256];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", state.last_trickle_time);
  int retval = zorva_send_trickle_up("cpu_time", text);
  if (retval) driver_log("Sending Trickle-Up Event failed (%d).\n", retval);
}

void read_fraction_done_file(double& fraction_done, const VM_JOB& vm) {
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
