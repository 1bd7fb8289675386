// The shared segment the client and the task talk through: eight one-message
// mailboxes (channels) of 1024 bytes. Used by the runtime's timer thread and
// status calls on the task side, and by the client stand-in on the other side.
#pragma once

#include <cstddef>

// One mailbox. Byte 0 is the presence flag (0 = empty, non-zero = a message is
// waiting); bytes 1..1023 hold the NUL-terminated message text.
struct SHM_CHANNEL {
  char buf[1024];
};

// Size of the text part of a channel: at most 1022 characters and a NUL.
constexpr size_t CHANNEL_TEXT_SIZE = sizeof(SHM_CHANNEL) - 1;
// A buffer that receives one channel message.
constexpr size_t CHANNEL_MSG_SIZE = sizeof(SHM_CHANNEL);

// The 8192-byte segment; channel n lies at offset n * 1024.
struct SHM_SEGMENT {
  SHM_CHANNEL control_request;  // client -> task: suspend, resume, quit, ...
  SHM_CHANNEL channel_1;        // not used by the task
  SHM_CHANNEL channel_2;        // not used by the task
  SHM_CHANNEL graphics_info;    // task -> client: web graphics URL, remote desktop
  SHM_CHANNEL heartbeat;        // client -> task: heartbeat, wss, suspend_network
  SHM_CHANNEL app_status;       // task -> client: CPU times, fraction done
  SHM_CHANNEL trickle_up;       // task -> client: new trickle / upload request
  SHM_CHANNEL trickle_down;     // client -> task: trickle down / upload status
};

static_assert(sizeof(SHM_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(sizeof(SHM_SEGMENT) == 8192, "the segment is 8192 bytes");

// True if a message waits in the channel.
bool channel_has_msg(const SHM_CHANNEL& channel);

// Writes text (cut to 1022 characters) and then raises the flag, unless a
// message is already waiting. True if written, false if the channel was full.
bool channel_send(SHM_CHANNEL& channel, const char* text);

// Writes text and raises the flag whatever the flag was.
void channel_send_force(SHM_CHANNEL& channel, const char* text);

// If a message waits, copies it (NUL-terminated) into buffer, which holds
// CHANNEL_MSG_SIZE bytes, then clears the flag and returns true. An empty
// channel leaves buffer untouched and returns false.
bool channel_receive(SHM_CHANNEL& channel, char* buffer);

// Zeroes the whole segment (the client prepares a fresh segment this way).
void segment_clear(SHM_SEGMENT& segment);
