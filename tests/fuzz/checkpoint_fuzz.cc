// The checkpoint state file vbox_checkpoint.txt, as a text and as the file
// start-up reads. What reads is written back as the driver writes it, and
// that text reads back to the same values.
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/checkpoint.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/vm_control.h"

namespace {

std::string format(double elapsed, double cpu, int pf, int rd) {
  char line[1024];
  snprintf(line, sizeof line, "%f %f %d %d\n", elapsed, cpu, pf, rd);
  return line;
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
  return 0;
}
