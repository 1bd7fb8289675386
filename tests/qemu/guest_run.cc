#include "tests/qemu/guest_run.h"

#include <sys/stat.h>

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

std::string guest_unavailable_reason() {
  std::string path;
  if (!find_on_path("qemu-system-x86_64", path)) return "qemu-system-x86_64 is not on PATH";
  if (!find_on_path("qemu-img", path)) return "qemu-img is not on PATH";
  if (guest_disk().empty()) return "VMTENDER_GUEST_DISK is not set";
  if (!file_exists(guest_disk().c_str()))
    return "the guest disk " + guest_disk() + " was not built (see the qemu_guest.build_disk test)";
  return "";
}

bool GUEST_SLOT::prepare() {
  return copy_file(guest_disk().c_str(), dir.file("vm_image.vdi").c_str()) == 0 &&
         mkdir(dir.file("shared").c_str(), 0755) == 0;
}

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

bool GUEST_SLOT::send_floppy(const std::string& text) const {
  FloppyIO floppy(dir.file("vm_floppy.img").c_str(), F_NOCREATE | F_NOZERO);
  return floppy.ready() && floppy.send(text) == static_cast<int>(text.size());
}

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

bool wait_for_line(QEMU_CONTROL& vm, const std::string& text, double timeout) {
  return wait_for_console(
      vm, [&](const std::string& log) { return log.find(text) != std::string::npos; }, timeout);
}

namespace {
const std::string kHeartbeat = "heartbeat ";
}  // namespace

long first_heartbeat(const std::string& log, size_t from) {
  size_t at = log.find(kHeartbeat, from);
  if (at == std::string::npos) return -1;
  return strtol(log.c_str() + at + kHeartbeat.size(), nullptr, 10);
}

long last_heartbeat(const std::string& log, size_t from) {
  const std::string& marker = kHeartbeat;
  size_t at = log.rfind(marker);
  if (at == std::string::npos || at < from) return -1;
  return strtol(log.c_str() + at + marker.size(), nullptr, 10);
}
