// Which of the frames a QEMU guest sends on its user-mode network may go on.
// User-mode networking carries every address of the guest's virtual network
// but the name server's (10.0.2.0/24, the gateway 10.0.2.2 among them) onto
// the host's 127.0.0.1, so a guest would reach every service that listens on
// the host's loopback only, the client's own control port among them. The
// network relay (qemu/network_relay.h) passes on only what this allows: the
// outside, DHCP and DNS, and the guest's side of the connections that the
// host opens through a port forward. Pure, for the relay and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// The guest's virtual network as QEMU's command line sets it up
// (qemu/qemu_command_line.h), so that the rule and the network agree.
extern const char kGuestNetwork[];     // "10.0.2.0/24"
extern const char kGuestGateway[];     // the host as the guest sees it, also the DHCP server
extern const char kGuestNameServer[];  // the name server, which forwards to the host's

// True when the Ethernet frame may reach the network. Dropped:
// - every frame that is neither ARP nor IPv4 (IPv6 is off on the network:
//   its host alias is the host's ::1);
// - IPv4 to 127.0.0.0/8 and to 0.0.0.0/8 (which Linux delivers to the host
//   itself), and to the link-local 169.254.0.0/16 (a cloud host's metadata
//   service lives there);
// - IPv4 to the guest network, except UDP to the gateway's DHCP port 67,
//   UDP and TCP to the name server's port 53, and TCP segments that open no
//   connection (no SYN without ACK): those can only belong to a connection
//   the host opened through a port forward, as user-mode networking answers
//   any other with a reset. Fragments to the guest network, and packets too
//   short to show the ports and flags, are dropped too, since their ports
//   cannot be judged.
bool guest_frame_allowed(const uint8_t* frame, size_t size);
