/*
 * Runs QMP_CLIENT over real Unix sockets, mostly against a scripted peer whose first answer goes
 * to the handshake and whose next ones go to the commands. A test connects, executes a command and
 * checks the return code, and often the time spent and whether the client is still connected. A
 * wait can end by its timeout, by a stop that the token reports, or by the peer going away. Where
 * a stop is to end a wait, the timeout is 30 s and the time allowed far less, so a wait that
 * ignored the stop fails the test.
 */
#include "qemu/qmp_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "tests/qemu/fake_qmp.h"
#include "tests/support/temp_dir.h"

namespace {

// A peer for one client, on a socket in a temporary directory.
class ONE_CLIENT_PEER {
 public:
  explicit ONE_CLIENT_PEER(FAKE_QMP::SCRIPT script)
      : path_(dir_.file("qmp.sock")), peer_(path_, {std::move(script)}) {}
  const std::string& path() const { return path_; }

 private:
  // The order of the fields matters: path_ is built from dir_ and peer_ from path_. Destruction
  // runs the other way, so the peer ends before the directory that holds its socket.
  TempDir dir_;
  std::string path_;
  FAKE_QMP peer_;
};

// A monitor whose backlog is full (QEMU stopped by the CPU cap, or busy in
// a snapshot, accepts no one): the connect ends at its timeout, and at a
// stop, instead of sleeping in the kernel.
TEST(QmpClient, ConnectToAMonitorThatAcceptsNoOneEndsInTime) {
  TempDir dir;
  const std::string path = dir.file("qmp.sock");
  UNIQUE_FD listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  std::vector<std::unique_ptr<UNIQUE_FD>> waiting;  // the clients that fill the backlog
  for (int i = 0; i < 16; ++i) {
    // Nonblocking, so that connect fails at once when the queue is full and the loop breaks; a
    // blocking socket would hang the test here. The 16 is only a ceiling, well above what a
    // backlog of 1 takes.
    auto client = std::make_unique<UNIQUE_FD>(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    int rc = ::connect(client->get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0) break;
    waiting.push_back(std::move(client));
  }
  const double start = wall_time();
  // Both cases count from the same start: the first spends about 0.3 s on its own timeout, the
  // second is stopped once 0.6 s have passed, long before its 30 s.
  std::function<bool()> stop = [start] { return wall_time() - start > 0.6; };
  struct {
    double timeout;
    STOP_TOKEN token;
    int rc;
  } cases[] = {{0.3, STOP_TOKEN::never(), ERR_TIMEOUT},
               {30, STOP_TOKEN(stop), ERR_ABORTED_ON_EXIT}};
  for (const auto& c : cases) {
    // Atomic because the loop below polls it while the thread runs; rc is a plain int and is read
    // only after the join.
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread attempt([&] {
      QMP_CLIENT client(c.token);
      rc = client.connect(path, c.timeout);
      done = true;
    });
    const double began = wall_time();
    while (!done && wall_time() - began < 3) usleep(10000);
    // Taken before the listener is closed, since closing it lets a late attempt finish and set
    // done.
    const bool ended_in_time = done;
    if (!ended_in_time) listener.reset();  // ends the connect, so the test can go on
    attempt.join();
    EXPECT_TRUE(ended_in_time) << "the connect slept in the kernel";
    EXPECT_EQ(rc, c.rc);
    if (!ended_in_time) break;
  }
}

TEST(QmpClient, EventsBetweenCommandAndAnswerArePassedOver) {
  ONE_CLIENT_PEER peer({kQmpOk,
                        "{\"event\": \"STOP\"}\n{\"event\": \"RESUME\"}\n{\"return\": {\"status\": "
                        "\"running\"}}\n"});
  QMP_CLIENT client(STOP_TOKEN::never());
  ASSERT_EQ(client.connect(peer.path(), 5), 0);
  QMP_REPLY reply;
  ASSERT_EQ(client.execute(qmp_command("query-status"), reply, 5), 0);
  EXPECT_EQ(reply.kind, QMP_KIND::RETURN);
  // The peer wrote a space after the colon and the value has none: it is the JSON written out
  // anew, not a copy of the peer's bytes.
  EXPECT_EQ(reply.value, "{\"status\":\"running\"}");
}

TEST(QmpClient, EveryWaitEndsAtItsTimeLimit) {
  struct {
    const char* what;
    std::vector<std::string> answers;
    int connect_rc;
    // The command is tried even after a failed connect, and must then give ERR_CONNECT.
    int execute_rc;
  } cases[] = {
      {"no answer to the command", {kQmpOk}, 0, ERR_TIMEOUT},
      {"an answer that never ends its line", {kQmpOk, std::string(1 << 16, 'x')}, 0, ERR_TIMEOUT},
      {"the peer closes the socket", {kQmpOk, "close"}, 0, ERR_READ},
      {"no answer to the handshake", {}, ERR_TIMEOUT, ERR_CONNECT},
      {"a refused handshake",
       {"{\"error\": {\"class\": \"X\", \"desc\": \"no\"}}\n"},
       ERR_READ,
       ERR_CONNECT},
  };
  for (const auto& c : cases) {
    ONE_CLIENT_PEER peer(c.answers);
    QMP_CLIENT client(STOP_TOKEN::never());
    double start = wall_time();
    EXPECT_EQ(client.connect(peer.path(), 0.5), c.connect_rc) << c.what;
    QMP_REPLY reply;
    EXPECT_EQ(client.execute(qmp_command("query-status"), reply, 0.5), c.execute_rc) << c.what;
    // Two waits of 0.5 s make about 1 s; the rest is room for a slow machine.
    EXPECT_LT(wall_time() - start, 3) << c.what;
    EXPECT_FALSE(client.connected()) << c.what;
  }
}

TEST(QmpClient, AStopEndsEveryWaitAndAQuickAnswerNeverAsksForOne) {
  int asked = 0;
  // Counts its calls and, through the comma operator, returns true each time, so the first wait
  // that asks is ended.
  const std::function<bool()> stop = [&] { return ++asked, true; };
  {
    ONE_CLIENT_PEER peer({kQmpOk, kQmpOk});
    QMP_CLIENT client{STOP_TOKEN(stop)};
    ASSERT_EQ(client.connect(peer.path(), 5), 0);
    QMP_REPLY reply;
    EXPECT_EQ(client.execute(qmp_command("stop"), reply, 5), 0);
    EXPECT_EQ(asked, 0);
    // Answered, but the socket stays open.
    double start = wall_time();
    EXPECT_EQ(client.wait_closed(30), ERR_ABORTED_ON_EXIT);
    EXPECT_LT(wall_time() - start, 1);
    EXPECT_FALSE(client.connected());
  }
  // With the empty script connect is left waiting for its handshake; with kQmpOk connect succeeds
  // and execute is left waiting. Either way rc is that of the wait that was stopped.
  for (const FAKE_QMP::SCRIPT& script : {FAKE_QMP::SCRIPT{}, FAKE_QMP::SCRIPT{kQmpOk}}) {
    ONE_CLIENT_PEER peer(script);
    QMP_CLIENT client{STOP_TOKEN(stop)};
    double start = wall_time();
    int rc = client.connect(peer.path(), 30);
    if (rc == 0) {
      QMP_REPLY reply;
      rc = client.execute(qmp_command("query-status"), reply, 30);
    }
    EXPECT_EQ(rc, ERR_ABORTED_ON_EXIT) << script.size() << " answers";
    EXPECT_LT(wall_time() - start, 1) << script.size() << " answers";
    EXPECT_FALSE(client.connected());
  }
}

TEST(QmpClient, OverlongLineIsRefused) {
  // Past the line limit the client stops collecting at once instead of
  // holding whatever the peer sends.
  ONE_CLIENT_PEER peer({kQmpOk, std::string(QMP_CLIENT::kMaxLine + 70000, 'x') + "\n"});
  QMP_CLIENT client(STOP_TOKEN::never());
  ASSERT_EQ(client.connect(peer.path(), 5), 0);
  QMP_REPLY reply;
  // Only a failure is required here, not a certain error code.
  EXPECT_NE(client.execute(qmp_command("query-status"), reply, 5), 0);
  EXPECT_FALSE(client.connected());
}

TEST(QmpClient, APeerThatQuitsWithItsInputUnreadHasEndedTheConnection) {
  // The reset such an exit causes is the end of the connection, not a
  // failed read that would have the VM killed as one that did not power off.
  ONE_CLIENT_PEER peer({kQmpOk, "quit"});
  QMP_CLIENT client(STOP_TOKEN::never());
  ASSERT_EQ(client.connect(peer.path(), 5), 0);
  QMP_REPLY reply;
  ASSERT_EQ(client.execute(qmp_command("quit"), reply, 5), 0);
  EXPECT_EQ(reply.kind, QMP_KIND::RETURN);
  EXPECT_EQ(client.wait_closed(5), 0);
}

TEST(QmpClient, NoPeerIsAConnectFailure) {
  TempDir dir;
  QMP_CLIENT client(STOP_TOKEN::never());
  EXPECT_EQ(client.connect(dir.file("qmp.sock"), 1), ERR_CONNECT);
  // 200 characters do not fit in sun_path (108 bytes on Linux), so this fails for its length, not
  // for a missing file.
  EXPECT_EQ(client.connect(std::string(200, 'a'), 1), ERR_CONNECT);
}

}  // namespace
