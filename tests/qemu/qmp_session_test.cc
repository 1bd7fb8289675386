#include "qemu/qmp_session.h"

#include <sys/socket.h>
#include <sys/time.h>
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

const char kRunning[] = "{\"return\": {\"status\": \"running\"}}\n";

// A peer for one client, on a socket in a temporary directory.
class ONE_CLIENT_PEER {
 public:
  explicit ONE_CLIENT_PEER(FAKE_QMP::SCRIPT script)
      : path_(dir_.file("qmp.sock")), peer_(path_, {std::move(script)}) {}
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  FAKE_QMP peer_;
};

// A monitor whose backlog is full (QEMU stopped by the CPU cap, or busy in
// a snapshot, accepts no one): the connect ends at its timeout, and at a
// stop, instead of sleeping in the kernel.
TEST(QmpSession, ConnectToAMonitorThatAcceptsNoOneEndsInTime) {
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
    auto client = std::make_unique<UNIQUE_FD>(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    int rc = ::connect(client->get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0) break;
    waiting.push_back(std::move(client));
  }
  const double start = wall_time();
  std::function<bool()> stop = [start] { return wall_time() - start > 0.6; };
  struct {
    double timeout;
    STOP_TOKEN token;
    int rc;
  } cases[] = {{0.3, STOP_TOKEN::never(), ERR_TIMEOUT},
               {30, STOP_TOKEN(stop), ERR_ABORTED_ON_EXIT}};
  for (const auto& c : cases) {
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread attempt([&] {
      QMP_SESSION session;
      rc = session.open(path, c.timeout, c.token);
      done = true;
    });
    const double began = wall_time();
    while (!done && wall_time() - began < 3) usleep(10000);
    const bool ended_in_time = done;
    if (!ended_in_time) listener.reset();  // ends the connect, so the test can go on
    attempt.join();
    EXPECT_TRUE(ended_in_time) << "the connect slept in the kernel";
    EXPECT_EQ(rc, c.rc);
    if (!ended_in_time) break;
  }
}


// Events come between a command and its reply, and a reply to a command
// given up earlier comes late: each command gets its own reply, and the
// events wait in order for whoever asks for them.
TEST(QmpSession, RepliesAreMatchedByTheirIdAndEventsAreQueued) {
  // Ids: 1 the handshake, 2 the command given up, 3 the next one.
  ONE_CLIENT_PEER peer({kQmpOk, "",
                        "{\"event\": \"STOP\", \"data\": {}}\n"
                        "{\"id\": 2, \"return\": {\"status\": \"late\"}}\n"
                        "{\"event\": \"JOB_STATUS_CHANGE\", \"data\": {\"id\": \"save\", "
                        "\"status\": \"concluded\"}}\n"
                        "{\"event\": \"RESUME\"}\n" +
                            std::string(kRunning)});
  QMP_SESSION session;
  ASSERT_EQ(session.open(peer.path(), 5, STOP_TOKEN::never()), 0);
  QMP_REPLY reply;
  EXPECT_EQ(session.execute(qmp_command("query-status"), reply, 0.3, STOP_TOKEN::never()), ERR_TIMEOUT);
  EXPECT_TRUE(session.is_open()) << "a late reply is known by its id: the session goes on";
  ASSERT_EQ(session.execute(qmp_command("query-status"), reply, 5, STOP_TOKEN::never()), 0);
  EXPECT_EQ(reply.kind, QMP_KIND::RETURN);
  EXPECT_EQ(reply.value, "{\"status\":\"running\"}") << "the late reply was taken for this one";

  QMP_EVENT job;
  ASSERT_EQ(session.wait_event("JOB_STATUS_CHANGE", job, 0, STOP_TOKEN::never()), 0);
  EXPECT_EQ(job.data, "{\"id\":\"save\",\"status\":\"concluded\"}");
  std::deque<QMP_EVENT> rest = session.take_events();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].name, "STOP");
  EXPECT_EQ(rest[1].name, "RESUME");
  EXPECT_EQ(rest[1].data, "{}");
  EXPECT_TRUE(session.take_events().empty());
}

