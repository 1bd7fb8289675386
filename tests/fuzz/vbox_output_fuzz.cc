// What VBoxManage prints, through every pure parser of it: the result code,
// the bounded capture fed in pieces, the machine-readable values, the VM
// state, the registration, the statistics counters, the snapshot list, the
// version and the host's warnings. Input: a byte of choices, then the text.
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "vm/command_runner.h"
#include "vm/vm_control.h"

namespace {

void check_codes(const std::string& text, uint8_t choice) {
  int32_t ok_code = parse_result_code(text, true);
  int32_t failed_code = parse_result_code(text, false);
  // A run that succeeded has a code only from its error lines; a failed run
  // always has one.
  if (text.find("VBoxManage: error:") == std::string::npos) FUZZ_CHECK(ok_code == 0);
  FUZZ_CHECK(failed_code != 0);
  is_service_unreachable(failed_code, text);

  size_t limit = 1 + choice % 64;
  OUTPUT_CAPTURE capture(limit);
  // Pieces of 1 to 7 bytes, as a pipe may deliver them: the code is the
  // whole output's wherever the pieces and the limit cut it.
  size_t piece = 1 + choice / 64 * 2;
  for (size_t at = 0; at < text.size(); at += piece) {
    capture.add(text.data() + at, text.size() - at < piece ? text.size() - at : piece);
  }
  FUZZ_CHECK(capture.bytes_seen() == text.size());
  FUZZ_CHECK(capture.text() == text.substr(0, limit));
  FUZZ_CHECK(capture.truncated() == (text.size() > limit));
  FUZZ_CHECK(capture.result_code(true) == ok_code);
  FUZZ_CHECK(capture.result_code(false) == failed_code);
}

void check_values(const std::string& text) {
  for (const char* key : {"VMState", "UUID", "name"}) {
    std::string value = "unchanged";
    if (machine_readable_value(text, key, value)) {
      FUZZ_CHECK(value.find('\n') == std::string::npos);
      FUZZ_CHECK(text.find(std::string(key) + "=\"" + value + "\"") != std::string::npos);
    } else {
      FUZZ_CHECK(value == "unchanged");
    }
  }
  std::string uuid;
  registration_state(text, "zorva_0123456789abcdef", uuid);
  FUZZ_CHECK(version_from_output(text).find('\n') == std::string::npos);
  std::string warning = vboxdrv_warning_in(text);
  FUZZ_CHECK(warning.empty() || text.find(warning) != std::string::npos);
  extension_pack_listed(text);
}

void check_state(const std::string& text) {
  std::string state = "unchanged";
  if (parse_vm_state(text, state)) {
    FUZZ_CHECK(text.find("VMState=\"" + state + "\"") != std::string::npos);
    FUZZ_CHECK(state.find('"') == std::string::npos);
  } else {
    FUZZ_CHECK(state == "unchanged");
  }
  bool known = false;
  VM_STATE_FLAGS flags = vm_state_flags(state, known);
  if (!known) {
    FUZZ_CHECK(!flags.online && !flags.suspended && !flags.saving && !flags.restoring &&
               !flags.crashed);
  }
}

void check_snapshots(const std::string& text) {
  std::vector<LISTED_SNAPSHOT> listed = listed_snapshots(text);
  std::vector<std::string> all, stale;
  for (const LISTED_SNAPSHOT& snapshot : listed) {
    FUZZ_CHECK(text.find("(UUID: " + snapshot.id + ")") != std::string::npos);
    FUZZ_CHECK(snapshot.id.find('\n') == std::string::npos);
    all.push_back(snapshot.id);
    if (!snapshot.current) stale.push_back(snapshot.id);
  }
  // The current snapshot is kept: only its line is left out.
  FUZZ_CHECK(stale_snapshot_ids(text, true) == all);
  FUZZ_CHECK(stale_snapshot_ids(text, false) == stale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.byte();
  std::string text = input.rest();

  check_codes(text, choice);
  check_values(text);
  check_state(text);
  check_snapshots(text);
  FUZZ_CHECK(sum_statistics_counters(text) >= 0);
  int major = -1, minor = -1, release = -1;
  if (parse_version(text, major, minor, release)) {
    FUZZ_CHECK(major >= 0 && minor >= 0 && release >= 0);
  } else {
    FUZZ_CHECK(major == -1 && minor == -1 && release == -1);
  }
  return 0;
}
