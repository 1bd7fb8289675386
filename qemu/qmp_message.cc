#include "qemu/qmp_message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string line_of(const json& message) { return message.dump() + "\n"; }

// The parsed value, or a discarded value when the text is not JSON.
json parse_value(const std::string& text) { return json::parse(text, nullptr, false); }

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A snapshot's place in the order they were taken: qcow2 gives each new
// snapshot an id one above the highest it holds, so the id only grows, while
// the date follows the host's clock, which can step back. An id that is not
// a number comes first, with the oldest.
uint64_t snapshot_order(const std::string& id) {
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(id);
}

}  // namespace

std::string qmp_command(const std::string& name) { return line_of({{"execute", name}}); }

std::string qmp_human_command(const std::string& command_line) {
  return line_of(
      {{"execute", "human-monitor-command"}, {"arguments", {{"command-line", command_line}}}});
}

std::string qmp_set_link(const std::string& device, bool up) {
  return line_of({{"execute", "set_link"}, {"arguments", {{"name", device}, {"up", up}}}});
}

QMP_REPLY parse_qmp_line(const std::string& line) {
  QMP_REPLY reply;
  json message = parse_value(line);
  if (!message.is_object()) return reply;
  if (message.contains("return")) {
    reply.kind = QMP_KIND::RETURN;
    reply.value = message["return"].dump();
  } else if (message.contains("error") && message["error"].is_object()) {
    reply.kind = QMP_KIND::ERROR;
    reply.error_class = text_member(message["error"], "class");
    reply.error_text = text_member(message["error"], "desc");
  } else if (message.contains("event")) {
    reply.kind = QMP_KIND::EVENT;
    reply.error_text = text_member(message, "event");
  } else if (message.contains("QMP")) {
    reply.kind = QMP_KIND::GREETING;
  }
  return reply;
}

bool parse_run_state(const std::string& value, std::string& state) {
  json status = parse_value(value);
  if (!status.is_object() || !status.contains("status") || !status["status"].is_string())
    return false;
  state = status["status"].get<std::string>();
  return true;
}

QEMU_STATE_FLAGS qemu_state_flags(const std::string& state) {
  QEMU_STATE_FLAGS flags;
  // States in which the VM exists and can be controlled; the others (shutdown
  // among them: the guest powered off) count as a VM that is no longer online.
  static const char* const kOnline[] = {
      "running",   "paused",      "prelaunch",      "save-vm", "restore-vm", "debug",   "suspended",
      "inmigrate", "postmigrate", "finish-migrate", "colo",    "io-error",   "watchdog"};
  flags.online = std::find_if(std::begin(kOnline), std::end(kOnline), [&](const char* known) {
                   return state == known;
                 }) != std::end(kOnline);
  // io-error: QEMU stopped the guest when its disk could not be written (a
  // full host disk): no running time, and a resume tries the write again.
  flags.suspended =
      state == "paused" || state == "prelaunch" || state == "suspended" || state == "io-error";
  flags.saving = state == "save-vm";
  flags.restoring = state == "restore-vm";
  flags.crashed = state == "guest-panicked" || state == "internal-error";
  return flags;
}

std::vector<QEMU_SNAPSHOT> parse_snapshots(const std::string& value, const std::string& device) {
  std::vector<QEMU_SNAPSHOT> snapshots;
  json devices = parse_value(value);
  if (!devices.is_array()) return snapshots;
  for (const json& entry : devices) {
    if (!entry.is_object() || text_member(entry, "device") != device) continue;
    auto inserted = entry.find("inserted");
    if (inserted == entry.end() || !inserted->is_object()) break;
    auto image = inserted->find("image");
    if (image == inserted->end() || !image->is_object()) break;
    auto list = image->find("snapshots");
    if (list == image->end() || !list->is_array()) break;
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      QEMU_SNAPSHOT snapshot;
      snapshot.id = text_member(item, "id");
      snapshot.name = text_member(item, "name");
      if (!snapshot.name.empty()) snapshots.push_back(snapshot);
    }
    break;
  }
  std::stable_sort(
      snapshots.begin(), snapshots.end(), [](const QEMU_SNAPSHOT& a, const QEMU_SNAPSHOT& b) {
        return snapshot_order(a.id) < snapshot_order(b.id);
      });
  return snapshots;
}

bool parse_human_output(const std::string& value, std::string& text) {
  json output = parse_value(value);
  if (!output.is_string()) return false;
  text = output.get<std::string>();
  return true;
}
