// One line of /proc/<pid>/stat, as the CPU accounting reads it. The command
// between the parentheses is chosen by the process itself, so it may hold
// anything a file name can.
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/process_tree.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  PROCINFO info;
  info.id = -12345;
  if (!parse_proc_stat(line.c_str(), 4242, 4096, info)) {
    FUZZ_CHECK(info.id == -12345);
    return 0;
  }
  FUZZ_CHECK(memchr(info.command, '\0', sizeof info.command) != nullptr);
  FUZZ_CHECK(info.page_fault_count >= 0);
  FUZZ_CHECK(std::isfinite(info.user_time) && std::isfinite(info.kernel_time));
  FUZZ_CHECK(std::isfinite(info.working_set_size) && std::isfinite(info.swap_size));
  FUZZ_CHECK(info.children.empty());
  // The command is what stands between the first '(' and the last ')'.
  std::string text = line.c_str();
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  FUZZ_CHECK(open != std::string::npos && close != std::string::npos && open < close);
  FUZZ_CHECK(text.compare(open + 1, strlen(info.command), info.command) == 0);
  return 0;
}
