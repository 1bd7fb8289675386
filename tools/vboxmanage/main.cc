// VBoxManage stand-in: answers the VBoxManage commands vmtender issues, keeps
// VMs and media registered across calls in the VirtualBox user home, and runs
// a detached process in place of each started VM. Tests and the demo put it
// first on PATH instead of VirtualBox. See tools/vboxmanage/README.md.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/vboxmanage/commands.h"
#include "tools/vboxmanage/text_format.h"
#include "tools/vboxmanage/vm_process.h"

using namespace vboxstandin;

namespace {

void write_out(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line per call, with its arguments as given, so tests can check what ran.
void log_call(const Home& home, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = quote_arguments(args) + "\n";
  int fd = open(home.calls_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_out(fd, line);
  close(fd);
}

// The VM a command names, for rules that write into its log.
const std::string* named_vm(const std::vector<std::string>& args) {
  static const char* const with_vm[] = {
      "showvminfo",   "modifyvm", "storagectl", "storageattach", "bandwidthctl",
      "unregistervm", "startvm",  "controlvm",  "snapshot",      "debugvm"};
  if (args.size() >= 3 && args[0] == "sharedfolder") return &args[2];
  if (args.size() < 2) return nullptr;
  for (const char* c : with_vm)
    if (args[0] == c) return &args[1];
  return nullptr;
}

// Writes a rule's log lines into the VBox.log of the VM the command names.
void write_rule_log(Call& call, const Rule& rule) {
  const std::string* vm_id = named_vm(call.args);
  Vm* vm = vm_id ? call.registry.find_vm(*vm_id) : nullptr;
  if (!vm || rule.log.empty()) return;
  double stamp =
      state_has_process(vm->state) ? static_cast<double>(time(nullptr)) - vm->state_since : 0;
  for (const auto& line : rule.log) append_vm_log(vm->log_path(), stamp, line);
}

// Fires the first scenario rule that matches and still has uses left; null
// when none does. answered says whether the rule replaces the command.
const Rule* fire_rule(Call& call, bool& answered, int& status) {
  answered = false;
  const auto& rules = call.scenario.rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    int number = static_cast<int>(i) + 1;
    if (!rule_matches(rule, call.args)) continue;
    if (rule.times > 0 && call.registry.hits(number) >= rule.times) continue;
    call.registry.add_hit(number);
    bool failed = false;
    for (const auto& line : rule.output) {
      bool to_err = line.compare(0, 18, "VBoxManage: error:") == 0;
      (to_err ? call.err : call.out) += line + "\n";
      failed = failed || to_err || line.find("(0x") != std::string::npos;
    }
    if (!rule.then_run) {
      answered = true;
      status = rule.exit_status >= 0 ? rule.exit_status : failed ? 1 : 0;
    }
    return &rule;
  }
  return nullptr;
}

void sleep_for(double seconds) {
  struct timespec rest;
  rest.tv_sec = static_cast<time_t>(seconds);
  rest.tv_nsec = static_cast<long>((seconds - static_cast<double>(rest.tv_sec)) * 1e9);
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Leaves a process behind that keeps standard output and error open for that
// long, as a service VirtualBox starts on demand can: a caller that reads the
// output to its end waits for it.
void leave_output_held(double seconds) {
  pid_t pid = fork();
  if (pid != 0) return;  // the call ends as usual (a failed fork holds nothing)
  sleep_for(seconds);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], VM_PROCESS_FLAG) == 0) return vm_process_main(argc, argv);

  Call call;
  int first = 1;
  while (first < argc && (strcmp(argv[first], "-q") == 0 || strcmp(argv[first], "--nologo") == 0 ||
                          strcmp(argv[first], "-nologo") == 0))
    ++first;
  call.args.assign(argv + first, argv + argc);

  std::string error;
  if (!find_home(call.home, error)) {
    vbox_error(call.err, "Failed to initialize COM: " + error, E_FAIL_CODE, "VirtualBoxClientWrap");
    write_out(2, call.err);
    return 1;
  }
  log_call(call.home, argc, argv);
  if (!load_scenario(call.scenario, error)) {
    vbox_error(call.err, "Stand-in scenario: " + error, E_FAIL_CODE, "VirtualBoxClientWrap");
    write_out(2, call.err);
    return 1;
  }
  int status = 1;
  const Rule* rule = nullptr;
  if (call.open_registry()) {
    bool answered = false;
    rule = fire_rule(call, answered, status);
    if (!answered) status = run_command(call);
    // After the command, so that a start's fresh VBox.log gets the lines.
    if (rule && call.lock.held()) write_rule_log(call, *rule);
    if (!call.close_registry() && status == 0) status = 1;
    // The registry is free meanwhile, so other calls go on as they would.
    if (rule && rule->delay_seconds > 0) sleep_for(rule->delay_seconds);
  }
  write_out(1, call.out);
  write_out(2, call.err);
  if (rule && rule->linger_seconds > 0) leave_output_held(rule->linger_seconds);
  return status;
}
