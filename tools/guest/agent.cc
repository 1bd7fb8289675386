// The agent of the test guest: the guest's first process once the initramfs
// has loaded its modules. It prints heartbeat lines on the console, reads its
// instructions and the host's message from the floppy mailbox (through the
// project's own floppy code, guest side), writes the fraction done and a
// trickle trigger file into the shared directory, and ends as told: power-off,
// or an exit code through the debug-exit port. Built static for the initramfs.
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "floppy/floppy_io.h"
#include "lib/md5.h"
#include "tools/guest/agent_config.h"

namespace {

const char kFloppyDevice[] = "/dev/fd0";
const char kFloppyCopy[] = "/floppy.img";
const char kShareTag[] = "shared";
const char kShareMount[] = "/mnt/shared";
const int kDebugExitPort = 0xf4;
const size_t kFloppySize = 28672;
const size_t kHostControlByte = 28670;

int console_fd = STDOUT_FILENO;

// One console line in the form the host's log echo picks up.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = std::string("Guest Log: vmtender guest agent: ") + text + "\n";
  if (write(console_fd, line.data(), line.size()) < 0) return;
}

double uptime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The floppy as the host last wrote it. The guest kernel keeps a track buffer
// and the block device's page cache; FDFLUSH (allowed on an ioctl-only open,
// so it works on the read-only drive) drops both so that the read sees the
// host's latest bytes.
bool read_floppy(std::string& image) {
  int control = open(kFloppyDevice, 3 | O_NDELAY);
  if (control >= 0) {
    ioctl(control, FDFLUSH);
    close(control);
  }
  int fd = open(kFloppyDevice, O_RDONLY);
  if (fd < 0) return false;
  image.assign(kFloppySize, '\0');
  size_t done = 0;
  while (done < kFloppySize) {
    ssize_t n = read(fd, &image[done], kFloppySize - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == kFloppySize;
}

// The host's message, once its control byte says one is waiting. The drive
// is read-only to the guest, so the mailbox is read from a copy.
bool receive_host_message(std::string& message) {
  std::string image;
  if (!read_floppy(image) || image[kHostControlByte] != 1) return false;
  int fd = open(kFloppyCopy, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  if (!written) return false;
  FloppyIO floppy(kFloppyCopy, F_GUESTSIDE | F_NOCREATE | F_NOZERO);
  return floppy.ready() && floppy.receive(message) >= 0;
}

// Writes name in the share through a temporary file and a rename. The share
// is mounted only for the write: while the guest has it mounted the host
// cannot take a snapshot of the VM.
bool mount_share() {
  mkdir(kShareMount, 0755);
  return mount(kShareTag, kShareMount, "9p", 0, "trans=virtio,version=9p2000.L") == 0;
}

bool write_shared_file(const std::string& name, const std::string& text) {
  if (!mount_share()) return false;
  std::string path = std::string(kShareMount) + "/" + name;
  std::string temporary = path + ".tmp";
  bool ok = false;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  }
  umount(kShareMount);
  return ok;
}

[[noreturn]] void end_guest(const AGENT_CONFIG& config) {
  sync();
  if (config.end == AGENT_END::EXIT_CODE) {
    say("exiting with code %d", config.exit_code);
    // QEMU ends at once on the debug-exit port, its console buffer with it:
    // the host reads the console once a second.
    sleep(2);
    if (ioperm(kDebugExitPort, 4, 1) == 0)
      outb(static_cast<unsigned char>(config.exit_code), kDebugExitPort);
    say("the debug-exit port did not end the VM; powering off");
  } else {
    say("powering off");
  }
  reboot(RB_POWER_OFF);
  for (;;) pause();
}

}  // namespace

int main() {
  int console = open("/dev/console", O_WRONLY | O_NOCTTY);
  if (console >= 0) console_fd = console;
  say("started");

  AGENT_CONFIG config;
  bool instructed = false;
  bool trickle_sent = false;
  double instructed_at = 0;
  long heartbeat = 0;
  double next_beat = uptime();
  for (;;) {
    ++heartbeat;
    double now = uptime();
    say("heartbeat %ld", heartbeat);

    std::string message;
    if (!instructed && receive_host_message(message)) {
      instructed = true;
      instructed_at = now;
      say("floppy message of %zu bytes, md5 %s", message.size(), md5_string(message).c_str());
      std::string error;
      if (!parse_agent_config(message, config, error))
        say("instruction not understood: %s", error.c_str());
      if (config.hold_share)
        say(mount_share() ? "share mounted, kept so" : "cannot mount the share");
    }

    double ran = instructed ? now - instructed_at : 0;
    if (instructed && !config.fraction_file.empty()) {
      double fraction = config.run_seconds > 0 ? ran / config.run_seconds : 0;
      if (fraction > 1) fraction = 1;
      char text[32];
      snprintf(text, sizeof text, "%.4f\n", fraction);
      if (!write_shared_file(config.fraction_file, text)) say("cannot write the fraction done");
    }
    if (instructed && !trickle_sent && !config.trickle_file.empty() &&
        ran >= config.trickle_after) {
      trickle_sent = write_shared_file(config.trickle_file, config.trickle_text);
      say(trickle_sent ? "trickle file written" : "cannot write the trickle file");
    }
    if (instructed && config.run_seconds > 0 && ran >= config.run_seconds) end_guest(config);

    // After a pause or a restored snapshot the clock has jumped: beat on
    // from now instead of catching up.
    next_beat = std::max(next_beat + 1, uptime());
    if (config.busy) {
      while (uptime() < next_beat) {
      }
    } else {
      double rest = next_beat - uptime();
      if (rest > 0) usleep(static_cast<useconds_t>(rest * 1e6));
    }
  }
}
