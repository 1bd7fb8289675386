#include "qemu/qmp_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

const char kGreeting[] = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n";
const char kOk[] = "{\"return\": {}}\n";

// A QMP peer on a socket in a temporary directory: it accepts one client and
// writes the given script after each line it reads (one piece per line).
class FAKE_QMP {
 public:
  explicit FAKE_QMP(std::vector<std::string> answers) : answers_(std::move(answers)) {
    path_ = dir_.file("qmp.sock");
    listener_.reset(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 1), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~FAKE_QMP() {
    shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    UNIQUE_FD client(accept(listener_.get(), nullptr, nullptr));
    if (client.get() < 0) return;
    send_all(client.get(), kGreeting);
    for (const std::string& answer : answers_) {
      char c = 0;
      while (read(client.get(), &c, 1) == 1 && c != '\n') {
      }
      if (c != '\n') return;
      if (answer == "close") return;
      send_all(client.get(), answer);
    }
    char c;
    while (read(client.get(), &c, 1) == 1) {
    }
  }
  static void send_all(int fd, const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  TempDir dir_;
  std::string path_;
  UNIQUE_FD listener_;
  std::vector<std::string> answers_;
  std::thread server_;
};

TEST(QmpClient, EventsBetweenCommandAndAnswerArePassedOver) {
  FAKE_QMP peer({kOk,
                 "{\"event\": \"STOP\"}\n{\"event\": \"RESUME\"}\n{\"return\": {\"status\": "
                 "\"running\"}}\n"});
  QMP_CLIENT client;
  ASSERT_EQ(client.connect(peer.path(), 5), 0);
  QMP_REPLY reply;
  ASSERT_EQ(client.execute(qmp_command("query-status"), reply, 5), 0);
  EXPECT_EQ(reply.kind, QMP_KIND::RETURN);
  EXPECT_EQ(reply.value, "{\"status\":\"running\"}");
}

TEST(QmpClient, EveryWaitEndsAtItsTimeLimit) {
  struct {
    const char* what;
    std::vector<std::string> answers;
    int connect_rc;
    int execute_rc;
  } cases[] = {
      {"no answer to the command", {kOk}, 0, ERR_TIMEOUT},
      {"an answer that never ends its line", {kOk, std::string(1 << 16, 'x')}, 0, ERR_TIMEOUT},
      {"the peer closes the socket", {kOk, "close"}, 0, ERR_READ},
      {"no answer to the handshake", {}, ERR_TIMEOUT, ERR_CONNECT},
      {"a refused handshake",
       {"{\"error\": {\"class\": \"X\", \"desc\": \"no\"}}\n"},
       ERR_READ,
       ERR_CONNECT},
  };
  for (const auto& c : cases) {
    FAKE_QMP peer(c.answers);
    QMP_CLIENT client;
    double start = wall_time();
    EXPECT_EQ(client.connect(peer.path(), 0.5), c.connect_rc) << c.what;
    QMP_REPLY reply;
    EXPECT_EQ(client.execute(qmp_command("query-status"), reply, 0.5), c.execute_rc) << c.what;
    EXPECT_LT(wall_time() - start, 3) << c.what;
    EXPECT_FALSE(client.connected()) << c.what;
  }
}

TEST(QmpClient, OverlongLineIsRefused) {
  // Past the line limit the client stops collecting at once instead of
  // holding whatever the peer sends.
  FAKE_QMP peer({kOk, std::string(QMP_CLIENT::kMaxLine + 70000, 'x') + "\n"});
  QMP_CLIENT client;
  ASSERT_EQ(client.connect(peer.path(), 5), 0);
  QMP_REPLY reply;
  EXPECT_NE(client.execute(qmp_command("query-status"), reply, 5), 0);
  EXPECT_FALSE(client.connected());
}

TEST(QmpClient, NoPeerIsAConnectFailure) {
  TempDir dir;
  QMP_CLIENT client;
  EXPECT_EQ(client.connect(dir.file("qmp.sock"), 1), ERR_CONNECT);
  EXPECT_EQ(client.connect(std::string(200, 'a'), 1), ERR_CONNECT);
}

}  // namespace
