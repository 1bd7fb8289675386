#include "tests/qemu/fake_qmp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

const char kQmpOk[] = "{\"return\": {}}\n";

namespace {

const char kGreeting[] = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n";

void send_all(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

FAKE_QMP::FAKE_QMP(const std::string& socket_path, std::vector<SCRIPT> scripts)
    : scripts_(std::move(scripts)) {
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A deep path is bound through a descriptor of its folder, as QEMU binds
  // it from its working directory.
  std::string path = socket_path;
  UNIQUE_FD folder;
  if (path.size() >= sizeof address.sun_path) {
    size_t slash = path.rfind('/');
    folder.reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
  }
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener_.get(), 1), 0);
  server_ = std::thread([this] { serve(); });
}

FAKE_QMP::~FAKE_QMP() {
  shutdown(listener_.get(), SHUT_RDWR);
  server_.join();
}

void FAKE_QMP::serve() {
  for (const SCRIPT& script : scripts_) {
    UNIQUE_FD client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    serve_client(client.get(), script);
  }
}

void FAKE_QMP::serve_client(int fd, const SCRIPT& script) {
  send_all(fd, kGreeting);
  for (const std::string& answer : script) {
    const char end = answer == "quit" ? '}' : '\n';
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != end) {
    }
    if (c != end) return;
    if (answer == "close") return;
    if (answer == "quit") {
      send_all(fd, kQmpOk);
      return;  // the line's end stays unread
    }
    send_all(fd, answer);
  }
  char c;
  while (read(fd, &c, 1) == 1) {
  }
}
