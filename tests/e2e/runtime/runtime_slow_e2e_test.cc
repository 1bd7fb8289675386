// The runtime's real-time waits under the client stand-in: the 30-second
// heartbeat watch and the 35-second wait for a taken slot lock. Labelled
// "slow"; each takes its real time.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/runtime/probe_run.h"

namespace {

TEST(RuntimeUnderClientSlow, MissingHeartbeatLosesTheClientAfter30Seconds) {
  ProbeSlot slot;
  ProbeResult r = slot.run({"--no-heartbeat"}, {"--run", "45", "--until", "client_lost"}, 60);
  ASSERT_EQ(r.status, 0) << r.dump();
  double lost = r.flag_time("client_lost", 1);
  EXPECT_GE(lost, 29.5) << r.dump();
  EXPECT_LE(lost, 36) << r.dump();
  EXPECT_TRUE(r.logged("No heartbeat from client for 30 sec - exiting")) << r.dump();
  EXPECT_TRUE(r.logged("timer handler: client dead, exiting")) << r.dump();
}

TEST(RuntimeUnderClientSlow, HeartbeatsKeepTheClientAlive) {
  ProbeSlot slot;
  ProbeResult r = slot.run({}, {"--run", "34", "--until", "client_lost"}, 60);
  ASSERT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.flag_values("client_lost").empty()) << r.dump();
  EXPECT_GE(r.exit_record().value("heartbeats_sent", 0), 30) << r.dump();
}

TEST(RuntimeUnderClientSlow, TheSlotLockKeepsASecondTaskOut) {
  ProbeSlot slot;
  pid_t client = slot.start({}, {"--run", "80"}, 90);
  ASSERT_GT(client, 0);
  ASSERT_TRUE(slot.wait_for_log("started rc=0", 20));

  // The second task waits 35 s for the lock, then asks to be run again later.
  int second = slot.run_probe_alone({"--run", "0.5", "--finish", "0"}, 60);
  std::string log = slot.read("stderr.txt");
  kill(client, SIGTERM);  // the stand-in ends the first task and cleans up
  ProbeResult first = slot.wait(client, 90);

  EXPECT_EQ(second, 0) << log;
  EXPECT_EQ(slot.read("zorva_temporary_exit"), "600\nWaiting to acquire lock\n") << log;
  EXPECT_NE(log.find("Can't acquire lockfile ("), std::string::npos) << log;
  EXPECT_NE(log.find(") - waiting 35s"), std::string::npos) << log;
  EXPECT_NE(log.find(") - exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("called zorva_finish"), std::string::npos) << log;
  EXPECT_EQ(first.events("end_task").size(), 1u) << first.dump();
}

}  // namespace
