// The choice of the hypervisor that runs a task's VM, made at the task's
// start, and the host checks of each: the one place of the driver that knows
// which hypervisor it drives. The job file's <hypervisor> says virtualbox
// (the default), qemu or any; any takes, in this order:
//   1. the hypervisor of the task's VM that an earlier run chose, so that a
//      restarted task never leaves its VM and its snapshot behind in the
//      other one: the slot's state record names it; in a slot without one
//      (left by an older version) a QEMU VM folder of the task means QEMU,
//      VirtualBox's record of a complete creation (vbox_created.txt) naming
//      the task's VM means VirtualBox;
//   2. VirtualBox when it is usable: VBoxManage is on PATH and the host
//      checks of a VirtualBox task pass (its version read and not a refused
//      release, the Guest Additions image named, the host query answered
//      with the kernel driver loaded, not a sandboxed client that wants the
//      VM's window);
//   3. QEMU otherwise.
// The choice is logged whenever the job file names a hypervisor.
#pragma once

#include <memory>
#include <string>

#include "driver/job_file.h"
#include "driver/outcome.h"
#include "hypervisor/slot_state.h"
#include "hypervisor/hypervisor_control.h"

struct APP_INIT_DATA;

// How start-up chose, beside the controller's hypervisor ("virtualbox" or
// "qemu", as <hypervisor> would name it): when any fell back to QEMU because
// VirtualBox is not usable on this host, why not.
struct HYPERVISOR_CHOICE {
  std::string virtualbox_unusable;  // "VBoxManage is not on PATH"; "" when not so
};

// Chooses the hypervisor for the job start-up read (its names derived, so
// that an end taken here acts on the task's VM), replaces vm by the chosen
// controller holding that job (its hypervisor the one chosen, which any
// becomes), and runs that one's host checks. On GO_ON
// the controller has found its hypervisor. A <hypervisor> that names none
// finishes the task with the job-file failure (-112), after its log line. A quit, an abort or a lost client that comes
// during a host check is carried out first: a check it cut short says
// nothing of the host.
// earlier: the slot's state record, when it names the task's VM (else empty).
OUTCOME choose_hypervisor(std::unique_ptr<HYPERVISOR_CONTROL>& vm, const VM_JOB& job,
                          const JOB_FILE_READING& reading, const SLOT_STATE& earlier,
                          const APP_INIT_DATA& aid, HYPERVISOR_CHOICE& chosen);
