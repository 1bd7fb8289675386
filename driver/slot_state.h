// The slot's state record vmtender_slot.txt: what an earlier run of the task
// left in the slot for the next one to look up, the hypervisor its VM is
// made with and that VM's name. Start-up writes it (durably) once the
// hypervisor is chosen, before the VM is made, so that a restart and the
// choice of <hypervisor>any</hypervisor> are a lookup instead of a probe of
// each hypervisor's files. A slot without the record (one of an older
// version) is still probed.
#pragma once

#include <string>

extern const char* const SLOT_STATE_FILENAME;

struct SLOT_STATE {
  std::string hypervisor;  // "virtualbox" or "qemu"
  std::string vm_name;     // the task's VM, "zorva_..."
};

// The record's text: a first line naming the format and its version, then
// one "key=value" line per field.
std::string slot_state_text(const SLOT_STATE& state);
// False unless the text is a record of this version with every field sound:
// a record of another version is never guessed at, it counts as damaged.
bool parse_slot_state(const std::string& text, SLOT_STATE& state);

// Written to a temporary file, flushed and renamed over the old record.
// 0, or the error of lib/durable_file.
int write_slot_state(const SLOT_STATE& state, const char* path = SLOT_STATE_FILENAME);
// False when the record is missing or damaged, or is not a regular file (it
// is read without following a link and without waiting on a FIFO).
bool read_slot_state(SLOT_STATE& state, const char* path = SLOT_STATE_FILENAME);
