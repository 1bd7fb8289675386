// The files the driver keeps across restarts, as texts and as the files
// start-up reads: the checkpoint state file vbox_checkpoint.txt, the finish
// record vbox_finish.txt and the slot's state record vmtender_slot.txt. What
// reads is written back as the driver writes it, and that reads back to the
// same values.
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/checkpoint.h"
#include "hypervisor/slot_state.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/vm_control.h"

namespace {

std::string format(double elapsed, double cpu, int pf, int rd) {
  char line[1024];
  snprintf(line, sizeof line, "%f %f %d %d\n", elapsed, cpu, pf, rd);
  return line;
}

void check_finish_record(const std::string& text) {
  FINISH_RECORD record;
  record.status = 12345;
  if (!parse_finish_record(text, record)) {
    FUZZ_CHECK(record.status == 12345 && record.vm_name.empty());
    return;
  }
  FUZZ_CHECK(!record.vm_name.empty());
  // The driver's VM names are texts: a name with a NUL byte in a damaged
  // file never matches one, and is not written back.
  if (record.vm_name.find('\0') != std::string::npos) return;
  static const std::string path = fuzz::temp_path("vbox_finish.txt");
  FUZZ_CHECK(write_finish_record(record, path.c_str()) == 0);
  FINISH_RECORD again;
  FUZZ_CHECK(read_finish_record(again, path.c_str()));
  FUZZ_CHECK(again.vm_name == record.vm_name && again.end == record.end);
  FUZZ_CHECK(again.status == record.status);
}

void check_slot_state(const std::string& text) {
  SLOT_STATE state;
  state.vm_name = "zorva_untouched";
  if (!parse_slot_state(text, state)) {
    FUZZ_CHECK(state.vm_name == "zorva_untouched" && !state.created && !state.finish);
    return;
  }
  static const std::string path = fuzz::temp_path("vmtender_slot.txt");
  FUZZ_CHECK(write_slot_state(state, path.c_str()) == 0);
  SLOT_STATE again;
  FUZZ_CHECK(read_slot_state(again, path.c_str()));
  FUZZ_CHECK(again.hypervisor == state.hypervisor && again.vm_name == state.vm_name);
  FUZZ_CHECK(again.created == state.created && again.finish == state.finish);
  FUZZ_CHECK(slot_state_text(again) == slot_state_text(state));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  double elapsed = -1, cpu = -1;
  int pf = -1, rd = -1;
  bool ok = parse_checkpoint(text.c_str(), elapsed, cpu, pf, rd);
  if (!ok) {
    FUZZ_CHECK(elapsed == -1 && cpu == -1 && pf == -1 && rd == -1);
  } else {
    FUZZ_CHECK(std::isfinite(elapsed) && std::isfinite(cpu));
    std::string written = format(elapsed, cpu, pf, rd);
    double e2, c2;
    int pf2, rd2;
    FUZZ_CHECK(parse_checkpoint(written.c_str(), e2, c2, pf2, rd2));
    FUZZ_CHECK(pf2 == pf && rd2 == rd);
    FUZZ_CHECK(format(e2, c2, pf2, rd2) == written);
  }

  // The file gives what its text gives (the file is read up to 4096 bytes).
  static const std::string path = fuzz::temp_path("vbox_checkpoint.txt");
  fuzz::write_file(path, text.substr(0, 4096));
  double file_elapsed, file_cpu;
  VM_CONTROL vm;
  read_checkpoint(file_elapsed, file_cpu, vm, path.c_str());
  if (ok && text.size() <= 4096) {
    FUZZ_CHECK(file_elapsed == elapsed && file_cpu == cpu);
    FUZZ_CHECK(vm.pf_host_port == pf && vm.remote_desktop_port == rd);
  } else if (!ok && text.size() <= 4096) {
    FUZZ_CHECK(file_elapsed == 0 && file_cpu == 0);
    FUZZ_CHECK(vm.pf_host_port == 0 && vm.remote_desktop_port == 0);
  }
  check_finish_record(text);
  check_slot_state(text);
  return 0;
}
