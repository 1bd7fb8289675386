// What the QEMU network relay (qemu/network_relay.h) costs: frames of the
// guest per second that one relay thread judges and passes back, and the
// CPU it spends per frame, with QEMU's two ends played by this program
// (a listening socket for the guest's frames, a FIFO held open for reading
// and writing, drained by a thread of its own).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.h"
#include "qemu/network_relay.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A framed IPv4 TCP segment of size bytes to an outside address: passed on.
std::string outside_frame(size_t size) {
  std::string frame(size, '\0');
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[16] = static_cast<char>((size - 14) >> 8);
  frame[17] = static_cast<char>(size - 14);
  frame[23] = 6;
  const char outside[4] = {static_cast<char>(192), 0, 2, 7};
  memcpy(&frame[30], outside, 4);
  frame[14 + 20 + 13] = 0x10;
  std::string framed = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
  return framed + frame;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t frames = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
  char folder[] = "/tmp/network_relay_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string socket_path = std::string(folder) + "/net-guest.sock";
  const std::string fifo_path = std::string(folder) + "/net-pass.fifo";

  UNIQUE_FD listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0 || mkfifo(fifo_path.c_str(), 0600) != 0)
    return 1;
  UNIQUE_FD fifo(open(fifo_path.c_str(), O_RDWR | O_CLOEXEC));

  NETWORK_RELAY relay;
  if (relay.start(socket_path, fifo_path, 5, STOP_TOKEN::never()) != 0) return 1;
  UNIQUE_FD guest(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));

  const std::string one = outside_frame(1514);
  std::atomic<size_t> received{0};
  std::atomic<bool> done_sending{false};
  std::chrono::steady_clock::time_point last_read;  // read after the join
  const size_t expected = frames * one.size();
  // Reads until all came, or until nothing more comes once all is sent
  // (frames the relay dropped for want of room never arrive).
  std::thread drain([&] {
    std::vector<char> buffer(65536);
    pollfd entry{fifo.get(), POLLIN, 0};
    while (received < expected) {
      int ready = poll(&entry, 1, 300);
      if (ready == 0 && done_sending) break;
      if (ready <= 0) continue;
      ssize_t n = read(fifo.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      last_read = std::chrono::steady_clock::now();
    }
  });

  std::string batch;
  for (int i = 0; i < 64; ++i) batch += one;
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < frames; sent += 64) {
    const size_t count = std::min<size_t>(64, frames - sent);
    const size_t bytes = count * one.size();
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = send(guest.get(), batch.data() + done, bytes - done, MSG_NOSIGNAL);
      if (n <= 0) return 1;
      done += static_cast<size_t>(n);
    }
  }
  done_sending = true;
  drain.join();
  const double seconds = std::chrono::duration<double>(last_read - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  relay.stop();

  const double passed = static_cast<double>(received) / static_cast<double>(one.size());
  printf("network relay: %zu frames of %zu bytes sent, %.0f passed back (%.1f %%)\n", frames,
         one.size() - 4, passed, 100.0 * passed / static_cast<double>(frames));
  printf("  %.0f frames/s, %.1f MB/s of frames through one relay thread\n", passed / seconds,
         static_cast<double>(received) / seconds / 1e6);
  printf("  CPU of the whole bench (sender, relay, drain): %.2f us per frame\n",
         cpu / static_cast<double>(frames) * 1e6);
  unlink(socket_path.c_str());
  unlink(fifo_path.c_str());
  rmdir(folder);
  return 0;
}
