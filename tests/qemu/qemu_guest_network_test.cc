// The network a job with enable_network gives the real test guest under
// QEMU: the outside and the port forward work, the services that listen on
// the host's loopback only (the client's own control port is one) are out of
// the guest's reach, through every address of the virtual network that
// user-mode networking maps onto the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "qemu/qemu_control.h"
#include "records/app_init_data.h"
#include "tests/qemu/guest_run.h"

namespace {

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
  ASSERT_EQ(vm->prepare_environment(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  // The host's own addresses of the virtual network: the gateway and the
  // name server (on another port than its own). The outside server is asked
  // last, so its line ends a round, and the rounds go on.
  ASSERT_TRUE(slot.send_floppy("<guest_agent>network=1 fetch_every=1 fetch=10.0.2.2:" + loopback_port +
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

  // The host still reaches the guest's page through the port forward, and
  // the filter keeps no checkpoint from being taken.
  ASSERT_NE(vm->pf_host_port, 0);
  EXPECT_NE(fetch_from_host(vm->pf_host_port).find("page of the test guest"), std::string::npos);
  EXPECT_EQ(vm->take_snapshot(60, STOP_TOKEN::never()), 0);

  // A controller that ends without powering the VM off, as a crashed
  // vmtender does. With no relay the guest's frames go nowhere: not even the
  // outside is reached, and never the host.
  const int forward_port = vm->pf_host_port;
  const std::string console = vm->vm_directory() + "/console.raw";
  vm.reset();
  const std::string cut_off = "fetch " + outside_target + ": failed";
  std::string text;
  for (int i = 0; i < 60 && text.find(cut_off) == std::string::npos; ++i) {
    sleep_seconds(0.5);
    read_file_string(console.c_str(), text);
  }
  EXPECT_NE(text.find(cut_off), std::string::npos) << "the guest's network outlived its relay\n"
                                                   << text;

  // The next controller finds the VM, and the guest's frames get through
  // its relay again, the answers of the port forward too.
  vm = slot.controller(false);
  ASSERT_EQ(vm->prepare_environment(STOP_TOKEN::never()), 0);
  vm->poll_state(false, STOP_TOKEN::never());
  ASSERT_TRUE(vm->online);
  EXPECT_TRUE(wait_for_console(
      *vm,
      [&](const std::string& text_now) {
        size_t at = text_now.find(cut_off);
        return at != std::string::npos &&
               text_now.find("fetch " + outside_target + ": page of the outside", at) !=
                   std::string::npos;
      },
      60))
      << "the guest did not reach the outside again";
  EXPECT_NE(fetch_from_host(forward_port).find("page of the test guest"), std::string::npos)
      << "the guest's answers did not get back to QEMU";
  vm->read_vm_log(log, false);
  EXPECT_EQ(log.find("loopback service of the host"), std::string::npos) << log;
  vm->clean_up_vm(STOP_TOKEN::never());
}

}  // namespace
