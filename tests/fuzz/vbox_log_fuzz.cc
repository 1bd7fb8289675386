// VirtualBox's logs as VM control and the failure policy read them: the time
// at the start of a line, the tail kept of a long text, and the markers the
// failure diagnosis looks for.
#include <string>

#include "driver/log_predicates.h"
#include "tests/fuzz/fuzz_support.h"
#include "vm/start_diagnosis.h"
#include "vm/vm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // A long first line puts the input's own lines on either side of the
  // length where the tail is cut.
  std::string text = std::string(input.byte() * 40u, 'x') + input.rest();

  LOG_TIME time;
  time.hours = -1;
  if (parse_log_time(text.c_str(), time)) {
    FUZZ_CHECK(time.hours >= 0 && time.minutes >= 0 && time.seconds >= 0 && time.fraction >= 0);
    FUZZ_CHECK(!(time < time));
  } else {
    FUZZ_CHECK(time.hours == -1);
  }

  // The tail is the text itself, or what follows its first line.
  std::string tail = text;
  trim_log_tail(tail);
  FUZZ_CHECK(tail.size() <= text.size());
  FUZZ_CHECK(text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
  if (tail.size() < text.size()) {
    FUZZ_CHECK(text.size() > 7999 && text[text.size() - tail.size() - 1] == '\n');
    FUZZ_CHECK(text.find('\n') == text.size() - tail.size() - 1);
  }

  log_shows_guest_out_of_memory(text);
  log_shows_no_memory(text);
  log_shows_accel_unsupported(text);
  log_shows_accel_in_use(text);
  log_shows_accel_disabled(text);
  virtualbox_start_failure_verdict(-1, text);
  return 0;
}
