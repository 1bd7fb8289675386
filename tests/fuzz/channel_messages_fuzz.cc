// The messages on the shared-memory channels: what the client sends
// (heartbeats, control requests, the upload status line) read as the timer
// thread reads them, and the task's status messages built from any numbers
// and read back as the client reads them.
#include <cmath>
#include <cstring>
#include <string>

#include "lib/xml_lines.h"
#include "runtime/messages.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A channel holds at most 1023 characters and their terminator.
const size_t kChannelBytes = 1024;

double take_double(const uint8_t*& data, size_t& size) {
  double value = 0;
  if (size >= sizeof value) {
    memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  return value;
}

void check_received(const std::string& msg) {
  HEARTBEAT_MSG heartbeat = parse_heartbeat_msg(msg.c_str());
  if (heartbeat.has_wss) FUZZ_CHECK(std::isfinite(heartbeat.wss));
  if (heartbeat.has_max_wss) FUZZ_CHECK(std::isfinite(heartbeat.max_wss));
  FUZZ_CHECK(heartbeat.suspend_network == 0 || heartbeat.suspend_network == 1);
  CONTROL_MSG control = parse_control_msg(msg.c_str());
  if (control.quit) FUZZ_CHECK(msg.find("<quit/>") != std::string::npos);
  int status = 12345;
  if (!parse_upload_status_line(msg.c_str(), status)) FUZZ_CHECK(status == 12345);
}

// A value the message carries reads back within the precision of %e.
void check_reads_back(const char* msg, const char* tag, double value) {
  double read = 0;
  // Beyond these the C library's conversion reports a range error.
  if (!std::isfinite(value) || std::fabs(value) > 1e300) return;
  if (value != 0 && std::fabs(value) < 1e-300) return;
  if (!strstr(msg, tag)) return;  // cut off by the message's size
  FUZZ_CHECK(line_double(msg, tag, read));
  FUZZ_CHECK(std::fabs(read - value) <= 1e-5 * std::fabs(value) + 1e-300);
}

void check_built(const uint8_t* data, size_t size) {
  double cpu = take_double(data, size);
  double checkpoint_cpu = take_double(data, size);
  double fraction = take_double(data, size);
  double sent = take_double(data, size);
  double received = take_double(data, size);
  int other_pid = static_cast<int>(take_double(data, size) > 0);
  char msg[kChannelBytes];
  memset(msg, 'x', sizeof msg);
  build_app_status_msg(msg, sizeof msg, cpu, checkpoint_cpu, fraction, other_pid, sent, received);
  FUZZ_CHECK(memchr(msg, '\0', sizeof msg) != nullptr);
  check_reads_back(msg, "<current_cpu_time>", cpu);
  check_reads_back(msg, "<fraction_done>", fraction);
  memset(msg, 'x', sizeof msg);
  build_timer_status_msg(msg, sizeof msg, cpu, checkpoint_cpu, other_pid != 0, fraction, sent,
                         received);
  FUZZ_CHECK(memchr(msg, '\0', sizeof msg) != nullptr);
  check_reads_back(msg, "<checkpoint_cpu_time>", checkpoint_cpu);
  // A small buffer cuts the message but keeps it terminated.
  char small[16];
  build_timer_status_msg(small, sizeof small, cpu, checkpoint_cpu, true, fraction, sent, received);
  FUZZ_CHECK(memchr(small, '\0', sizeof small) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string msg(reinterpret_cast<const char*>(data),
                  size < kChannelBytes ? size : kChannelBytes - 1);
  check_received(msg);
  check_built(data, size);
  return 0;
}
