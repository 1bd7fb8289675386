// A VM controller without a hypervisor, for tests of the driver's decisions
// that no stand-in can bring about: every operation is recorded by name and
// returns the code the test set for it (0 unless set).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hypervisor/hypervisor_control.h"

class FAKE_HYPERVISOR final : public HYPERVISOR_CONTROL {
 public:
  std::map<std::string, int> results;  // by operation name
  std::vector<std::string> calls;

  int run_vm(bool, const APP_INIT_DATA&) override { return call("run_vm"); }
  START_FAILURE_VERDICT start_failure_verdict(int code) override {
    call("start_failure_verdict");
    return unknown_start_failure(code);
  }
  void poll_state(bool) override { call("poll_state"); }
  int power_off_vm() override { return call("power_off_vm"); }
  int clean_up_vm() override { return call("clean_up_vm"); }
  int pause_vm() override { return call("pause_vm"); }
  int resume_vm() override { return call("resume_vm"); }
  // The codes a test names as lasting.
  bool lost_control(int code) const override { return code != 0 && code == lasting_code; }
  int lasting_code = 0;
  void lower_priority() override { call("lower_priority"); }
  void restore_priority() override { call("restore_priority"); }
  double vm_process_cpu_time() override { return call("vm_process_cpu_time"); }
  int take_snapshot(double) override { return call("take_snapshot"); }
  int delete_stale_snapshots(bool) override { return call("delete_stale_snapshots"); }
  int delete_current_snapshot() override { return call("delete_current_snapshot"); }
  int set_network_enabled(bool) override { return call("set_network_enabled"); }
  int set_network_throttle(int) override { return call("set_network_throttle"); }
  int set_cpu_throttle(int) override { return call("set_cpu_throttle"); }
  int network_bytes_received(double&) override { return call("network_bytes_received"); }
  int network_bytes_sent(double&) override { return call("network_bytes_sent"); }
  void report_hypervisor_logs(bool) override { call("report_hypervisor_logs"); }

 private:
  int call(const std::string& name) {
    calls.push_back(name);
    auto result = results.find(name);
    return result == results.end() ? 0 : result->second;
  }
};
