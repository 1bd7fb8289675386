// vmtender: runs one ZORVA task's job in a VirtualBox or a QEMU VM. The
// client starts it in the task's slot directory; see startup.cc for the way
// in. Its own commands (--help, --version, --check-job, --doctor) are carried
// out before the runtime starts, and leave nothing behind.
#include "driver/command_line.h"
#include "driver/startup.h"
#include "driver/termination.h"

int main(int argc, char** argv) {
  restore_child_signal();
  int status = 0;
  if (run_own_command(argc, argv, status)) return status;
  return run_driver(argc, argv);
}
