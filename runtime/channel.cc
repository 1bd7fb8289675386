// The one-message channel protocol. Each channel has one writer and one
// reader, possibly in different processes: the writer fills the text before
// it raises the flag, the reader copies the text before it clears the flag.
// The flag is read and written with acquire/release ordering so that the text
// is complete whenever the other side sees the flag.
#include "runtime/channel.h"

#include <cstring>

namespace {

char load_flag(const SHM_CHANNEL& channel) {
  return __atomic_load_n(&channel.buf[0], __ATOMIC_ACQUIRE);
}

void store_flag(SHM_CHANNEL& channel, char value) {
  __atomic_store_n(&channel.buf[0], value, __ATOMIC_RELEASE);
}

// Copies at most 1022 characters and a NUL into the text part; the text is cut,
// never split over two messages.
void put_text(SHM_CHANNEL& channel, const char* text) {
  size_t n = text ? strnlen(text, CHANNEL_TEXT_SIZE - 1) : 0;
  if (n) memcpy(channel.buf + 1, text, n);
  channel.buf[1 + n] = '\0';
}

}  // namespace

bool channel_has_msg(const SHM_CHANNEL& channel) { return load_flag(channel) != 0; }

bool channel_send(SHM_CHANNEL& channel, const char* text) {
  if (load_flag(channel)) return false;
  put_text(channel, text);
  store_flag(channel, 1);
  return true;
}

void channel_send_force(SHM_CHANNEL& channel, const char* text) {
  put_text(channel, text);
  store_flag(channel, 1);
}

bool channel_receive(SHM_CHANNEL& channel, char* buffer) {
  if (!load_flag(channel)) return false;
  // The peer may have left no NUL in the text part: copy at most 1023 bytes
  // and terminate the copy ourselves.
  size_t n = strnlen(channel.buf + 1, CHANNEL_TEXT_SIZE);
  if (n >= CHANNEL_MSG_SIZE) n = CHANNEL_MSG_SIZE - 1;
  memcpy(buffer, channel.buf + 1, n);
  buffer[n] = '\0';
  store_flag(channel, 0);
  return true;
}

void segment_clear(SHM_SEGMENT& segment) { memset(&segment, 0, sizeof segment); }
