#include "lib/unix_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "lib/error_codes.h"
#include "lib/process_utils.h"

namespace {

const int kRetryMs = 20;
const double kStopCheckInterval = 0.25;

}  // namespace

int connect_unix_socket(const std::string& path, double timeout, const STOP_TOKEN& stop,
                        UNIQUE_FD& fd) {
  fd.reset();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A socket deep in the slot is reached through a descriptor of its folder,
  // whose path in /proc is short whatever the slot's is.
  std::string short_path = path;
  UNIQUE_FD folder;
  if (short_path.size() >= sizeof address.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ERR_CONNECT;
    folder.reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return ERR_CONNECT;
    short_path = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
    if (short_path.size() >= sizeof address.sun_path) return ERR_CONNECT;
  }
  memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);

  fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return ERR_SOCKET;
  const double deadline = monotonic_time() + timeout;
  double next_stop_check = monotonic_time() + kStopCheckInterval;
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    int failure = 0;
    if (errno != EAGAIN) {  // EAGAIN: the listener's backlog is full for now
      failure = ERR_CONNECT;
    } else if (monotonic_time() >= deadline) {
      failure = ERR_TIMEOUT;
    } else if (stop.can_stop() && monotonic_time() >= next_stop_check) {
      next_stop_check = monotonic_time() + kStopCheckInterval;
      if (stop.stop_requested()) failure = ERR_ABORTED_ON_EXIT;
    }
    if (failure != 0) {
      fd.reset();
      return failure;
    }
    poll(nullptr, 0, kRetryMs);
  }
  return 0;
}
