#include "hypervisor/slot_state.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "lib/driver_log.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "lib/foreign_file.h"

const char* const SLOT_STATE_FILENAME = "vmtender_slot.txt";

namespace {

// The first version held the hypervisor and the VM only.
const char kFirstFormatLine[] = "vmtender slot state 1";
const char kFormatLine[] = "vmtender slot state 2";
// A sound record is a few lines; anything larger is not one.
constexpr size_t kMaxRecordBytes = 4096;

// A name start-up derives: "zorva_" and letters, digits or '_'.
bool is_vm_name(const std::string& name) {
  if (name.compare(0, 6, "zorva_") != 0 || name.size() == 6) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// "none", or an end kind's name (lower case and '_') and a status in int range.
bool parse_finish(const std::string& value, std::string& finish) {
  if (value == "none") {
    finish.clear();
    return true;
  }
  const size_t space = value.find(' ');
  if (space == 0 || space == std::string::npos) return false;
  for (size_t i = 0; i < space; ++i) {
    if (!islower(static_cast<unsigned char>(value[i])) && value[i] != '_') return false;
  }
  const std::string status = value.substr(space + 1);
  if (status.empty() || status.size() > 11) return false;
  char* end = nullptr;
  // At most 11 characters: a long long holds it on every host, where a
  // 32-bit long would clamp it into range.
  long long number = strtoll(status.c_str(), &end, 10);
  if (*end != '\0' || !(isdigit(static_cast<unsigned char>(status[0])) || status[0] == '-') ||
      number < INT_MIN || number > INT_MAX) {
    return false;
  }
  finish = value;
  return true;
}

bool is_sound(const SLOT_STATE& state) {
  std::string finish;
  return (state.hypervisor == "virtualbox" || state.hypervisor == "qemu") &&
         is_vm_name(state.vm_name) &&
         (!state.finish || state.finish->empty() || parse_finish(*state.finish, finish));
}

}  // namespace

std::string slot_state_text(const SLOT_STATE& state) {
  std::string text = std::string(kFormatLine) + "\nhypervisor=" + state.hypervisor +
                     "\nvm=" + state.vm_name + "\n";
  if (state.created) text += std::string("created=") + (*state.created ? "yes" : "no") + "\n";
  if (state.finish) text += "finish=" + (state.finish->empty() ? "none" : *state.finish) + "\n";
  return text;
}

bool parse_slot_state(const std::string& text, SLOT_STATE& state) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return false;
  const bool first_version = line == kFirstFormatLine;
  if (!first_version && line != kFormatLine) return false;
  SLOT_STATE read;
  bool have_hypervisor = false, have_vm = false;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "hypervisor" && !have_hypervisor) {
      read.hypervisor = value;
      have_hypervisor = true;
    } else if (key == "vm" && !have_vm) {
      read.vm_name = value;
      have_vm = true;
    } else if (key == "created" && !first_version && !read.created &&
               (value == "yes" || value == "no")) {
      read.created = value == "yes";
    } else if (key == "finish" && !first_version && !read.finish) {
      std::string finish;
      if (!parse_finish(value, finish)) return false;
      read.finish = finish;
    } else {
      return false;
    }
  }
  // A record cut short loses its last line end.
  if (text.empty() || text.back() != '\n') return false;
  if (!have_hypervisor || !have_vm || !is_sound(read)) return false;
  state = read;
  return true;
}

int write_slot_state(const SLOT_STATE& state, const char* path) {
  if (!is_sound(state)) return ERR_BAD_FORMAT;
  return write_file_durably(path, slot_state_text(state));
}

bool read_slot_state(SLOT_STATE& state, const char* path) {
  std::string text;
  if (read_record_file(path, text, kMaxRecordBytes) != 0) return false;
  return parse_slot_state(text, state);
}

SLOT_STATE slot_state_of(const std::string& hypervisor, const std::string& vm_name,
                         const char* path) {
  SLOT_STATE state;
  if (read_slot_state(state, path) && state.hypervisor == hypervisor && state.vm_name == vm_name) {
    return state;
  }
  state = SLOT_STATE();
  state.hypervisor = hypervisor;
  state.vm_name = vm_name;
  return state;
}

int update_slot_state(const SLOT_STATE& state, const char* path) {
  int retval = write_slot_state(state, path);
  if (retval == 0 || retval == ERR_BAD_FORMAT) return retval;
  // A record left as it was would contradict the file written after it.
  const int removed = delete_file_durably(path);
  driver_log("WARNING: Could not update %s (%s)%s.\n", path, describe_code(retval).c_str(),
             removed == 0 ? ": it is removed, and the files beside it answer for the task"
                          : ", nor remove it");
  return retval;
}

int record_vm_created(const std::string& hypervisor, const std::string& vm_name, bool created,
                      const char* path) {
  SLOT_STATE state = slot_state_of(hypervisor, vm_name, path);
  if (state.created == created) return 0;
  state.created = created;
  return update_slot_state(state, path);
}