// What QEMU writes while no command waits is read without waiting, and
// the end of the connection is seen as such.
TEST(QmpSession, ReadingWhatIsThereNeverWaitsAndSeesTheEnd) {
  ONE_CLIENT_PEER peer({kQmpOk, kQmpOk + std::string("{\"event\": \"SHUTDOWN\"}\n"), "close"});
  QMP_SESSION session;
  ASSERT_EQ(session.open(peer.path(), 5, STOP_TOKEN::never()), 0);
  const double start = monotonic_time();
  EXPECT_TRUE(session.read_available());
  EXPECT_LT(monotonic_time() - start, 0.1);
  QMP_REPLY reply;
  ASSERT_EQ(session.execute(qmp_command("stop"), reply, 5, STOP_TOKEN::never()), 0);
  // The event came after the reply: still unread when the command returned.
  EXPECT_TRUE(session.read_available());
  std::deque<QMP_EVENT> events = session.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "SHUTDOWN");
  EXPECT_EQ(session.execute(qmp_command("quit"), reply, 5, STOP_TOKEN::never()), ERR_READ);  // the peer closes
  EXPECT_FALSE(session.read_available());
  EXPECT_FALSE(session.is_open());
  QMP_EVENT event;
  EXPECT_EQ(session.wait_event("STOP", event, 5, STOP_TOKEN::never()), ERR_READ);
}

TEST(QmpSession, EveryWaitEndsAtItsTimeLimit) {
  struct {
    const char* what;
    std::vector<std::string> answers;
    int open_rc;
    int execute_rc;
    bool open_after;  // the session is still open after the command
  } cases[] = {
      {"no answer to the command", {kQmpOk}, 0, ERR_TIMEOUT, true},
      {"an answer that never ends its line", {kQmpOk, std::string(1 << 16, 'x')}, 0, ERR_TIMEOUT,
       true},
      {"the peer closes the socket", {kQmpOk, "close"}, 0, ERR_READ, false},
      {"a peer that takes the client and never greets", {kQmpNoGreeting}, ERR_TIMEOUT,
       ERR_CONNECT, false},
      {"no answer to the handshake", {}, ERR_TIMEOUT, ERR_CONNECT, false},
      {"a refused handshake",
       {"{\"error\": {\"class\": \"X\", \"desc\": \"no\"}}\n"},
       ERR_READ,
       ERR_CONNECT,
       false},
  };
  for (const auto& c : cases) {
    ONE_CLIENT_PEER peer(c.answers);
    QMP_SESSION session;
    double start = monotonic_time();
    EXPECT_EQ(session.open(peer.path(), 0.5, STOP_TOKEN::never()), c.open_rc) << c.what;
    QMP_REPLY reply;
    EXPECT_EQ(session.execute(qmp_command("query-status"), reply, 0.5, STOP_TOKEN::never()), c.execute_rc) << c.what;
    QMP_EVENT event;
    EXPECT_NE(session.wait_event("STOP", event, 0.3, STOP_TOKEN::never()), 0) << c.what;
    EXPECT_LT(monotonic_time() - start, 3) << c.what;
    EXPECT_EQ(session.is_open(), c.open_after) << c.what;
  }
}

// A host clock that steps back (an hour at every reading here) neither
// stretches a wait nor cuts it short: its deadline is on the monotonic clock.
std::atomic<bool> g_clock_steps_back{false};
std::atomic<int> g_clock_readings{0};
double clock_stepping_back() {
  timeval now{};
  gettimeofday(&now, nullptr);
  const double real = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
  return g_clock_steps_back ? real - 3600.0 * ++g_clock_readings : real;
}

