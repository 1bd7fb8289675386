// A VM controller without a hypervisor, for tests of the driver's decisions
// that no stand-in can bring about: every operation is recorded by name and
// returns the code the test set for it (0 unless set). What a test gives in
// while_running happens while the operation runs (the clock moves on, a
// request comes). An operation that can wait and whose token has a stop
// requested by then is cut short, as a real controller's is: it is recorded
// in cut_calls too and fails with ERR_ABORTED_ON_EXIT.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hypervisor/hypervisor_control.h"
#include "lib/error_codes.h"

class FAKE_HYPERVISOR final : public HYPERVISOR_CONTROL {
 public:
  std::map<std::string, int> results;  // by operation name
  std::vector<std::string> calls;
  std::vector<std::string> cut_calls;  // the calls a stop cut short
  std::map<std::string, std::function<void()>> while_running;  // by operation name

  int run_vm(bool, const APP_INIT_DATA&, const STOP_TOKEN& stop) override {
    return call("run_vm", stop);
  }
  START_FAILURE_VERDICT start_failure_verdict(int code) override {
    call("start_failure_verdict");
    return unknown_start_failure(code);
  }
  void poll_state(bool, const STOP_TOKEN& stop) override { call("poll_state", stop); }
  int power_off_vm(const STOP_TOKEN& stop) override { return call("power_off_vm", stop); }
  int clean_up_vm(const STOP_TOKEN& stop) override { return call("clean_up_vm", stop); }
  int pause_vm(const STOP_TOKEN& stop) override { return call("pause_vm", stop); }
  int resume_vm(const STOP_TOKEN& stop) override { return call("resume_vm", stop); }
  // The codes a test names as lasting.
  bool lost_control(int code) const override { return code != 0 && code == lasting_code; }
  int lasting_code = 0;
  void lower_priority() override { call("lower_priority"); }
  void restore_priority() override { call("restore_priority"); }
  double vm_process_cpu_time() override { return call("vm_process_cpu_time"); }
  int take_snapshot(double, const STOP_TOKEN& stop) override { return call("take_snapshot", stop); }
  int delete_stale_snapshots(bool, const STOP_TOKEN& stop) override {
    return call("delete_stale_snapshots", stop);
  }
  int delete_current_snapshot(const STOP_TOKEN& stop) override {
    return call("delete_current_snapshot", stop);
  }
  int set_network_enabled(bool, const STOP_TOKEN& stop) override {
    return call("set_network_enabled", stop);
  }
  int set_network_throttle(int, const STOP_TOKEN& stop) override {
    return call("set_network_throttle", stop);
  }
  int set_cpu_throttle(int, const STOP_TOKEN& stop) override {
    return call("set_cpu_throttle", stop);
  }
  int network_bytes_received(double&, const STOP_TOKEN& stop) override {
    return call("network_bytes_received", stop);
  }
  int network_bytes_sent(double&, const STOP_TOKEN& stop) override {
    return call("network_bytes_sent", stop);
  }
  void report_hypervisor_logs(bool) override { call("report_hypervisor_logs"); }

 private:
  int call(const std::string& name, const STOP_TOKEN& stop = STOP_TOKEN::never()) {
    calls.push_back(name);
    auto during = while_running.find(name);
    if (during != while_running.end()) during->second();
    if (stop.stop_requested()) {
      cut_calls.push_back(name);
      return ERR_ABORTED_ON_EXIT;
    }
    auto result = results.find(name);
    return result == results.end() ? 0 : result->second;
  }
};
