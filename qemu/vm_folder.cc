/*
 * Names the files of one VM's folder, tells whether the QEMU started from it still runs, and
 * clears the folder away.
 */
#include "qemu/vm_folder.h"

#include <unistd.h>

#include "lib/file_utils.h"
#include "qemu/console_pump.h"
#include "qemu/qemu_process.h"

const char QEMU_VM_FOLDER::kDiskCopy[] = "disk.qcow2";
const char QEMU_VM_FOLDER::kCacheCopy[] = "cache.qcow2";
const char QEMU_VM_FOLDER::kSettings[] = "settings";
const char QEMU_VM_FOLDER::kQmpSocket[] = "qmp.sock";
const char QEMU_VM_FOLDER::kPidFile[] = "qemu.pid";
const char QEMU_VM_FOLDER::kGuestFramesSocket[] = "net-guest.sock";
const char QEMU_VM_FOLDER::kPassedFramesFifo[] = "net-pass.fifo";

pid_t QEMU_VM_FOLDER::running_vm() const {
  const std::string pid_file = file(kPidFile);
  pid_t pid = read_pid_file(pid_file);
  // The whole path is looked for, since the bare name qemu.pid is the same in every VM's folder.
  return pid > 0 && process_running(pid) && process_command_line_contains(pid, pid_file) ? pid : 0;
}

void QEMU_VM_FOLDER::remove() const {
  // With the temporary files that a write cut short leaves.
  for (const char* name : {kDiskCopy, kCacheCopy, kSettings, kQmpSocket, kPidFile,
                           kGuestFramesSocket, kPassedFramesFifo, CONSOLE_PUMP::kConsoleFile,
                           CONSOLE_PUMP::kOffsetFile}) {
    delete_file(file(name).c_str());
    delete_file((file(name) + ".tmp").c_str());
  }
  // rmdir takes only an empty folder, so a file missing from the list above would keep the folder
  // in place.
  rmdir(path.c_str());
}
