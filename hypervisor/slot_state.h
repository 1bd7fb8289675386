// The slot's state record vmtender_slot.txt: what an earlier run of the task
// left in the slot for the next one to look up. It names the hypervisor the
// task's VM is made with and that VM, says whether the VM's creation was
// completed, and holds the task's end once one is decided. Start-up writes
// it (durably) once the hypervisor is chosen, before the VM is made; each
// controller records there that its VM was created, and that it is gone;
// the driver records the finish there before its clean-up starts. So a
// restart and the choice of <hypervisor>any</hypervisor> are a lookup.
//
// Each fact is also written, after the record, to the file that held it in
// earlier versions (VirtualBox's vbox_created.txt, the finish record
// vbox_finish.txt; a QEMU VM's folder holds its own settings). A fact the
// record does not hold (a record of the first version, or a record that was
// damaged and begun anew) is read from there: a damaged record is never
// trusted, and costs no fact, and an older vmtender still finds its VM.
#pragma once

#include <optional>
#include <string>

extern const char* const SLOT_STATE_FILENAME;

struct SLOT_STATE {
  std::string hypervisor;  // "virtualbox" or "qemu"
  std::string vm_name;     // the task's VM, "zorva_..."
  // Facts the record may not hold; then the file that held them answers.
  std::optional<bool> created;        // the VM's creation was completed
  std::optional<std::string> finish;  // "" none decided, else "<end kind> <status>"
};

// The record's text: a first line naming the format and its version, then
// one "key=value" line per fact it holds.
std::string slot_state_text(const SLOT_STATE& state);
// False unless the text is a record of a version this release knows, with
// every line sound: a record of another version is never guessed at, it
// counts as damaged. A record of the first version holds no created and no
// finish.
bool parse_slot_state(const std::string& text, SLOT_STATE& state);

// Written to a temporary file, flushed and renamed over the old record.
// 0, ERR_BAD_FORMAT for a state that would not read back (no hypervisor or
// VM of ours), or the error of lib/durable_file.
int write_slot_state(const SLOT_STATE& state, const char* path = SLOT_STATE_FILENAME);
// False when the record is missing or damaged, or is not a regular file (it
// is read without following a link and without waiting on a FIFO).
bool read_slot_state(SLOT_STATE& state, const char* path = SLOT_STATE_FILENAME);

// The slot's record when it is sound and of this hypervisor's VM; else a
// record of that VM that holds no further fact.
SLOT_STATE slot_state_of(const std::string& hypervisor, const std::string& vm_name,
                         const char* path = SLOT_STATE_FILENAME);

// Writes the record as write_slot_state does. A record that cannot be
// brought up to date is removed and the failure logged: the file written
// beside it then answers, never a record left behind by the facts.
int update_slot_state(const SLOT_STATE& state, const char* path = SLOT_STATE_FILENAME);

// The VM of the record is completely created (true) or gone (false), in the
// slot's record; what update_slot_state returns.
int record_vm_created(const std::string& hypervisor, const std::string& vm_name, bool created,
                      const char* path = SLOT_STATE_FILENAME);
