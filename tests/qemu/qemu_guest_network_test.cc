// The network a job with enable_network gives the real test guest under
// QEMU: the outside and the port forward work, the services that listen on
// the host's loopback only (the client's own control port is one) are out of
// the guest's reach, through every address of the virtual network that
// user-mode networking maps onto the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "lib/unique_fd.h"
#include "qemu/qemu_control.h"
#include "records/app_init_data.h"
#include "tests/qemu/guest_run.h"

namespace {

// An HTTP server on the host that answers every connection with its page,
// until it is destroyed.
class PAGE_SERVER {
 public:
  PAGE_SERVER(const std::string& address, const std::string& page) : page_(page) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t size = sizeof where;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        listen(listener_.get(), 8) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &size) != 0)
      return;
    port_ = ntohs(where.sin_port);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    stop_read_.reset(ends[0]);
    stop_write_.reset(ends[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~PAGE_SERVER() {
    stop_write_.reset();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) continue;
      if (entries[1].revents != 0) return;
      UNIQUE_FD client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      char request[512];
      timeval limit{2, 0};
      setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (read(client.get(), request, sizeof request) <= 0) continue;
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " +
                           std::to_string(page_.size() + 1) + "\r\n\r\n" + page_ + "\n";
      send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::string page_;
  UNIQUE_FD listener_, stop_read_, stop_write_;
  int port_ = 0;
  std::thread thread_;
};

// An IPv4 address of this host other than its loopback, "" when it has none.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The whole answer of the HTTP server at 127.0.0.1:port to a GET of its root.
std::string fetch_from_host(int port) {
  UNIQUE_FD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return "";
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  return answer;
}

class NetworkedGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = guest_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << reason;
  }
};

TEST_F(NetworkedGuest, ReachesTheOutsideAndItsPortForwardButNotTheHostsLoopback) {
  std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "QEMU guest tests skipped: this host has no address but 127.0.0.1";
  PAGE_SERVER loopback_service("127.0.0.1", "loopback service of the host");
  PAGE_SERVER outside_service(outside, "page of the outside");
  ASSERT_NE(loopback_service.port(), 0);
  ASSERT_NE(outside_service.port(), 0);
  const std::string loopback_port = std::to_string(loopback_service.port());
  const std::string outside_target = outside + ":" + std::to_string(outside_service.port());

  GUEST_SLOT slot;
  ASSERT_TRUE(slot.prepare());
  std::unique_ptr<QEMU_CONTROL> vm = slot.controller(false);
  ASSERT_EQ(vm->prepare_environment(), 0);
  ASSERT_EQ(vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  // The host's own addresses of the virtual network: the gateway and the
  // name server (on another port than its own). The outside server is asked
  // last, so its line ends the wait.
  ASSERT_TRUE(slot.send_floppy("<guest_agent>network=1 fetch=10.0.2.2:" + loopback_port +
                               " fetch=10.0.2.3:" + loopback_port + " fetch=" + outside_target +
                               "</guest_agent>"));
  ASSERT_TRUE(wait_for_line(*vm, "fetch " + outside_target + ":", 180));
  std::string log;
  vm->read_vm_log(log, false);
  EXPECT_NE(log.find("network up"), std::string::npos) << log;
  EXPECT_NE(log.find("fetch " + outside_target + ": page of the outside"), std::string::npos)
      << log;
  EXPECT_NE(log.find("fetch 10.0.2.2:" + loopback_port + ": failed"), std::string::npos) << log;
  EXPECT_NE(log.find("fetch 10.0.2.3:" + loopback_port + ": failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("loopback service of the host"), std::string::npos) << log;

  // The host still reaches the guest's page through the port forward.
  ASSERT_NE(vm->pf_host_port, 0);
  EXPECT_NE(fetch_from_host(vm->pf_host_port).find("page of the test guest"), std::string::npos);
  vm->clean_up_vm(STOP_TOKEN::never());
}

}  // namespace
