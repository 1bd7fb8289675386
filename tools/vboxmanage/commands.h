// The VBoxManage commands the stand-in answers, and what one call works on:
// the user home, the scenario, the registry (held under its lock for the whole
// call, except while a command waits for a VM process) and the two output
// streams. main.cc reads the arguments, fires scenario rules and dispatches.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/scenario.h"
#include "tools/vboxmanage/state_store.h"

namespace vboxstandin {

struct Call {
  Home home;
  Scenario scenario;
  Registry registry;
  StateLock lock;
  std::string loaded;             // the registry's text as loaded, to save only on a change
  std::vector<std::string> args;  // the command and its arguments (options like -q removed)
  std::string out;                // standard output
  std::string err;                // standard error

  // Takes the lock and reads the registry; false (with a report in err) when
  // the service cannot be reached.
  bool open_registry();
  // Saves the registry when it changed and releases the lock; false (with a
  // report in err) when it cannot be written.
  bool close_registry();
};

// Runs args[0]; returns the exit status. The lock is held on entry and exit.
int run_command(Call& call);

// ---- helpers shared by the handlers ----
// A usage text and "VBoxManage: error: <message>", without a code; exit status 2.
int syntax_error(Call& call, const std::string& message);
// The VM named (or with that UUID), or null with VirtualBox's not-found report.
Vm* find_vm_or_report(Call& call, const std::string& name_or_uuid);
// The report VirtualBox gives when another session holds the VM's lock.
int session_locked(Call& call, const Vm& vm);
// "--name value" or "--name=value" at args[i]: advances i past it.
bool option_value(const std::vector<std::string>& args, size_t& i, std::string& value);
bool parse_int(const std::string& text, int& value);
// Files and folders.
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// The absolute form of a path as the caller means it (relative to the caller's directory).
std::string absolute(const std::string& path);

// The warning VirtualBox's wrapper prints before every command on a host
// without its kernel driver ("" with the driver), in the wording of the
// version and package played.
std::string kernel_driver_warning(const Scenario& scenario);

// ---- handlers (commands_query.cc) ----
int cmd_version(Call& call);
int cmd_list(Call& call);
int cmd_showvminfo(Call& call);
int cmd_showhdinfo(Call& call);

// ---- handlers (commands_config.cc) ----
int cmd_createvm(Call& call);
int cmd_registervm(Call& call);
int cmd_unregistervm(Call& call);
int cmd_modifyvm(Call& call);
int cmd_storagectl(Call& call);
int cmd_storageattach(Call& call);
int cmd_bandwidthctl(Call& call);
int cmd_sharedfolder(Call& call);
int cmd_closemedium(Call& call);

// ---- handlers (commands_run.cc) ----
int cmd_startvm(Call& call);
int cmd_controlvm(Call& call);
int cmd_snapshot(Call& call);
int cmd_debugvm(Call& call);

}  // namespace vboxstandin
