/*
 * Carries one command from the locked registry to its handler and back. open_registry takes the
 * lock, loads the registry and keeps its text; run_command picks the handler by name;
 * close_registry compares the text, saves on a change and releases the lock. Handlers share the
 * Call, add to its out and err, and return the exit status. The helpers below give them common
 * error reports, option reading and path checks.
 */
#include "tools/vboxmanage/commands.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

// After a false return the lock is not held, so close_registry must not follow.
bool Call::open_registry() {
  if (!lock.acquire(home, 60)) {
    service_unreachable(err);  // the service did not answer in time
    return false;
  }
  std::string error;
  if (!load_registry(home, registry, error)) {
    vbox_error(err, "Failed to load the global settings: " + error, E_FAIL_CODE, "VirtualBoxWrap");
    lock.release();
    return false;
  }
  // The copy is formatted from the loaded registry, not taken from the file, so a mere difference
  // in layout does not count as a change.
  loaded = format_registry(registry);
  return true;
}

bool Call::close_registry() {
  bool changed = format_registry(registry) != loaded;
  // A VM's config_changed flag forces a save even when the registry's text is the same.
  for (const auto& vm : registry.vms) changed = changed || vm.config_changed;
  bool ok = true;
  if (changed) {
    std::string error;
    ok = save_registry(home, registry, error);
    // Renewing the copy keeps a second close from saving the same state again. After a failed save
    // the old copy stays, so the change still shows as unsaved, and the lock is released either
    // way.
    if (ok)
      loaded = format_registry(registry);
    else
      vbox_error(err, "Failed to save the settings: " + error, FILE_ERROR, "VirtualBoxWrap");
  }
  lock.release();
  return ok;
}

int run_command(Call& call) {
  // The warning goes out before the arguments are looked at, so it also precedes a syntax error.
  call.out += kernel_driver_warning(call.scenario);
  if (call.args.empty()) return syntax_error(call, "No command given");
  const std::string& name = call.args[0];
  struct Entry {
    const char* name;
    int (*handler)(Call&);
  };
  static const Entry table[] = {
      {"--version", cmd_version},
      {"-v", cmd_version},
      {"list", cmd_list},
      {"showvminfo", cmd_showvminfo},
      {"showhdinfo", cmd_showhdinfo},
      {"showmediuminfo", cmd_showhdinfo},
      {"createvm", cmd_createvm},
      {"registervm", cmd_registervm},
      {"unregistervm", cmd_unregistervm},
      {"modifyvm", cmd_modifyvm},
      {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach},
      {"bandwidthctl", cmd_bandwidthctl},
      {"sharedfolder", cmd_sharedfolder},
      {"closemedium", cmd_closemedium},
      {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm},
      {"snapshot", cmd_snapshot},
      {"debugvm", cmd_debugvm},
  };
  // Names must match exactly. The handler still finds the command name in args[0], so its own
  // arguments start at 1. A new command needs a row in the table and a declaration in the header.
  for (const auto& entry : table)
    if (name == entry.name) return entry.handler(call);
  return syntax_error(call, "Invalid command '" + name + "'");
}

// Handlers can return this result directly as their exit status.
int syntax_error(Call& call, const std::string& message) {
  const std::string command = call.args.empty() ? "<command>" : call.args[0];
  call.err += "Usage:\n\nVBoxManage " + command + " ...\n\n";
  vbox_error_without_code(call.err, message);
  return 2;  // RTEXITCODE_SYNTAX
}

// A null result has already been reported, so the caller just returns its failure status.
Vm* find_vm_or_report(Call& call, const std::string& name_or_uuid) {
  Vm* vm = call.registry.find_vm(name_or_uuid);
  if (!vm) {
    vbox_error(call.err, "Could not find a registered machine named '" + name_or_uuid + "'",
               OBJECT_NOT_FOUND, "VirtualBoxWrap");
    call.err +=
        "VBoxManage: error: Context: \"FindMachine(Bstr(a->argv[0]).raw(), "
        "machine.asOutParam())\" at line 1 of file VBoxManage.cpp\n";
  }
  return vm;
}

int session_locked(Call& call, const Vm& vm) {
  vbox_error(call.err,
             "The machine '" + vm.name + "' is already locked for a session (or being unlocked)",
             INVALID_OBJECT_STATE);
  call.err +=
      "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 1 "
      "of file VBoxManage.cpp\n";
  return 1;
}

// The caller makes sure that i is within args. "--memory=512" gives "512" and moves i by 1;
// "--memory" followed by "512" gives the same value and moves it by 2. The next argument is taken
// whatever it looks like. When none is left the result is false and i stays put.
bool option_value(const std::vector<std::string>& args, size_t& i, std::string& value) {
  const std::string& arg = args[i];
  size_t eq = arg.find('=');
  // The split is at the first equals sign, so "--a=b=c" gives "b=c", and "--a=" gives an empty
  // value and still succeeds.
  if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
    value = arg.substr(eq + 1);
    ++i;
    return true;
  }
  if (i + 1 >= args.size()) return false;
  value = args[i + 1];
  i += 2;
  return true;
}

bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  long n = strtol(text.c_str(), &end, 10);
  // The range is symmetric: -2147483648 is refused although an int could hold it. Text such as
  // "12x" fails the end check, and value is written only on success.
  if (errno != 0 || *end != '\0' || n < -2147483647L || n > 2147483647L) return false;
  value = static_cast<int>(n);
  return true;
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string absolute(const std::string& path) {
  // An empty path stays empty, so a value that was not given does not turn into the current
  // directory. Parts such as ".." are kept: "../a" called from "/w" gives "/w/../a".
  if (path.empty() || path[0] == '/') return path;
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return path;
  return std::string(buffer) + "/" + path;
}

}  // namespace vboxstandin
