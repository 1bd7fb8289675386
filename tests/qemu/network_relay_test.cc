#include "qemu/network_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace {

using FRAME = std::vector<uint8_t>;

std::string framed(const FRAME& frame) {
  uint32_t size = static_cast<uint32_t>(frame.size());
  std::string bytes = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  return bytes + std::string(frame.begin(), frame.end());
}

// A frame of size bytes; to_host makes it a TCP SYN to the gateway (held
// back), else a TCP SYN to an outside address (passed on).
FRAME tcp_frame(bool to_host, size_t size = 60, uint8_t fill = 0) {
  FRAME frame(size, fill);
  frame[12] = 0x08;
  frame[13] = 0x00;
  uint8_t* ip = &frame[14];
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((size - 14) >> 8);
  ip[3] = static_cast<uint8_t>(size - 14);
  ip[6] = ip[7] = 0;
  ip[9] = 6;
  const uint8_t gateway[4] = {10, 0, 2, 2}, outside[4] = {192, 0, 2, 7};
  memcpy(ip + 16, to_host ? gateway : outside, 4);
  ip[20 + 13] = 0x02;
  return frame;
}

TEST(FrameStream, FramesComeWholeWhateverPiecesTheBytesArriveIn) {
  const FRAME small = {1, 2, 3}, empty = {};
  const FRAME large(1500, 0xab);
  const FRAME too_large(FRAME_STREAM::kMaxFrame + 1, 0xcd);
  std::string stream = framed(small) + framed(empty) + framed(too_large) + framed(large) +
                       framed(small);
  const std::vector<FRAME> expected = {small, empty, large, small};
  for (size_t piece : {1, 3, 7, 64, 1000, 100000}) {
    FRAME_STREAM reader;
    std::vector<FRAME> frames;
    for (size_t at = 0; at < stream.size(); at += piece) {
      size_t n = std::min(piece, stream.size() - at);
      reader.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), n,
                  [&](const uint8_t* frame, size_t size) { frames.emplace_back(frame, frame + size); });
    }
    EXPECT_EQ(frames, expected) << "in pieces of " << piece
                                << " (a frame QEMU would not take back is skipped)";
  }
}

