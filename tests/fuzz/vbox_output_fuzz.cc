// What VBoxManage prints, through every pure parser of it: the result code,
// the bounded capture fed in pieces, the VM state, the statistics counters,
// the snapshot list and the version. Input: a byte of choices, then the text.
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "vm/command_runner.h"
#include "vm/vm_control.h"

namespace {

// The text of the first code "(0x...": where it begins and ends.
bool first_code_span(const std::string& text, size_t& begin, size_t& end) {
  begin = text.find("(0x");
  if (begin == std::string::npos) return false;
  end = text.find(')', begin);
  if (end == std::string::npos) end = text.size();
  return true;
}

void check_capture(const std::string& text, uint8_t choice) {
  size_t limit = 1 + choice % 64;
  OUTPUT_CAPTURE capture(limit);
  // Pieces of 1 to 8 bytes, as a pipe may deliver them.
  size_t piece = 1 + choice / 64 * 2;
  for (size_t at = 0; at < text.size(); at += piece) {
    capture.add(text.data() + at, text.size() - at < piece ? text.size() - at : piece);
  }
  FUZZ_CHECK(capture.bytes_seen() == text.size());
  FUZZ_CHECK(capture.text() == text.substr(0, limit));
  FUZZ_CHECK(capture.truncated() == (text.size() > limit));
  // The code is the whole output's, unless the limit cuts through the code's
  // own text (then the digits past the limit are not all known).
  size_t begin, end;
  bool code_cut = first_code_span(text, begin, end) && begin < limit && end >= limit;
  if (!code_cut) FUZZ_CHECK(capture.result_code() == parse_result_code(text));

  OUTPUT_CAPTURE whole;
  whole.add(text.data(), text.size());
  FUZZ_CHECK(whole.text() == text && whole.result_code() == parse_result_code(text));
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
  std::vector<std::string> stale = stale_snapshot_ids(text, false);
  std::vector<std::string> all = stale_snapshot_ids(text, true);
  // The current snapshot is kept: its line is the only one left out.
  FUZZ_CHECK(stale.size() <= all.size());
  for (const std::string& id : all) {
    FUZZ_CHECK(text.find("(UUID: " + id + ")") != std::string::npos);
    FUZZ_CHECK(id.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.byte();
  std::string text = input.rest();

  check_capture(text, choice);
  check_state(text);
  check_snapshots(text);
  FUZZ_CHECK(sum_statistics_counters(text) >= 0);
  parse_hex_code(text);
  int major = -1, minor = -1, release = -1;
  if (parse_version(text, major, minor, release)) {
    FUZZ_CHECK(major >= 0 && minor >= 0 && release >= 0);
  } else {
    FUZZ_CHECK(major == -1 && minor == -1 && release == -1);
  }
  return 0;
}
