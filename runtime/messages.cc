// Channel message texts.
#include "runtime/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/str_util.h"
#include "lib/xml_lines.h"

namespace {

// Appends one formatted piece, bounded by size.
__attribute__((format(printf, 3, 4))) void append_piece(char* buf, size_t size, const char* format,
                                                        ...) {
  // Large enough for the longest number written here: the largest double takes about 316
  // characters with %f, plus some 34 for the tags and newline.
  char piece[512];
  va_list args;
  va_start(args, format);
  vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  safe_append(buf, piece, size);
}

// Uses %f because %e keeps only seven significant digits: 123456789 bytes would come out as
// 1.234568e+08 instead of 123456789.000000.
void append_byte_counts(char* buf, size_t size, double bytes_sent, double bytes_received) {
  if (bytes_sent != 0) append_piece(buf, size, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received != 0) {
    append_piece(buf, size, "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
}

}  // namespace

void build_app_status_msg(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received) {
  if (size == 0) return;
  // Every piece is appended to what buf already holds, so it must start as an empty string. With
  // size 0 there is no room even for this terminator, hence the return above.
  buf[0] = '\0';
  append_piece(buf, size, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
  append_piece(buf, size, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
  // Written even when negative, unlike in build_timer_status_msg.
  append_piece(buf, size, "<fraction_done>%e</fraction_done>\n", fraction_done);
  if (other_pid) append_piece(buf, size, "<other_pid>%d</other_pid>\n", other_pid);
  append_byte_counts(buf, size, bytes_sent, bytes_received);
}

void build_timer_status_msg(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                            bool want_network, double fraction_done, double bytes_sent,
                            double bytes_received) {
  if (size == 0) return;
  buf[0] = '\0';
  append_piece(buf, size, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
  append_piece(buf, size, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
  if (want_network) safe_append(buf, "<want_network>1</want_network>\n", size);
  // Zero counts as a value and is sent as 0.000000e+00; a NaN fails this comparison and is left
  // out like a negative number.
  if (fraction_done >= 0) {
    append_piece(buf, size, "<fraction_done>%e</fraction_done>\n", fraction_done);
  }
  append_byte_counts(buf, size, bytes_sent, bytes_received);
}

// With both flags false the result is an empty string.
void build_trickle_up_msg(char* buf, size_t size, bool trickle_up, bool upload_file) {
  if (size == 0) return;
  buf[0] = '\0';
  if (trickle_up) safe_append(buf, "<have_new_trickle_up/>\n", size);
  if (upload_file) safe_append(buf, "<have_new_upload_file/>\n", size);
}

HEARTBEAT_MSG parse_heartbeat_msg(const char* msg) {
  HEARTBEAT_MSG out;
  out.heartbeat = strstr(msg, "<heartbeat/>") != nullptr;
  out.has_wss = line_double(msg, "<wss>", out.wss);
  out.has_max_wss = line_double(msg, "<max_wss>", out.max_wss);
  bool suspend = false;
  // line_bool is given the bare name, while line_double above gets its tag with angle brackets.
  if (line_bool(msg, "suspend_network", suspend)) out.suspend_network = suspend ? 1 : 0;
  return out;
}

// Each tag is searched for in the whole text on its own, so their order does not matter and
// opposite requests, such as suspend and resume, can both come out true. The match is exact:
// "<quit />" with a blank is not recognised.
CONTROL_MSG parse_control_msg(const char* msg) {
  CONTROL_MSG out;
  out.suspend = strstr(msg, "<suspend/>") != nullptr;
  out.resume = strstr(msg, "<resume/>") != nullptr;
  out.quit = strstr(msg, "<quit/>") != nullptr;
  out.abort = strstr(msg, "<abort/>") != nullptr;
  out.reread_app_info = strstr(msg, "<reread_app_info/>") != nullptr;
  out.network_available = strstr(msg, "<network_available/>") != nullptr;
  return out;
}

// Check the result before using status, since a line without the tag supplies no number.
bool parse_upload_status_line(const char* line, int& status) {
  return line_int(line, "<status>", status);
}
