// Snapshot checkpoints: take one of the running VM, keep only the newest or
// delete the newest again, delete them all before the VM is removed, return
// to the current one.
#include <cstdio>

#include "lib/driver_log.h"
#include "lib/error_codes.h"
#include "vm/vm_control.h"

std::vector<LISTED_SNAPSHOT> listed_snapshots(const std::string& list_output) {
  std::vector<LISTED_SNAPSHOT> snapshots;
  const std::string text = " \n" + list_output;
  // A line lies between two consecutive line feeds; what follows the last
  // line feed is not a line. Walk from the last line to the first.
  size_t end = text.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    if (start == std::string::npos) break;
    const std::string line = text.substr(start + 1, end - start - 1);
    end = start;
    if (line.find("does not have any snapshots") != std::string::npos) break;
    const std::string label = "(UUID: ";
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    size_t id_start = at + label.size();
    size_t close = line.find(')', id_start);
    if (close == std::string::npos) continue;  // a cut line names no snapshot
    snapshots.push_back(
        {line.substr(id_start, close - id_start), line.find('*') != std::string::npos});
  }
  return snapshots;
}

std::vector<std::string> stale_snapshot_ids(const std::string& list_output, bool delete_all) {
  std::vector<std::string> ids;
  for (const LISTED_SNAPSHOT& snapshot : listed_snapshots(list_output)) {
    if (delete_all || !snapshot.current) ids.push_back(snapshot.id);
  }
  return ids;
}

int VM_CONTROL::take_snapshot(double elapsed_seconds, const STOP_TOKEN& stop) {
  driver_log("Creating new snapshot for VM.\n");
  pause_vm(stop);
  // Truncated toward zero; a value beyond any real run time (or not a
  // number) is not cast, which would be undefined.
  double whole = elapsed_seconds > -1e15 && elapsed_seconds < 1e15 ? elapsed_seconds : 0;
  long long seconds = static_cast<long long>(whole);
  VBOX_COMMAND command("snapshot \"<vm>\" take zorva_<n>",
                       {{"vm", vm_name}, {"n", std::to_string(seconds)}});
  std::string output;
  int rc = run_vboxmanage(command, output, "create new snapshot",
                          REPORT_AND_RETRY.with_time_limit(SNAPSHOT_TIME_LIMIT), stop);
  if (rc != 0) return rc;
  resume_vm(stop);
  poll_state(false, stop);
  return 0;
}

int VM_CONTROL::delete_current_snapshot(const STOP_TOKEN& stop) {
  VBOX_COMMAND list("snapshot \"<vm>\" list ", {{"vm", vm_name}});
  std::string output;
  int rc = run_vboxmanage(list, output, "enumerate snapshot(s)", REPORT_ONCE, stop);
  if (rc != 0) return rc;
  for (const LISTED_SNAPSHOT& snapshot : listed_snapshots(output)) {
    if (!snapshot.current) continue;
    VBOX_COMMAND command("snapshot \"<vm>\" delete \"<id>\" ",
                         {{"vm", vm_name}, {"id", snapshot.id}});
    std::string delete_output;
    return run_vboxmanage(command, delete_output, "delete current snapshot", REPORT_AND_RETRY,
                          stop);
  }
  return ERR_NOT_FOUND;
}

int VM_CONTROL::delete_stale_snapshots(bool delete_all, const STOP_TOKEN& stop) {
  VBOX_COMMAND list("snapshot \"<vm>\" list ", {{"vm", vm_name}});
  // The clean-up before removal deletes every snapshot and reports nothing.
  const RUN_MODE mode = delete_all ? QUIET_ONCE : REPORT_ONCE;
  std::string output;
  int rc = run_vboxmanage(list, output, "enumerate snapshot(s)", mode, stop);
  // VirtualBox reports a VM without snapshots as a failed list.
  if (rc != 0 && output.find("does not have any snapshots") != std::string::npos) return 0;
  if (rc != 0) return rc;
  for (const std::string& id : stale_snapshot_ids(output, delete_all)) {
    driver_log("Deleting stale snapshot.\n");
    VBOX_COMMAND command("snapshot \"<vm>\" delete \"<id>\" ", {{"vm", vm_name}, {"id", id}});
    std::string delete_output;
    rc = run_vboxmanage(command, delete_output, "delete stale snapshot",
                        mode.with_time_limit(SNAPSHOT_TIME_LIMIT), stop);
    if (rc != 0) return rc;
  }
  return 0;
}

int VM_CONTROL::restore_current_snapshot(const STOP_TOKEN& stop) {
  driver_log("Restore from previously saved snapshot.\n");
  VBOX_COMMAND command("snapshot \"<vm>\" restorecurrent ", {{"vm", vm_name}});
  std::string output;
  int rc = run_vboxmanage(command, output, "restore current snapshot",
                          REPORT_ONCE.with_time_limit(SNAPSHOT_TIME_LIMIT), stop);
  if (rc == 0) driver_log("Restore completed.\n");
  return rc;
}