// QEMU's side of the relay: the listening socket of the guest's frames in
// a VM folder and the connection the relay makes to it, and the FIFO that
// QEMU holds open for reading and writing.
class RelayPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_at(guest_frames_path(), guest_frames_listener_);
    ASSERT_EQ(mkfifo(passed_frames_path().c_str(), 0600), 0);
    passed_frames_.reset(open(passed_frames_path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(passed_frames_.get(), 0);
  }
  std::string guest_frames_path() const { return dir_.file("net-guest.sock"); }
  std::string passed_frames_path() const { return dir_.file("net-pass.fifo"); }
  void start() {
    ASSERT_EQ(relay_.start(guest_frames_path(), passed_frames_path(), 5, STOP_TOKEN::never()), 0);
    guest_frames_.reset(accept4(guest_frames_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(guest_frames_.get(), 0);
  }
  // Sends bytes as QEMU's filter does; false when the relay did not take
  // them within seconds (QEMU's main loop would wait that long).
  bool send_frames(const std::string& bytes, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(guest_frames_.get(), bytes.data() + done, bytes.size() - done,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (n < 0) poll(nullptr, 0, 1);
    }
    return true;
  }
  // The bytes waiting in the FIFO.
  int passed_bytes() const {
    int bytes = 0;
    ioctl(passed_frames_.get(), FIONREAD, &bytes);
    return bytes;
  }
  // The frames the relay passed back, until nothing more comes for a while.
  std::vector<FRAME> passed_frames(int quiet_ms = 300) {
    FRAME_STREAM reader;
    std::vector<FRAME> frames;
    std::vector<uint8_t> buffer(65536);
    pollfd entry{passed_frames_.get(), POLLIN, 0};
    while (poll(&entry, 1, quiet_ms) > 0) {
      ssize_t n = read(passed_frames_.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      reader.feed(buffer.data(), static_cast<size_t>(n),
                  [&](const uint8_t* frame, size_t size) { frames.emplace_back(frame, frame + size); });
    }
    return frames;
  }

  static void listen_at(const std::string& path, UNIQUE_FD& fd) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(listen(fd.get(), 1), 0);
  }

  TempDir dir_;
  UNIQUE_FD guest_frames_listener_, guest_frames_, passed_frames_;
  NETWORK_RELAY relay_;
};

TEST_F(RelayPeer, PassesOnWhatTheRuleAllowsAndEndsWithQemu) {
  start();
  const FRAME outside = tcp_frame(false), host = tcp_frame(true);
  ASSERT_TRUE(send_frames(framed(outside) + framed(host) + framed(outside)));
  EXPECT_EQ(passed_frames(), (std::vector<FRAME>{outside, outside}));
  EXPECT_EQ(relay_.held_back(), 1u);
  EXPECT_TRUE(relay_.running());
  const FRAME arp_too_short(13, 0x06);
  ASSERT_TRUE(send_frames(framed(arp_too_short)));
  EXPECT_TRUE(passed_frames().empty());

  guest_frames_.reset();  // QEMU has ended
  for (int i = 0; i < 200 && relay_.running(); ++i) poll(nullptr, 0, 10);
  EXPECT_FALSE(relay_.running());
  EXPECT_EQ(relay_.stop().held_back, 2u) << "the frames held back, for the log";
  EXPECT_FALSE(relay_.stop().any()) << "no relay ran since";
}

// A later vmtender finds the VM running and relays for it: its frames reach
// QEMU through the same FIFO, after whatever the first relay left there.
TEST_F(RelayPeer, ARelayOfALaterRunGetsItsFramesBackToTheSameQemu) {
  start();
  const FRAME first = tcp_frame(false, 100, 1), second = tcp_frame(false, 100, 2);
  ASSERT_TRUE(send_frames(framed(first)));
  for (int i = 0; i < 200 && passed_bytes() == 0; ++i) poll(nullptr, 0, 10);
  relay_.stop();
  guest_frames_.reset();

  start();
  ASSERT_TRUE(send_frames(framed(second)));
  EXPECT_EQ(passed_frames(), (std::vector<FRAME>{first, second}));
}

// A frame too large to go into the FIFO in one write is dropped: a frame
// written in pieces could be cut by a relay that ends. The log's note counts
// it, apart from what the rule held back.
TEST_F(RelayPeer, AFrameLargerThanOneWriteOfTheFifoIsDroppedAndCounted) {
  start();
  const FRAME large = tcp_frame(false, NETWORK_RELAY::kMaxPassedFrame + 1),
              largest = tcp_frame(false, NETWORK_RELAY::kMaxPassedFrame);
  ASSERT_TRUE(send_frames(framed(large) + framed(largest) + framed(tcp_frame(true))));
  EXPECT_EQ(passed_frames(), (std::vector<FRAME>{largest}));
  const RELAY_DROPS drops = relay_.stop();
  EXPECT_EQ(drops.oversized, 1u);
  EXPECT_EQ(drops.held_back, 1u);
}

TEST(RelayDrops, TheLogsNoteCountsEachKindOfDrop) {
  const struct {
    uint64_t held_back, oversized;
    const char* note;
  } cases[] = {
      {0, 0, ""},
      {3, 0,
       "The VM's network dropped 3 packets that the guest sent to the host's own addresses "
       "(10.0.2.2 is the host's 127.0.0.1 there): a guest reaches the outside, not the host."},
      {0, 2,
       "The VM's network dropped 2 frames larger than 4092 bytes, which its filter cannot pass "
       "on: the guest's MTU must be at most 4078."},
      {3, 2,
       "The VM's network dropped 3 packets that the guest sent to the host's own addresses "
       "(10.0.2.2 is the host's 127.0.0.1 there): a guest reaches the outside, not the host. "
       "It also dropped 2 frames larger than 4092 bytes, which its filter cannot pass on: the "
       "guest's MTU must be at most 4078."},
  };
  for (const auto& c : cases) {
    RELAY_DROPS drops;
    drops.held_back = c.held_back;
    drops.oversized = c.oversized;
    EXPECT_EQ(dropped_frames_note(drops), c.note);
    EXPECT_EQ(drops.any(), *c.note != '\0');
  }
}

// QEMU waits in its main loop while it cannot hand a frame over, and reads
// the frames coming back only from that loop: a relay that waited for QEMU
// to read would freeze both. It goes on reading, and drops what it cannot
// hold, whole frames only.
TEST_F(RelayPeer, AQemuThatTakesNothingBackNeverHoldsUpTheGuestsFrames) {
  start();
  std::string burst;
  const size_t count = 3 * NETWORK_RELAY::kMaxBacklog / 1500;
  for (size_t i = 0; i < count; ++i) burst += framed(tcp_frame(false, 1500, static_cast<uint8_t>(i)));
  EXPECT_TRUE(send_frames(burst)) << "the relay stopped reading the guest's frames";

  std::vector<FRAME> frames = passed_frames();
  EXPECT_LT(frames.size(), count);
  EXPECT_GT(frames.size(), 0u);
  for (const FRAME& frame : frames) {
    EXPECT_EQ(frame.size(), 1500u);
    EXPECT_EQ(frame.back(), frame[100]) << "a frame was cut or mixed with another";
  }
}

// A QEMU whose main loop does not run accepts no connection: the start
// waits while the socket's backlog is full, and a stop ends that wait.
TEST_F(RelayPeer, AStopEndsTheWaitOfAStartOnAFullBacklog) {
  UNIQUE_FD waiting[16];  // connections QEMU never took, until the backlog is full
  for (UNIQUE_FD& fd : waiting)
    if (connect_unix_socket(guest_frames_path(), 0, STOP_TOKEN::never(), fd) != 0) break;
  const auto start = std::chrono::steady_clock::now();
  const STOP_TOKEN stop([start] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  });
  EXPECT_EQ(relay_.start(guest_frames_path(), passed_frames_path(), 5, stop), ERR_ABORTED_ON_EXIT);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 1.5);
  EXPECT_FALSE(relay_.running());
}

TEST_F(RelayPeer, AStartWithoutQemusSocketsFails) {
  EXPECT_EQ(relay_.start(dir_.file("none.sock"), passed_frames_path(), 1, STOP_TOKEN::never()), ERR_CONNECT);
  EXPECT_FALSE(relay_.running());
  // A FIFO that no QEMU holds open.
  passed_frames_.reset();
  EXPECT_EQ(relay_.start(guest_frames_path(), passed_frames_path(), 1, STOP_TOKEN::never()), ERR_OPEN);
  EXPECT_FALSE(relay_.running());
}

}  // namespace
