#include "qemu/guest_packet_filter.h"

const char kGuestNetwork[] = "10.0.2.0/24";
const char kGuestGateway[] = "10.0.2.2";
const char kGuestNameServer[] = "10.0.2.3";

namespace {

// The addresses above as numbers, host order.
const uint32_t kNetworkAddress = 0x0a000200;
const uint32_t kNetworkMask = 0xffffff00;
const uint32_t kGatewayAddress = 0x0a000202;
const uint32_t kNameServerAddress = 0x0a000203;

const size_t kEthernetHeader = 14;
const uint16_t kEtherTypeIpv4 = 0x0800;
const uint16_t kEtherTypeArp = 0x0806;
const uint8_t kProtocolTcp = 6;
const uint8_t kProtocolUdp = 17;
const uint16_t kDnsPort = 53;
const uint16_t kDhcpServerPort = 67;
const uint8_t kTcpSyn = 0x02;
const uint8_t kTcpAck = 0x10;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t read32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// A packet to one of the host's addresses on the guest network: what may
// pass, judged on its transport header (transport, size bytes in all).
bool to_host_allowed(uint32_t destination, uint8_t protocol, const uint8_t* transport,
                     size_t size) {
  if (protocol == kProtocolUdp) {
    if (size < 8) return false;
    uint16_t port = read16(transport + 2);
    return (destination == kNameServerAddress && port == kDnsPort) ||
           (destination == kGatewayAddress && port == kDhcpServerPort);
  }
  if (protocol == kProtocolTcp) {
    if (size < 14) return false;
    if (destination == kNameServerAddress && read16(transport + 2) == kDnsPort) return true;
    uint8_t flags = transport[13];
    return !((flags & kTcpSyn) && !(flags & kTcpAck));
  }
  return false;
}

}  // namespace

bool guest_frame_allowed(const uint8_t* frame, size_t size) {
  if (size < kEthernetHeader) return false;
  uint16_t type = read16(frame + 12);
  if (type == kEtherTypeArp) return true;
  if (type != kEtherTypeIpv4) return false;

  const uint8_t* ip = frame + kEthernetHeader;
  size_t ip_size = size - kEthernetHeader;
  if (ip_size < 20 || ip[0] >> 4 != 4) return false;
  size_t header = static_cast<size_t>(ip[0] & 0x0f) * 4;
  size_t total = read16(ip + 2);
  // A frame may carry padding past the packet: the packet's own length holds.
  if (header < 20 || total < header || total > ip_size) return false;
  uint32_t destination = read32(ip + 16);
  uint8_t first_octet = static_cast<uint8_t>(destination >> 24);
  if (first_octet == 127 || first_octet == 0) return false;
  // Link-local addresses are the host's own neighbourhood, not the outside:
  // on a cloud host 169.254.169.254 hands out the host's credentials.
  if ((destination & 0xffff0000u) == 0xa9fe0000u) return false;
  if ((destination & kNetworkMask) != kNetworkAddress) return true;

  bool fragment = (read16(ip + 6) & 0x3fff) != 0;  // more fragments, or an offset
  if (fragment) return false;
  return to_host_allowed(destination, ip[9], ip + header, total - header);
}
