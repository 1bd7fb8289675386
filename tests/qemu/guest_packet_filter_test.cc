/*
 * Builds Ethernet frames in memory from short packet descriptions and checks the verdict
 * guest_frame_allowed gives on them, with no guest or network involved. A PACKET goes through
 * ipv4_frame, which lays out the headers with put16, and the bytes reach the filter through
 * allowed. The first test is a table that varies address, protocol, ports, flags and fragment
 * field. The second changes frame type, lengths and IP version by hand, which a PACKET cannot
 * express.
 */
#include "qemu/guest_packet_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;
const uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// The table's rows fill these fields by position, so their order matters; what a row leaves out
// keeps its default, which together make a SYN from port 40000 to port 80.
struct PACKET {
  std::string destination;
  uint8_t protocol = kTcp;
  uint16_t source_port = 40000;
  uint16_t port = 80;
  uint8_t tcp_flags = kSyn;
  // 0x2000 is the more-fragments bit, as in a first fragment; 0x0001 is an offset of one 8-byte
  // unit, so a later fragment.
  uint16_t fragment = 0;  // the IPv4 flags and offset field
  int options = 0;        // 4-byte words of IPv4 options
  // 20 bytes are a TCP header without options, 8 an ICMP header.
  int transport_size = 20;
};

// Network byte order, high byte first: 0x0800 becomes 08 00. The caller must have sized the vector
// to hold at + 2 bytes.
void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// An Ethernet frame of the packet, as the guest sends it.
std::vector<uint8_t> ipv4_frame(const PACKET& packet) {
  size_t header = 20 + 4 * static_cast<size_t>(packet.options);
  std::vector<uint8_t> frame(14 + header + static_cast<size_t>(packet.transport_size), 0);
  put16(frame, 12, 0x0800);
  uint8_t* ip = &frame[14];
  // The low half is the header length in 4-byte words: no options give 20 bytes and 0x45, two
  // option words give 28 bytes and 0x47. More than ten option words would spill into the version.
  ip[0] = static_cast<uint8_t>(0x40 | (header / 4));
  // Counted from the IPv4 header on, without the 14 Ethernet bytes: 20 + 20 = 40 by default.
  put16(frame, 16, static_cast<uint16_t>(header + static_cast<size_t>(packet.transport_size)));
  put16(frame, 20, packet.fragment);
  ip[8] = 64;
  ip[9] = packet.protocol;
  inet_pton(AF_INET, "10.0.2.15", ip + 12);
  inet_pton(AF_INET, packet.destination.c_str(), ip + 16);
  size_t transport = 14 + header;
  // With fewer than 4 bytes the ports would be written past the frame's end, so the 3-byte UDP
  // packet carries none.
  if (packet.transport_size >= 4) {
    put16(frame, transport, packet.source_port);
    put16(frame, transport + 2, packet.port);
  }
  // The flags are byte 13 of the TCP header, so at least 14 bytes must exist; a 12-byte one goes
  // without.
  if (packet.protocol == kTcp && packet.transport_size >= 14)
    frame[transport + 13] = packet.tcp_flags;
  return frame;
}

bool allowed(const std::vector<uint8_t>& frame) {
  return guest_frame_allowed(frame.data(), frame.size());
}

