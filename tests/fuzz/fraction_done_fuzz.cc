// The progress file the guest writes into the shared directory, read as the
// control loop reads it every pass: whatever it holds, the fraction stays
// within [0, 1].
#include <cmath>
#include <string>

#include "driver/shared_files.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/vm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::temp_path("progress.txt");
  fuzz::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  VM_CONTROL vm;
  vm.fraction_done_filename = path;
  double fraction_done = 0.5;
  read_fraction_done_file(fraction_done, vm);
  FUZZ_CHECK(fraction_done >= 0 && fraction_done <= 1);
  return 0;
}
