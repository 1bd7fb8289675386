// What QEMU sends back on its monitor socket and what the guest writes on its
// serial console, through QEMU VM control's pure readers. Input: a byte of
// choices, then the text.
#include <string>

#include "qemu/console_log.h"
#include "qemu/qmp_message.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void check_reply(const std::string& line) {
  QMP_REPLY reply = parse_qmp_line(line);
  std::string value = reply.kind == QMP_KIND::RETURN ? reply.value : line;
  std::string state = "unchanged";
  if (!parse_run_state(value, state)) FUZZ_CHECK(state == "unchanged");
  qemu_state_flags(state);
  QEMU_DISK_SNAPSHOTS disk;
  if (!parse_disk_snapshots(value, "disk0", disk)) FUZZ_CHECK(disk.node.empty());
  QEMU_JOB_STATE job = parse_job_state(value, "zorva-save-1");
  if (!job.listed) FUZZ_CHECK(job.status.empty() && job.error.empty());
  for (const std::string& reason : parse_migration_blockers(value)) FUZZ_CHECK(!reason.empty());
}

// Lines come out cut to their bound, in printable characters and tabs only,
// and whatever the pieces, the same lines.
void check_console(const std::string& bytes, uint8_t choice) {
  size_t max_line = 1 + choice % 80;
  CONSOLE_LINES whole(max_line);
  std::vector<std::string> lines = whole.add(bytes);
  CONSOLE_LINES pieces(max_line);
  std::vector<std::string> in_pieces;
  size_t piece = 1 + choice / 80;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    for (std::string& line : pieces.add(bytes.substr(at, piece))) in_pieces.push_back(line);
  }
  FUZZ_CHECK(lines == in_pieces);
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.size() <= max_line);
    for (char c : line) FUZZ_CHECK((c >= 0x20 && c < 0x7f) || c == '\t');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.byte();
  std::string text = input.rest();
  check_reply(text);
  check_console(text, choice);
  return 0;
}