TEST(QmpSession, AHostClockSteppingBackDoesNotStretchAWait) {
  ONE_CLIENT_PEER peer({kQmpOk});
  QMP_SESSION session;
  ASSERT_EQ(session.open(peer.path(), 5, STOP_TOKEN::never()), 0);
  ScopedClockHook clock(clock_stepping_back);
  g_clock_steps_back = true;
  std::atomic<bool> done{false};
  int rc = 0;
  std::thread wait([&] {
    QMP_REPLY reply;
    rc = session.execute(qmp_command("query-status"), reply, 0.3, STOP_TOKEN::never());
    done = true;
  });
  const double began = monotonic_time();
  while (!done && monotonic_time() - began < 3) usleep(10000);
  const bool ended_in_time = done;
  g_clock_steps_back = false;  // lets a wait on the wall clock end, so the test goes on
  wait.join();
  EXPECT_TRUE(ended_in_time) << "the wait ran on while the clock stepped back";
  EXPECT_EQ(rc, ERR_TIMEOUT);
}

TEST(QmpSession, AStopEndsEveryWaitAndAQuickAnswerNeverAsksForOne) {
  int asked = 0;
  const STOP_TOKEN stop([&] { return ++asked, true; });
  {
    ONE_CLIENT_PEER peer({kQmpOk, kQmpOk});
    QMP_SESSION session;
    ASSERT_EQ(session.open(peer.path(), 5, stop), 0);
    QMP_REPLY reply;
    EXPECT_EQ(session.execute(qmp_command("stop"), reply, 5, stop), 0);
    EXPECT_EQ(asked, 0);
    double start = monotonic_time();
    QMP_EVENT event;
    EXPECT_EQ(session.wait_event("SHUTDOWN", event, 30, stop), ERR_ABORTED_ON_EXIT);
    EXPECT_TRUE(session.is_open());
    // Answered, but the socket stays open.
    EXPECT_EQ(session.wait_closed(30, stop), ERR_ABORTED_ON_EXIT);
    EXPECT_LT(monotonic_time() - start, 1);
    EXPECT_FALSE(session.is_open());
  }
  for (const FAKE_QMP::SCRIPT& script : {FAKE_QMP::SCRIPT{}, FAKE_QMP::SCRIPT{kQmpOk}}) {
    ONE_CLIENT_PEER peer(script);
    QMP_SESSION session;
    double start = monotonic_time();
    int rc = session.open(peer.path(), 30, stop);
    if (rc == 0) {
      QMP_REPLY reply;
      rc = session.execute(qmp_command("query-status"), reply, 30, stop);
    }
    EXPECT_EQ(rc, ERR_ABORTED_ON_EXIT) << script.size() << " answers";
    EXPECT_LT(monotonic_time() - start, 1) << script.size() << " answers";
  }
}

TEST(QmpSession, OverlongLineIsRefused) {
  // Past the line limit the session stops collecting at once instead of
  // holding whatever the peer sends.
  ONE_CLIENT_PEER peer({kQmpOk, std::string(QMP_SESSION::kMaxLine + 70000, 'x') + "\n"});
  QMP_SESSION session;
  ASSERT_EQ(session.open(peer.path(), 5, STOP_TOKEN::never()), 0);
  QMP_REPLY reply;
  EXPECT_NE(session.execute(qmp_command("query-status"), reply, 5, STOP_TOKEN::never()), 0);
  EXPECT_FALSE(session.is_open());
}

TEST(QmpSession, APeerThatQuitsWithItsInputUnreadHasEndedTheConnection) {
  // The reset such an exit causes is the end of the connection, not a
  // failed read that would have the VM killed as one that did not power off.
  ONE_CLIENT_PEER peer({kQmpOk, "quit"});
  QMP_SESSION session;
  ASSERT_EQ(session.open(peer.path(), 5, STOP_TOKEN::never()), 0);
  QMP_REPLY reply;
  ASSERT_EQ(session.execute(qmp_command("quit"), reply, 5, STOP_TOKEN::never()), 0);
  EXPECT_EQ(reply.kind, QMP_KIND::RETURN);
  EXPECT_EQ(session.wait_closed(5, STOP_TOKEN::never()), 0);
}

TEST(QmpSession, NoPeerIsAConnectFailure) {
  TempDir dir;
  QMP_SESSION session;
  EXPECT_EQ(session.open(dir.file("qmp.sock"), 1, STOP_TOKEN::never()), ERR_CONNECT);
  EXPECT_EQ(session.open(std::string(200, 'a'), 1, STOP_TOKEN::never()), ERR_CONNECT);
}

}  // namespace
