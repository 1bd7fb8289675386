/*
 * Settles which hypervisor runs the task's VM and puts its controller, holding a copy of the job,
 * into the caller's pointer. choose_hypervisor turns the job's setting into a kind, asking the
 * slot's earlier state and then the host when the setting is any. install creates the controller,
 * and the host check for that kind then runs on it. After each hypervisor call that takes the stop
 * token, pending requests are looked at before the call's own result.
 */
#include "driver/hypervisor_choice.h"

#include <string>

#include "driver/failure_policy.h"
#include "driver/job_check.h"
#include "driver/job_file.h"
#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "qemu/qemu_control.h"
#include "records/app_init_data.h"
#include "runtime/runtime.h"
#include "vm/vm_control.h"

namespace {

const char* name_of(HYPERVISOR_KIND kind) {
  switch (kind) {
    case HYPERVISOR_KIND::VIRTUALBOX:
      return "virtualbox";
    case HYPERVISOR_KIND::QEMU:
      return "qemu";
    case HYPERVISOR_KIND::ANY:
      return "any";
  }
  return "";
}

// A host check cut short by a request says nothing of the host: the request
// goes first, as it does after a start.
OUTCOME pending_request() { return stop_request_outcome(pending_stop_requests()); }

// Failed detection postpones the task instead of losing it, for both hypervisors.
OUTCOME detection_failed() {
  return postpone(END_KIND::HOST_UNSUITABLE, "Detection of VM Hypervisor failed.")
      .logging("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
}

void log_client_configuration(const APP_INIT_DATA& aid) {
  if (file_exists((std::string(aid.project_dir) + "/app_info.xml").c_str())) {
    driver_log("Detected: Anonymous Platform Enabled\n");
  }
  if (aid.using_sandbox) driver_log("Detected: Sandbox Configuration Enabled\n");
}

// The host checks of a VirtualBox task; each failure postpones the task.
OUTCOME check_virtualbox_host(VM_CONTROL& vm, const APP_INIT_DATA& aid) {
  int detected = vm.prepare_environment(aid, stop_on_request());
  // Read before detected is judged, since a quit that cut the call short could otherwise be
  // reported as a failed detection.
  OUTCOME request = pending_request();
  if (request.ends()) return request;
  if (detected) return detection_failed();
  if (!vm.vbox_version.empty()) driver_log("Detected: VirtualBox %s\n", vm.vbox_version.c_str());
  log_client_configuration(aid);
  if (aid.vbox_window || zorva_is_standalone()) {
    driver_log("Detected: Headless Mode Disabled\n");
    // Standalone runs show the window as well, but only a client's own wish for it collides with
    // the sandbox below.
    vm.headless = false;
  }
  if (aid.using_sandbox && aid.vbox_window) {
    return postpone(END_KIND::HOST_UNSUITABLE, "Incompatible configuration detected.")
        .logging(
            "Invalid configuration detected.\n"
            "NOTE: ZORVA cannot be installed as a service and run VirtualBox in headfull mode at "
            "the same time.\n",
            LOG_FORM::LINES);
  }
  // An empty version passes here, as the search finds no refused release in it.
  if (refused_virtualbox_version(vm.vbox_version)) {
    OUTCOME outcome =
        postpone(END_KIND::HOST_UNSUITABLE,
                 "Incompatible version of VirtualBox detected; please upgrade.")
            .logging(
                "Incompatible version of VirtualBox detected. Please upgrade to a later "
                "version.\n");
    outcome.notice = true;
    return outcome;
  }
  std::string reason;
  // The reason filled in here becomes the postponement's reason and, when the job asks for any,
  // the explanation of why QEMU was taken.
  bool ready = vm.check_host_ready(reason, stop_on_request());
  request = pending_request();
  if (request.ends()) return request;
  if (!ready) {
    return postpone(END_KIND::HOST_UNSUITABLE, reason)
        .logging(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
  }
  return go_on();
}

// The host checks of a QEMU task. QEMU's VM has no window, whatever the
// client asks.
OUTCOME check_qemu_host(QEMU_CONTROL& vm, const APP_INIT_DATA& aid) {
  int detected = vm.prepare_environment(stop_on_request());
  OUTCOME request = pending_request();
  if (request.ends()) return request;
  if (detected) return detection_failed();
  log_client_configuration(aid);
  return go_on();
}

// The kind of the VM an earlier run of this task made and left in the slot,
// or ANY when there is none.
HYPERVISOR_KIND earlier_runs_hypervisor(const VM_JOB& job, const SLOT_STATE& earlier) {
  HYPERVISOR_KIND recorded;
  if (hypervisor_kind(earlier.hypervisor, recorded)) return recorded;
  // A slot of an older version has no state record: its VM is looked for.
  QEMU_CONTROL qemu;
  // Only the VM_JOB part of this local controller is assigned, which gives the lookup the task's
  // names and files. Both controllers here serve as probes and are gone on return; the one that
  // runs the job comes from install.
  static_cast<VM_JOB&>(qemu) = job;
  if (qemu.check_registration() == 0) return HYPERVISOR_KIND::QEMU;
  VM_CONTROL vbox;
  static_cast<VM_JOB&>(vbox) = job;
  if (vbox.creation_mark_present()) return HYPERVISOR_KIND::VIRTUALBOX;
  return HYPERVISOR_KIND::ANY;
}

// The job is judged, and the slot's records are kept, for the hypervisor in
// force, which any becomes.
template <class CONTROL>
CONTROL& install(std::unique_ptr<HYPERVISOR_CONTROL>& vm, const VM_JOB& job, HYPERVISOR_KIND kind) {
  // Storing the new controller destroys the one vm held before, so a reference from an earlier
  // install must not be used afterwards. The job must not live inside vm's old controller either:
  // a fallback from VirtualBox to QEMU reads it a second time, after the first install.
  auto control = std::make_unique<CONTROL>();
  static_cast<VM_JOB&>(*control) = job;
  control->hypervisor = name_of(kind);
  // Taken before the move; it stays valid because the move hands over ownership and leaves the
  // object where it is.
  CONTROL& chosen = *control;
  vm = std::move(control);
  return chosen;
}

}  // namespace

OUTCOME choose_hypervisor(std::unique_ptr<HYPERVISOR_CONTROL>& vm, const VM_JOB& job,
                          const JOB_FILE_READING& reading, const SLOT_STATE& earlier,
                          const APP_INIT_DATA& aid, HYPERVISOR_CHOICE& chosen) {
  const bool named = reading.given.count("hypervisor") > 0;
  HYPERVISOR_KIND asked = HYPERVISOR_KIND::VIRTUALBOX;
  if (!hypervisor_kind(job.hypervisor, asked)) {
    // Which hypervisor's host to check is unknown: the job stops here.
    log_job_problems({unknown_hypervisor_problem(job, reading)}, reading.path);
    return finish(END_KIND::JOB_REFUSED, ERR_XML_PARSE)
        .logging("can't parse job file: " + std::to_string(ERR_XML_PARSE) + "\n");
  }
  HYPERVISOR_KIND kind = asked;

  std::string why;
  if (kind == HYPERVISOR_KIND::ANY) {
    // An earlier run's choice holds even if that hypervisor is unusable today: the host check at
    // the end then postpones the task, and there is no switch to the other one.
    kind = earlier_runs_hypervisor(job, earlier);
    if (kind != HYPERVISOR_KIND::ANY) why = ", as for the VM an earlier run of the task made";
  }
  if (kind == HYPERVISOR_KIND::ANY) {
    std::string vboxmanage;
    if (!find_on_path("VBoxManage", vboxmanage)) {
      chosen.virtualbox_unusable = "VBoxManage is not on PATH";
    } else {
      driver_log("Hypervisor: checking whether VirtualBox is usable on this host.\n");
      OUTCOME check =
          check_virtualbox_host(install<VM_CONTROL>(vm, job, HYPERVISOR_KIND::VIRTUALBOX), aid);
      // Must come before check.ends(): a check ended by a quit would otherwise count as an
      // unusable VirtualBox and send the task to QEMU.
      OUTCOME request = pending_request();
      if (request.ends()) return request;
      if (!check.ends()) {
        driver_log("Hypervisor: VirtualBox (the job asks for any; VirtualBox is usable).\n");
        return check;
      }
      // Only the reason survives; the postponement itself is dropped, because QEMU may still run
      // the task.
      chosen.virtualbox_unusable =
          check.reason.empty() ? std::string("its host check failed") : check.reason;
    }
    why = ": VirtualBox is not usable on this host (" + chosen.virtualbox_unusable + ")";
    kind = HYPERVISOR_KIND::QEMU;
  }

  // Without VBoxManage the line reads "Hypervisor: QEMU (the job asks for any: VirtualBox is not
  // usable on this host (VBoxManage is not on PATH))."
  if (named) {
    driver_log("Hypervisor: %s (the job asks for %s%s).\n",
               kind == HYPERVISOR_KIND::QEMU ? "QEMU" : "VirtualBox", name_of(asked), why.c_str());
  }
  if (kind == HYPERVISOR_KIND::QEMU)
    return check_qemu_host(install<QEMU_CONTROL>(vm, job, HYPERVISOR_KIND::QEMU), aid);
  return check_virtualbox_host(install<VM_CONTROL>(vm, job, HYPERVISOR_KIND::VIRTUALBOX), aid);
}
