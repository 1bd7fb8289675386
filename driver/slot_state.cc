/*
 * Turns the slot's state record into text and back, and keeps that text on disk. Writing formats
 * the fields unchecked and replaces the file durably. Reading takes a bounded amount and hands it
 * to a strict parser, so an unsound field is noticed only then.
 */
#include "driver/slot_state.h"

#include <cctype>
#include <sstream>

#include "lib/durable_file.h"
#include "lib/foreign_file.h"

const char* const SLOT_STATE_FILENAME = "vmtender_slot.txt";

namespace {

const char kFormatLine[] = "vmtender slot state 1";
// A sound record is a few lines; anything larger is not one.
constexpr size_t kMaxRecordBytes = 4096;

// A name start-up derives: "zorva_" and letters, digits or '_'.
bool is_vm_name(const std::string& name) {
  // The bare prefix is 6 characters long, so "zorva_" is refused and "zorva_1" passes.
  if (name.compare(0, 6, "zorva_") != 0 || name.size() == 6) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string slot_state_text(const SLOT_STATE& state) {
  return std::string(kFormatLine) + "\nhypervisor=" + state.hypervisor + "\nvm=" + state.vm_name +
         "\n";
}

bool parse_slot_state(const std::string& text, SLOT_STATE& state) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFormatLine) return false;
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
    } else {
      // A repeated key lands here just as an unknown one does, so a field added to the writer
      // needs its own branch above.
      return false;
    }
  }
  // A record cut short loses its last line end.
  if (text.empty() || text.back() != '\n') return false;
  if (!have_hypervisor || !have_vm) return false;
  if (read.hypervisor != "virtualbox" && read.hypervisor != "qemu") return false;
  if (!is_vm_name(read.vm_name)) return false;
  // Assigned only after every check, so a false return leaves the caller's state untouched.
  state = read;
  return true;
}

int write_slot_state(const SLOT_STATE& state, const char* path) {
  return write_file_durably(path, slot_state_text(state));
}

bool read_slot_state(SLOT_STATE& state, const char* path) {
  std::string text;
  if (read_foreign_file(path, text, kMaxRecordBytes) != 0) return false;
  return parse_slot_state(text, state);
}
