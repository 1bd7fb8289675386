// CPU and network caps from the user's preferences, the VM's network cable,
// and the VM's network byte counters.
#include <cstdio>

#include "lib/driver_log.h"
#include "vm/vm_control.h"

// Adds up the decimal digits that follow each c=" in the output: c="120" and c="30" give 150.
// Reading stops at the first character that is not a digit, and a label with no digit after it
// adds nothing. A double holds whole numbers exactly up to 2^53, and a longer count loses
// precision instead of overflowing.
double sum_statistics_counters(const std::string& output) {
  double total = 0;
  const std::string label = "c=\"";
  size_t at = output.find(label);
  while (at != std::string::npos) {
    size_t pos = at + label.size();
    double value = 0;
    bool any = false;
    while (pos < output.size() && output[pos] >= '0' && output[pos] <= '9') {
      value = value * 10 + (output[pos] - '0');
      any = true;
      ++pos;
    }
    if (any) total += value;
    at = output.find(label, at + label.size());
  }
  return total;
}

int VM_CONTROL::set_network_enabled(bool enabled, const STOP_TOKEN& stop) {
  // Set before the command runs, so it holds the requested state even when the command returns an
  // error.
  network_suspended = !enabled;
  std::string output;
  driver_log(enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
  // VirtualBox changes no setting of a running VM (its process holds the
  // session): the cable of a running VM is plugged through the VM itself.
  VBOX_COMMAND command(online ? "controlvm \"<vm>\" setlinkstate1 <state> "
                              : "modifyvm \"<vm>\" --cableconnected1 <state> ",
                       {{"vm", vm_name}, {"state", enabled ? "on" : "off"}});
  return run_vboxmanage(command, output, enabled ? "enable network" : "disable network",
                        REPORT_AND_RETRY, stop);
}

// Zero means no cap. Up to version 4.2.0 the speed is set on the network card itself, zero
// included; newer versions change the limit of the bandwidth group <vm>_net, which must already
// exist.
int VM_CONTROL::set_network_throttle(int kilobytes_per_second, const STOP_TOKEN& stop) {
  const int k = kilobytes_per_second;
  if (k != 0) {
    driver_log("Setting network throttle for VM. (%dKB)\n", k);
  } else {
    driver_log("Setting network throttle for VM. (1024GB)\n");
  }
  const VBOX_COMMAND::VALUES values = {{"vm", vm_name}, {"k", std::to_string(k)}};
  std::string output;
  if (!version_newer_than(4, 2, 0)) {
    VBOX_COMMAND command("modifyvm \"<vm>\" --nicspeed1 <k> ", values);
    return run_vboxmanage(command, output, "network throttle", REPORT_AND_RETRY, stop);
  }
  if (k != 0) {
    VBOX_COMMAND command("bandwidthctl \"<vm>\" set \"<vm>_net\" --limit <k>K ", values);
    return run_vboxmanage(command, output, "network throttle (set)", REPORT_AND_RETRY, stop);
  }
  // The group gets a very high limit instead of zero, matching the 1024GB in the message above.
  VBOX_COMMAND command("bandwidthctl \"<vm>\" set \"<vm>_net\" --limit 1024G ", values);
  return run_vboxmanage(command, output, "network throttle (set default value)", REPORT_AND_RETRY,
                        stop);
}

// controlvm acts on a running VM, and percent is passed on as given, so the caller keeps it in the
// range VirtualBox accepts.
int VM_CONTROL::set_cpu_throttle(int percent, const STOP_TOKEN& stop) {
  driver_log("Setting CPU throttle for VM. (%d%%)\n", percent);
  VBOX_COMMAND command("controlvm \"<vm>\" cpuexecutioncap <p> ",
                       {{"vm", vm_name}, {"p", std::to_string(percent)}});
  std::string output;
  return run_vboxmanage(command, output, "CPU throttle", REPORT_AND_RETRY, stop);
}

int VM_CONTROL::network_statistics(const char* pattern, const char* item, double& total,
                                   const STOP_TOKEN& stop) {
  VBOX_COMMAND command("debugvm \"<vm>\" statistics --pattern \"<pattern>\" ",
                       {{"vm", vm_name}, {"pattern", pattern}});
  std::string output;
  int rc = run_vboxmanage(command, output, item, REPORT_AND_RETRY, stop);
  // On failure total keeps the caller's value; a successful answer without counters sets it to 0.
  if (rc != 0) return rc;
  total = sum_statistics_counters(output);
  return 0;
}

int VM_CONTROL::network_bytes_received(double& total, const STOP_TOKEN& stop) {
  // The * matches any device name, so the total covers every device that has such a counter.
  return network_statistics("/Devices/*/ReceiveBytes", "get bytes received", total, stop);
}

int VM_CONTROL::network_bytes_sent(double& total, const STOP_TOKEN& stop) {
  return network_statistics("/Devices/*/TransmitBytes", "get bytes sent", total, stop);
}
