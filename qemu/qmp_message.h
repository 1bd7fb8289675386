// The QEMU machine protocol (QMP) as data: the command lines QEMU VM control
// sends and the reading of the lines QEMU answers with, apart from the socket
// that carries them (qemu/qmp_client.h). Every function is pure; replies are
// read with a JSON library and never trusted to have the expected shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- commands (one JSON object and a line feed each) ----
std::string qmp_command(const std::string& name);
// A monitor command line carried through QMP (savevm, loadvm, delvm).
std::string qmp_human_command(const std::string& command_line);
std::string qmp_set_link(const std::string& device, bool up);

// ---- replies ----
enum class QMP_KIND { INVALID, GREETING, RETURN, ERROR, EVENT };

struct QMP_REPLY {
  QMP_KIND kind = QMP_KIND::INVALID;
  std::string value;        // RETURN: the "return" value as JSON text
  std::string error_class;  // ERROR: "class"
  std::string error_text;   // ERROR: "desc"; EVENT: the event's name
};
// One line of QEMU's output on the socket.
QMP_REPLY parse_qmp_line(const std::string& line);

// The run state of query-status ("running", "paused", "save-vm", ...); false
// when the value is not an object with a "status" text.
bool parse_run_state(const std::string& value, std::string& state);

// The five state flags VM control keeps, from a run state.
struct QEMU_STATE_FLAGS {
  bool online = false;
  bool suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
};
QEMU_STATE_FLAGS qemu_state_flags(const std::string& state);

// One internal snapshot of a disk image.
struct QEMU_SNAPSHOT {
  std::string id;
  std::string name;
};
// The snapshots of the block device named device in a query-block answer,
// oldest first (by their ids, which only grow: their dates follow the host's
// clock); empty when the device or its image is missing.
std::vector<QEMU_SNAPSHOT> parse_snapshots(const std::string& value, const std::string& device);

// The text of a human-monitor-command answer; false when the value is not a text.
bool parse_human_output(const std::string& value, std::string& text);
