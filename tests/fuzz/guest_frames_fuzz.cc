// The frames a guest sends on its network, as the QEMU network relay reads
// them off QEMU's socket (qemu/network_relay.h) and judges them
// (qemu/guest_packet_filter.h): the guest chooses every byte. Input: a byte
// of choices (the piece size), then the stream.
#include <string>
#include <vector>

#include "qemu/guest_packet_filter.h"
#include "qemu/network_relay.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using FRAMES = std::vector<std::string>;

FRAMES read_frames(const std::string& stream, size_t piece) {
  FRAME_STREAM reader;
  FRAMES frames;
  for (size_t at = 0; at < stream.size(); at += piece) {
    size_t n = std::min(piece, stream.size() - at);
    reader.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n,
                [&](const uint8_t* frame, size_t size) {
                  frames.emplace_back(reinterpret_cast<const char*>(frame), size);
                });
  }
  return frames;
}

// Whatever the rule passes is ARP or IPv4 that goes neither to the host's
// loopback nor to 0.0.0.0/8, read here on its own.
void check_frame(const std::string& frame) {
  FUZZ_CHECK(frame.size() <= FRAME_STREAM::kMaxFrame);
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  if (!guest_frame_allowed(bytes, frame.size())) return;
  FUZZ_CHECK(frame.size() >= 14);
  const unsigned type = bytes[12] << 8 | bytes[13];
  FUZZ_CHECK(type == 0x0806 || type == 0x0800);
  if (type == 0x0806) return;
  FUZZ_CHECK(frame.size() >= 14 + 20);
  const uint8_t first_octet = bytes[14 + 16];
  FUZZ_CHECK(first_octet != 127 && first_octet != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  size_t piece = 1 + input.byte() % 64;
  std::string stream = input.rest();
  FRAMES whole = read_frames(stream, stream.size() + 1);
  FUZZ_CHECK(read_frames(stream, piece) == whole);
  for (const std::string& frame : whole) check_frame(frame);
  return 0;
}
