// The set-up every fuzz target shares, run once before the first input.
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/process_utils.h"

namespace {

void no_sleep(double) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parsers write their notices to stderr: at millions of runs that is
  // only noise. Sanitizer and fuzzer reports still reach the terminal (they
  // write to the descriptor, or to the stream libFuzzer took at its start),
  // and so do failed checks.
  fuzz::report_stream() = stderr;
  if (FILE* null = fopen("/dev/null", "w")) stderr = null;
  // No parser may wait, nor read the terminal: a soft link in a job file, for
  // one, may name any path, and opening a missing file waits between tries.
  set_sleep_hook(no_sleep);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  return 0;
}