TEST(GuestPacketFilter, TheOutsideIsReachableTheHostsOwnAddressesAreNot) {
  struct CASE {
    const char* what;
    PACKET packet;
    bool allowed;
  } cases[] = {
      {"a connection to the outside", {"192.0.2.7"}, true},
      {"ICMP to the outside", {"192.0.2.7", kIcmp, 0, 0, 0, 0, 0, 8}, true},
      {"a fragment to the outside", {"192.0.2.7", kTcp, 40000, 80, kSyn, 0x2000}, true},
      {"the gateway, which is the host's 127.0.0.1", {"10.0.2.2", kTcp, 40000, 8080}, false},
      {"a connection opened with SYN and PSH", {"10.0.2.2", kTcp, 40000, 8080, kSyn | kPsh},
       false},
      {"any other address of the network", {"10.0.2.77", kTcp, 40000, 8080}, false},
      {"the name server on another port", {"10.0.2.3", kTcp, 40000, 8080}, false},
      {"DNS over TCP", {"10.0.2.3", kTcp, 40000, 53}, true},
      {"DNS over UDP", {"10.0.2.3", kUdp, 40000, 53}, true},
      {"UDP to the gateway", {"10.0.2.2", kUdp, 40000, 53}, false},
      {"a DHCP renewal at the gateway", {"10.0.2.2", kUdp, 68, 67}, true},
      {"DHCP broadcast", {"255.255.255.255", kUdp, 68, 67}, true},
      {"DHCP to the network's broadcast address", {"10.0.2.255", kUdp, 68, 67}, false},
      {"ICMP to the gateway", {"10.0.2.2", kIcmp, 0, 0, 0, 0, 0, 8}, false},
      // A connection the host opened through a port forward comes from the
      // gateway: the guest's answers go there.
      {"the guest's SYN-ACK to a forwarded connection", {"10.0.2.2", kTcp, 80, 50000, kSyn | kAck},
       true},
      {"the guest's data on a forwarded connection", {"10.0.2.2", kTcp, 80, 50000, kAck | kPsh},
       true},
      {"the flags read past IPv4 options", {"10.0.2.2", kTcp, 40000, 8080, kSyn, 0, 2}, false},
      {"an answer with IPv4 options", {"10.0.2.2", kTcp, 80, 50000, kAck, 0, 2}, true},
      // Fragments could carry a SYN past the rule; the flags of a packet cut
      // short cannot be judged.
      {"a later fragment to the gateway", {"10.0.2.2", kTcp, 80, 50000, kAck, 0x0001}, false},
      {"a first fragment to the gateway", {"10.0.2.2", kTcp, 80, 50000, kAck, 0x2000}, false},
      {"TCP cut before its flags", {"10.0.2.2", kTcp, 80, 50000, kAck, 0, 0, 12}, false},
      {"UDP cut before its port", {"10.0.2.3", kUdp, 40000, 53, 0, 0, 0, 3}, false},
      {"the host's loopback, named directly", {"127.0.0.1"}, false},
      {"anywhere in 127.0.0.0/8", {"127.1.2.3"}, false},
      {"0.0.0.0, which Linux delivers to the host", {"0.0.0.0"}, false},
      {"0.0.0.0/8", {"0.1.2.3", kUdp, 40000, 53}, false},
      {"a cloud host's metadata service", {"169.254.169.254", kTcp, 40000, 80}, false},
      {"anywhere link-local", {"169.254.1.2", kUdp, 40000, 53}, false},
      {"next to link-local", {"169.253.255.255", kTcp, 40000, 80}, true},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(allowed(ipv4_frame(c.packet)), c.allowed) << c.what;
}

TEST(GuestPacketFilter, OnlyArpAndWholeIpv4FramesPass) {
  // 14 bytes of Ethernet header and 28 of ARP; the frame passes though nothing but its type field
  // is set.
  std::vector<uint8_t> arp(42, 0);
  put16(arp, 12, 0x0806);
  EXPECT_TRUE(allowed(arp));

  std::vector<uint8_t> ipv6(arp);
  put16(ipv6, 12, 0x86dd);
  EXPECT_FALSE(allowed(ipv6)) << "IPv6 maps its host alias onto ::1";
  // The four tag bytes go in before the type field and push 0x0800 from byte 12 to byte 16.
  std::vector<uint8_t> vlan(ipv4_frame({"10.0.2.2", kTcp, 40000, 8080}));
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x01});
  EXPECT_FALSE(allowed(vlan)) << "a tag would hide the packet from the rule";

  std::vector<uint8_t> outside = ipv4_frame({"192.0.2.7"});
  // The buffer still holds all 54 bytes and only the size passed shrinks, so these two check that
  // the filter goes by its length argument.
  EXPECT_FALSE(guest_frame_allowed(outside.data(), 13)) << "no whole Ethernet header";
  EXPECT_FALSE(guest_frame_allowed(outside.data(), 14 + 19)) << "no whole IPv4 header";
  std::vector<uint8_t> longer_than_the_frame = outside;
  put16(longer_than_the_frame, 16, 1400);
  EXPECT_FALSE(allowed(longer_than_the_frame));
  std::vector<uint8_t> version_6_inside = outside;
  // Version 6 with a header of five words, under an Ethernet type that still says IPv4.
  version_6_inside[14] = 0x65;
  EXPECT_FALSE(allowed(version_6_inside));

  // Padding past the packet's own length is no part of it.
  std::vector<uint8_t> padded = ipv4_frame({"10.0.2.2", kTcp, 80, 50000, kAck, 0, 0, 12});
  // The packet ends after 46 bytes and its flags would be at offset 47, inside the padding. Filled
  // with the ACK value, the padding would look like an answer on an open connection to a filter
  // that went by the frame's size.
  padded.resize(padded.size() + 20, kAck);
  EXPECT_FALSE(allowed(padded));
}

}  // namespace
