#include "qemu/qmp_message.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// dump() without indentation writes one line and escapes line feeds inside texts, so the one added
// here is the only one and marks the command's end.
std::string line_of(const json& message) { return message.dump() + "\n"; }

// The parsed value, or a discarded value when the text is not JSON.
json parse_value(const std::string& text) { return json::parse(text, nullptr, false); }

// A missing member and one of another type both give an empty text, so callers need no check of
// their own. The object must be a JSON object.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object member key of object, or null when it is missing or no object.
const json* object_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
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

std::string qmp_set_link(const std::string& device, bool up) {
  return line_of({{"execute", "set_link"}, {"arguments", {{"name", device}, {"up", up}}}});
}

std::string qmp_with_id(const std::string& command, int64_t id) {
  json message = parse_value(command);
  if (!message.is_object()) return command;
  message["id"] = id;
  return line_of(message);
}

QMP_REPLY parse_qmp_line(const std::string& line) {
  QMP_REPLY reply;
  json message = parse_value(line);
  if (!message.is_object()) return reply;
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) reply.id = id->get<int64_t>();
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
    auto data = message.find("data");
    reply.value = data != message.end() && data->is_object() ? data->dump() : "{}";
  } else if (message.contains("QMP")) {
    reply.kind = QMP_KIND::GREETING;
  }
  return reply;
}

bool parse_run_state(const std::string& value, std::string& state) {
  json status = parse_value(value);
  // On false, state keeps what it held before.
  if (!status.is_object() || !status.contains("status") || !status["status"].is_string())
    return false;
  state = status["status"].get<std::string>();
  return true;
}

bool qmp_event_changes_run_state(const std::string& event) {
  static const char* const kStateEvents[] = {
      "STOP",           "RESUME",            "SHUTDOWN",       "RESET",   "POWERDOWN",
      "GUEST_PANICKED", "GUEST_CRASHLOADED", "BLOCK_IO_ERROR", "SUSPEND", "WAKEUP",
      "WATCHDOG",       "JOB_STATUS_CHANGE"};
  return std::find_if(std::begin(kStateEvents), std::end(kStateEvents),
                      [&](const char* known) { return event == known; }) != std::end(kStateEvents);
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

bool parse_disk_snapshots(const std::string& value, const std::string& device,
                          QEMU_DISK_SNAPSHOTS& disk) {
  disk = QEMU_DISK_SNAPSHOTS();
  json devices = parse_value(value);
  if (!devices.is_array()) return false;
  auto entry = std::find_if(devices.begin(), devices.end(), [&](const json& d) {
    return d.is_object() && text_member(d, "device") == device;
  });
  if (entry == devices.end()) return false;
  const json* inserted = object_member(*entry, "inserted");
  const json* image = inserted ? object_member(*inserted, "image") : nullptr;
  if (!image) return false;
  disk.node = text_member(*inserted, "node-name");
  auto list = image->find("snapshots");
  if (list != image->end() && list->is_array()) {
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      QEMU_SNAPSHOT snapshot{text_member(item, "id"), text_member(item, "name")};
      if (!snapshot.name.empty()) disk.snapshots.push_back(snapshot);
    }
  }
  std::stable_sort(disk.snapshots.begin(), disk.snapshots.end(),
                   [](const QEMU_SNAPSHOT& a, const QEMU_SNAPSHOT& b) {
                     return snapshot_order(a.id) < snapshot_order(b.id);
                   });
  return !disk.node.empty();
}

const char* snapshot_job_name(SNAPSHOT_JOB kind) {
  switch (kind) {
    case SNAPSHOT_JOB::SAVE:
      return "save";
    case SNAPSHOT_JOB::LOAD:
      return "load";
    case SNAPSHOT_JOB::DELETE:
      return "delete";
  }
  return "";
}

std::string qmp_snapshot_job(SNAPSHOT_JOB kind, const std::string& job_id, const std::string& tag,
                             const std::string& node) {
  json arguments = {{"job-id", job_id}, {"tag", tag}, {"devices", json::array({node})}};
  if (kind != SNAPSHOT_JOB::DELETE) arguments["vmstate"] = node;
  return line_of(
      {{"execute", std::string("snapshot-") + snapshot_job_name(kind)}, {"arguments", arguments}});
}

std::string qmp_job_command(const std::string& command, const std::string& job_id) {
  return line_of({{"execute", command}, {"arguments", {{"id", job_id}}}});
}

QEMU_JOB_STATE parse_job_state(const std::string& value, const std::string& job_id) {
  QEMU_JOB_STATE state;
  json jobs = parse_value(value);
  if (!jobs.is_array()) return state;
  for (const json& job : jobs) {
    if (!job.is_object() || text_member(job, "id") != job_id) continue;
    state.listed = true;
    state.status = text_member(job, "status");
    state.error = text_member(job, "error");
    break;
  }
  return state;
}

std::vector<std::string> parse_migration_blockers(const std::string& value) {
  std::vector<std::string> reasons;
  json info = parse_value(value);
  if (!info.is_object()) return reasons;
  auto list = info.find("blocked-reasons");
  if (list == info.end() || !list->is_array()) return reasons;
  for (const json& reason : *list) {
    if (reason.is_string() && !reason.get<std::string>().empty())
      reasons.push_back(reason.get<std::string>());
  }
  return reasons;
}
