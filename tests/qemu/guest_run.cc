/*
 * Prepares a slot with a real guest disk, configures a controller for it and watches the guest's
 * console, for tests that run QEMU. A test asks guest_unavailable_reason first, then calls prepare
 * before it starts what controller returns; the wait and heartbeat functions then work on the VM's
 * log. PAGE_SERVER and outside_address supply an HTTP page on the host and an address to serve it
 * from.
 */
#include "tests/qemu/guest_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "floppy/floppy_io.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "qemu/qemu_process.h"

namespace {

std::string guest_disk() {
  const char* disk = getenv("VMTENDER_GUEST_DISK");
  return disk ? disk : "";
}

}  // namespace

// Gives the first thing missing, or "" when a guest can run. The path found is not used, only
// whether there is one.
std::string guest_unavailable_reason() {
  std::string path;
  if (!find_on_path("qemu-system-x86_64", path)) return "qemu-system-x86_64 is not on PATH";
  if (!find_on_path("qemu-img", path)) return "qemu-img is not on PATH";
  if (guest_disk().empty()) return "VMTENDER_GUEST_DISK is not set";
  if (!file_exists(guest_disk().c_str()))
    return "the guest disk " + guest_disk() + " was not built (see the qemu_guest.build_disk test)";
  return "";
}

// The guest gets its own copy of the disk, so the built one stays reusable. A second call fails,
// since mkdir refuses a folder that exists.
bool GUEST_SLOT::prepare() {
  return copy_file(guest_disk().c_str(), dir.file("vm_image.vdi").c_str()) == 0 &&
         mkdir(dir.file("shared").c_str(), 0755) == 0;
}

// Only fills in the settings; starting the VM is left to the caller. The floppy image's name must
// stay the one send_floppy opens.
std::unique_ptr<QEMU_CONTROL> GUEST_SLOT::controller(bool share) const {
  auto vm = std::make_unique<QEMU_CONTROL>();
  vm->slot_directory = dir.path();
  vm->vm_base_name = "zorva_0123456789abcdef";
  vm->memory_size_mb = "128";
  vm->enable_floppyio = true;
  vm->floppy_image_file = "vm_floppy.img";
  vm->enable_shared_directory = share;
  vm->enable_network = true;
  vm->pf_guest_port = 80;
  return vm;
}

// A send that reports fewer bytes than the text has counts as failed.
bool GUEST_SLOT::send_floppy(const std::string& text) const {
  FloppyIO floppy(dir.file("vm_floppy.img").c_str(), F_NOCREATE | F_NOZERO);
  return floppy.ready() && floppy.send(text) == static_cast<int>(text.size());
}

// The deadline is checked after the test, so even a timeout of 0 looks at the log once, and a wait
// can overrun by about the half-second sleep.
bool wait_for_console(QEMU_CONTROL& vm, const std::function<bool(const std::string&)>& test,
                      double timeout) {
  double deadline = wall_time() + timeout;
  for (;;) {
    vm.poll_state(false, STOP_TOKEN::never());
    std::string log;
    vm.read_vm_log(log, false);
    if (test(log)) return true;
    if (wall_time() > deadline) return false;
    sleep_seconds(0.5);
  }
}

// Matches the text anywhere in the log read, not just a whole line or new output.
bool wait_for_line(QEMU_CONTROL& vm, const std::string& text, double timeout) {
  return wait_for_console(
      vm, [&](const std::string& log) { return log.find(text) != std::string::npos; }, timeout);
}

namespace {
const std::string kHeartbeat = "heartbeat ";
}  // namespace

// Returns -1 when no marker starts at or after from. With "heartbeat 1\nheartbeat 2\n" and from 0
// this gives 1, and last_heartbeat gives 2.
long first_heartbeat(const std::string& log, size_t from) {
  size_t at = log.find(kHeartbeat, from);
  if (at == std::string::npos) return -1;
  return strtol(log.c_str() + at + kHeartbeat.size(), nullptr, 10);
}

// Searches from the end and then compares with from: if even the last marker lies before it, there
// is no later one. In the example above, from 12 still gives 2 and from 13 gives -1.
long last_heartbeat(const std::string& log, size_t from) {
  const std::string& marker = kHeartbeat;
  size_t at = log.rfind(marker);
  if (at == std::string::npos || at < from) return -1;
  return strtol(log.c_str() + at + marker.size(), nullptr, 10);
}

// The port is left 0, so the kernel picks a free one and getsockname reads it back. On a failure
// no thread is started.
PAGE_SERVER::PAGE_SERVER(const std::string& address, const std::string& page) : page_(page) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t size = sizeof where;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), size) != 0 ||
      listen(listener_.get(), 8) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &size) != 0)
    return;
  port_ = ntohs(where.sin_port);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  stop_read_.reset(ends[0]);
  stop_write_.reset(ends[1]);
  thread_ = std::thread([this] { serve(); });
}

PAGE_SERVER::~PAGE_SERVER() {
  // Closing the write end wakes the poll in serve, which has no timeout; joining first would wait
  // forever.
  stop_write_.reset();
  if (thread_.joinable()) thread_.join();
}

void PAGE_SERVER::serve() {
  for (;;) {
    pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    // A closed write end shows as POLLHUP, not POLLIN, hence the test for any event.
    if (entries[1].revents != 0) return;
    UNIQUE_FD client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    char request[512];
    // A client that sends nothing is dropped after two seconds, so it cannot hold up the next one
    // or the destructor.
    timeval limit{2, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (read(client.get(), request, sizeof request) <= 0) continue;
    // The request is not parsed; any bytes get the page. The length counts the added newline, so a
    // page "ok" announces 3.
    std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(page_.size() + 1) +
                         "\r\n\r\n" + page_ + "\n";
    send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

// The first IPv4 address of an interface that is up and not loopback, or "" if there is none. An
// entry may have no address at all, so that is checked before its family.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}
