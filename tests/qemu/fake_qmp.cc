#include "tests/qemu/fake_qmp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

const char kQmpOk[] = "{\"return\": {}}\n";
const char kQmpNoGreeting[] = "no greeting";

namespace {

const char kGreeting[] = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n";

void send_all(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a client that has gone into an error return; a SIGPIPE would end the
    // whole test process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The answer with the id of the command it answers (QEMU gives each reply
// the id of its command): each reply line without an id of its own gets it.
std::string with_id(const std::string& answer, const std::string& command) {
  size_t at = command.find("\"id\":");
  if (at == std::string::npos) return answer;
  at += 5;
  const std::string id = command.substr(at, command.find_first_not_of("0123456789", at) - at);
  std::string out;
  for (size_t start = 0; start < answer.size();) {
    size_t end = answer.find('\n', start);
    end = end == std::string::npos ? answer.size() : end + 1;
    std::string line = answer.substr(start, end - start);
    const bool reply = line.find("\"return\"") != std::string::npos ||
                       line.find("\"error\"") != std::string::npos;
    if (reply && line.find("\"id\"") == std::string::npos && line[0] == '{')
      line.insert(1, "\"id\": " + id + ", ");
    out += line;
    start = end;
  }
  return out;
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
  // A client that keeps its session (as VM control does) is let go.
  stopping_ = true;
  shutdown(client_.load(), SHUT_RDWR);
  shutdown(listener_.get(), SHUT_RDWR);
  server_.join();
}

void FAKE_QMP::serve() {
  for (const SCRIPT& script : scripts_) {
    UNIQUE_FD client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    client_ = client.get();
    if (stopping_) return;
    serve_client(client.get(), script);
    client_ = -1;
  }
}

void FAKE_QMP::serve_client(int fd, const SCRIPT& script) {
  const bool greets = script.empty() || script[0] != kQmpNoGreeting;
  if (greets) send_all(fd, kGreeting);
  for (const std::string& answer : script) {
    if (!greets) break;
    const char end = answer == "quit" ? '}' : '\n';
    std::string command;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != end) command += c;
    if (c != end) return;
    if (answer == "close") return;
    if (answer == "quit") {
      send_all(fd, with_id(kQmpOk, command));
      return;  // the line's end stays unread
    }
    send_all(fd, with_id(answer, command));
  }
  char c;
  while (read(fd, &c, 1) == 1) {
  }
}
