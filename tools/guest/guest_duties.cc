#include "tools/guest/guest_duties.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "floppy/floppy_io.h"
#include "lib/unique_fd.h"

namespace {

const size_t kFloppySize = 28672;
const size_t kHostControlByte = 28670;
const int kDebugExitPort = 0xf4;

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

// The floppy as the host last wrote it. The guest kernel keeps a track buffer
// and the block device's page cache; FDFLUSH (allowed on an ioctl-only open,
// so it works on the read-only drive) drops both so that the read sees the
// host's latest bytes. On a plain file the ioctl fails, harmlessly.
bool read_floppy(const std::string& device, std::string& image, std::string& error) {
  {
    UNIQUE_FD control(open(device.c_str(), 3 | O_NDELAY | O_CLOEXEC));
    if (control.get() >= 0) ioctl(control.get(), FDFLUSH);
  }
  UNIQUE_FD fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno_text("cannot open the floppy " + device);
    return false;
  }
  image.assign(kFloppySize, '\0');
  size_t done = 0;
  while (done < kFloppySize) {
    ssize_t n = read(fd.get(), &image[done], kFloppySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != kFloppySize) {
    error = "the floppy " + device + " holds " + std::to_string(done) + " bytes, not " +
            std::to_string(kFloppySize) + ": no mailbox image";
    return false;
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The share mounted for one write: 9p under QEMU, the Guest Additions' file
// system under VirtualBox; unmounted when the write is over.
class ShareMount {
 public:
  ShareMount(const GUEST_PLACES& places, std::string& error) : places_(places) {
    if (!places.share_dir.empty()) {
      dir_ = places.share_dir;
      return;
    }
    mkdir(places.share_mount.c_str(), 0755);
    if (mount("shared", places.share_mount.c_str(), "9p", 0, "trans=virtio,version=9p2000.L") ==
            0 ||
        mount("shared", places.share_mount.c_str(), "vboxsf", 0, nullptr) == 0) {
      mounted_ = true;
      dir_ = places.share_mount;
    } else {
      error = errno_text("cannot mount the share at " + places.share_mount);
    }
  }
  ~ShareMount() {
    if (mounted_) umount(places_.share_mount.c_str());
  }
  ShareMount(const ShareMount&) = delete;
  ShareMount& operator=(const ShareMount&) = delete;
  // The folder of the share, or "" when it cannot be had.
  const std::string& dir() const { return dir_; }

 private:
  const GUEST_PLACES& places_;
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace

bool shared_file_name_ok(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.size() <= 255;
}

bool read_host_message(const GUEST_PLACES& places, std::string& text, std::string& error) {
  std::string image;
  if (!read_floppy(places.floppy, image, error)) return false;
  if (image[kHostControlByte] != 1) {
    error = "no message from the host on the floppy yet";
    return false;
  }
  // The drive is read-only to the guest: the mailbox is read from a copy.
  std::string copy = places.scratch + "/vmtender-guest-floppy.img";
  {
    UNIQUE_FD fd(open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !write_all(fd.get(), image)) {
      error = errno_text("cannot copy the floppy to " + copy);
      return false;
    }
  }
  int received;
  {
    FloppyIO floppy(copy.c_str(), F_GUESTSIDE | F_NOCREATE | F_NOZERO);
    received = floppy.ready() ? floppy.receive(text) : -1;
  }
  unlink(copy.c_str());
  if (received < 0) {
    error = "the floppy's message cannot be read";
    return false;
  }
  return true;
}

bool write_shared_file(const GUEST_PLACES& places, const std::string& name,
                       const std::string& text, bool replace, std::string& error, int* code) {
  if (code) *code = 0;
  if (!shared_file_name_ok(name)) {
    error = "'" + name + "' is no plain file name of the shared directory";
    if (code) *code = EINVAL;
    return false;
  }
  ShareMount share(places, error);
  if (share.dir().empty()) return false;
  std::string path = share.dir() + "/" + name;
  // A name the host never looks for: it sees the file whole or not at all.
  std::string temporary = share.dir() + "/.vmtender-guest-" + std::to_string(getpid()) + ".tmp";
  bool ok = false;
  {
    UNIQUE_FD fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      error = errno_text("cannot create " + temporary);
      return false;
    }
    ok = write_all(fd.get(), text) && fsync(fd.get()) == 0;
  }
  if (ok && replace) {
    ok = rename(temporary.c_str(), path.c_str()) == 0;
  } else if (ok) {
    // link() fails where the name exists: the host's file is never replaced.
    // A share without hard links (VirtualBox's) is asked first instead.
    ok = link(temporary.c_str(), path.c_str()) == 0;
    if (!ok && errno != EEXIST) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0)
        errno = EEXIST;
      else
        ok = rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (!ok && code) *code = errno;
  }
  if (!ok) {
    error = errno == EEXIST ? path + " is there still: the host has not taken it yet"
                            : errno_text("cannot write " + path);
  }
  unlink(temporary.c_str());
  return ok;
}

bool shared_file_exists(const GUEST_PLACES& places, const std::string& name) {
  std::string error;
  ShareMount share(places, error);
  struct stat st;
  return !share.dir().empty() && lstat((share.dir() + "/" + name).c_str(), &st) == 0;
}

bool guest_log(const GUEST_PLACES& places, const std::string& prefix, const std::string& text) {
  UNIQUE_FD fd(open(places.console.c_str(), O_WRONLY | O_NOCTTY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // One line each: a line break in the text would make a line without the
  // mark, which the host does not echo.
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return write_all(fd.get(), "Guest Log: " + prefix + line + "\n");
}

bool end_vm(const GUEST_PLACES& places, const std::string& prefix, int exit_code,
            std::string& error) {
  sync();
  if (exit_code >= 0 && ioperm(kDebugExitPort, 1, 1) == 0) {
    guest_log(places, prefix, "exiting with code " + std::to_string(exit_code));
    // QEMU ends at once on the debug-exit port: a moment lets the guest's
    // serial line send the last lines to the host's copy of the console.
    sleep(2);
    outb(static_cast<unsigned char>(exit_code), kDebugExitPort);
    guest_log(places, prefix, "the debug-exit port did not end the VM; powering off");
  } else {
    guest_log(places, prefix, exit_code >= 0 ? "no debug-exit port; powering off" : "powering off");
  }
  if (reboot(RB_POWER_OFF) != 0) {
    error = errno_text("cannot power off");
    return false;
  }
  for (;;) pause();
}
