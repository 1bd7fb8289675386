// The client runtime in a real task (the runtime probe) under the client
// stand-in: status messages, control flags, trickles, the finish and
// temporary-exit markers, crashes and standalone mode.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/runtime/probe_run.h"

namespace {

using Args = std::vector<std::string>;

TEST(RuntimeUnderClient, StatusMessagesCarryTheReportedValues) {
  // The same messages through a System V segment and through the mapped file.
  for (const Args& segment : {Args{}, Args{"--mmap"}}) {
    SCOPED_TRACE(segment.empty() ? "System V" : "mapped file");
    ProbeSlot slot;
    ProbeResult r = slot.run(segment, {"--status", "12.5:10:0.25", "--status-ex", "4321:1000:2000",
                                       "--run", "3", "--finish", "0"});
    ASSERT_EQ(r.status, 0) << r.dump();
    std::vector<nlohmann::json> status = r.events("message", "app_status");
    ASSERT_GE(status.size(), 2u) << r.dump();
    for (const nlohmann::json& m : status) {
      ASSERT_TRUE(m.contains("fields")) << m.value("text", "");
      const nlohmann::json* f = &m["fields"];
      EXPECT_EQ(f->value("current_cpu_time", 0.0), 12.5);
      EXPECT_EQ(f->value("checkpoint_cpu_time", 0.0), 10);
      EXPECT_EQ(f->value("fraction_done", 0.0), 0.25);
      EXPECT_EQ(f->value("other_pid", 0.0), 4321);
      EXPECT_EQ(f->value("bytes_sent", 0.0), 1000);
      EXPECT_EQ(f->value("bytes_received", 0.0), 2000);
    }
    // The client removes its segment when the task is over.
    nlohmann::json start = r.events("start").at(0);
    ASSERT_TRUE(start.contains("shm_key"));
    long long key = start["shm_key"];
    if (key != -1) {
      EXPECT_LT(shmget(static_cast<key_t>(key), 0, 0), 0);
    }
    EXPECT_FALSE(slot.exists("zorva_mmap_file"));
  }
}

TEST(RuntimeUnderClient, TimerStatusMapsFractionDoneOntoTheClientsRange) {
  ProbeSlot slot;
  ProbeResult r = slot.run({"--init-override", "fraction_done_start=0.5", "--init-override",
                            "fraction_done_end=1.0", "--init-override", "wu_cpu_time=100"},
                           {"--defaults", "--fraction", "0.5", "--run", "2.5", "--finish", "0"});
  ASSERT_EQ(r.status, 0) << r.dump();
  std::vector<double> fractions;
  for (const nlohmann::json& m : r.events("message", "app_status")) {
    fractions.push_back(m.at("fields").value("fraction_done", -1.0));
    // CPU time counts the earlier runs' time from the init data.
    EXPECT_GE(m.at("fields").value("current_cpu_time", 0.0), 100);
  }
  ASSERT_GE(fractions.size(), 2u) << r.dump();
  EXPECT_EQ(fractions.front(), 0.75);
  // The last report, sent while finishing, says the task is done.
  EXPECT_EQ(fractions.back(), 1.0);
}

// One row of the control message table: the client's timed actions, the flag to watch and the
// history expected in the probe's log.
struct FlagCase {
  const char* what;
  Args client;
  const char* flag;
  std::vector<int> values;  // every value the flag took, in order
};

TEST(RuntimeUnderClient, ControlMessagesRaiseAndClearFlags) {
  const FlagCase cases[] = {
      {"suspend then resume",
       {"--at", "1", "suspend", "--at", "2.5", "resume"},
       "client_suspended",
       {1, 0}},
      {"suspend and resume in one message",
       {"--at", "1", "control:<suspend/><resume/>"},
       "client_suspended",
       {}},
      {"quit stays set",
       {"--at", "1", "quit", "--at", "2", "resume", "--at", "2.5", "suspend"},
       "quit_requested",
       {1}},
      {"abort stays set",
       {"--at", "1", "abort", "--at", "2", "resume", "--at", "2.5", "quit"},
       "abort_requested",
       {1}},
      {"reread after a rewrite",
       {"--at", "1", "set:checkpoint_period=60", "--at", "1", "reread"},
       "reread_init_data",
       {1}},
      {"network suspended by heartbeats",
       {"--at", "1", "suspend_network", "--at", "2.5", "resume_network"},
       "suspend_network",
       {1, 0}},
  };
  // The cases run side by side, each in its own slot.
  std::vector<std::unique_ptr<ProbeSlot>> slots;
  std::vector<pid_t> clients;
  for (const FlagCase& c : cases) {
    slots.push_back(std::make_unique<ProbeSlot>());
    clients.push_back(slots.back()->start(c.client, {"--run", "4", "--finish", "0"}));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    const FlagCase& c = cases[i];
    SCOPED_TRACE(c.what);
    ProbeResult r = slots[i]->wait(clients[i]);
    ASSERT_EQ(r.status, 0) << r.dump();
    EXPECT_EQ(r.flag_values(c.flag), c.values) << r.dump();
    // The driver acts on the flags itself: the runtime never ends the task.
    EXPECT_TRUE(r.exit_record().value("finish_called", false)) << r.dump();
  }
}

// Two seconds lie between suspend and resume. The bounds of 1.5 and 3.0 s leave room for the
// delivery of the messages and for the probe's 0.1 s polling.
TEST(RuntimeUnderClient, SuspendLastsUntilResume) {
  ProbeSlot slot;
  ProbeResult r = slot.run({"--at", "1", "suspend", "--at", "3", "resume"}, {"--run", "4"});
  ASSERT_EQ(r.flag_values("client_suspended"), (std::vector<int>{1, 0})) << r.dump();
  double suspended = r.flag_time("client_suspended", 1);
  double resumed = r.flag_time("client_suspended", 0);
  // Log times count from the probe's own start, so this bound is looser than the 1 s given to the
  // client.
  EXPECT_GT(suspended, 0.3);
  EXPECT_GT(resumed - suspended, 1.5) << r.dump();
  EXPECT_LT(resumed - suspended, 3.0) << r.dump();
}

TEST(RuntimeUnderClient, DefaultOptionsCarryOutQuitAndAbort) {
  const struct {
    const char* what;
    Args client;
    int status;
  } cases[] = {
      {"quit", {"--at", "1", "quit"}, 0},
      {"abort", {"--at", "1", "abort"}, 194},
      {"quit while suspended", {"--at", "1", "suspend", "--at", "2", "quit"}, 0},
      {"abort while suspended", {"--at", "1", "suspend", "--at", "2", "abort"}, 194},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeSlot slot;
    // Left alone, the probe would finish with 7 after 10 s.
    ProbeResult r = slot.run(c.client, {"--defaults", "--run", "10", "--finish", "7"});
    EXPECT_EQ(r.status, c.status) << r.dump();
    EXPECT_FALSE(r.exit_record().value("finish_called", false));
    EXPECT_LT(r.exit_record().value("t", 0.0), 5) << r.dump();
    EXPECT_FALSE(slot.exists("zorva_lockfile"));  // released on the way out
  }
}

TEST(RuntimeUnderClient, TrickleAndGraphicsUrlReachTheClient) {
  ProbeSlot slot;
  ProbeResult r = slot.run({}, {"--trickle", "cpu_time:<cpu>12</cpu>", "--graphics",
                                "http://localhost:8080/?a=1&b=2", "--run", "2.5"});
  ASSERT_EQ(r.status, 0) << r.dump();
  std::vector<nlohmann::json> trickles = r.events("trickle_up");
  ASSERT_EQ(trickles.size(), 1u) << r.dump();
  EXPECT_EQ(trickles[0].value("variety", ""), "cpu_time");
  EXPECT_EQ(trickles[0].value("body", ""), "<cpu>12</cpu>");
  EXPECT_FALSE(slot.exists("trickle_up.xml"));  // the client took it
  std::vector<nlohmann::json> graphics = r.events("message", "graphics_info");
  ASSERT_EQ(graphics.size(), 1u) << r.dump();
  EXPECT_EQ(graphics[0].at("fields").value("web_graphics_url", ""), "http://localhost:8080/?a=1&b=2");
}

TEST(RuntimeUnderClient, UploadRequestAndTrickleDownRoundTrip) {
  ProbeSlot slot;
  ProbeResult r = slot.run({"--at", "1", "trickle_down:news_trickle_down.xml=<msg/>", "--at", "1.5",
                            "upload_status:result.txt=0x10"},
                           {"--upload", "result.txt", "--watch-trickle-down", "--run", "3"});
  ASSERT_EQ(r.status, 0) << r.dump();
  std::vector<nlohmann::json> requests = r.events("upload_request");
  ASSERT_EQ(requests.size(), 1u) << r.dump();
  ASSERT_EQ(requests[0].at("names").size(), 1u);
  EXPECT_EQ(requests[0].at("names")[0], "result.txt");
  auto logged = [&](const std::string& text) {
    for (const auto& line : r.probe_log)
      if (line.find(text) == 0) return true;
    return false;
  };
  EXPECT_TRUE(logged("upload_status result.txt 16 ")) << r.dump();
  EXPECT_TRUE(logged("trickle_down 1 news_trickle_down.xml ")) << r.dump();
}

// A FIFO named like an upload status file must not stop the timer thread when
// the client announces upload statuses: the exit path waits for that thread,
// so the task could never end.
TEST(RuntimeUnderClient, AFifoNamedLikeAnUploadStatusStopsNeitherTheTimerNorTheExit) {
  ProbeSlot slot;
  ASSERT_EQ(mkfifo((slot.slot() + "/zorva_ufs_planted").c_str(), 0600), 0);
  // The FIFO is planted before the start, so it is already there when the status is announced.
  // With a limit of 20 s a stuck exit shows up as a status other than 0.
  ProbeResult r = slot.run({"--at", "1", "upload_status:result.txt=0"},
                           {"--upload", "result.txt", "--run", "3"}, 20);
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_FALSE(r.hung);
  EXPECT_TRUE(r.logged("handle_file_upload_status: can't open zorva_ufs_planted")) << r.dump();
  bool recorded = false;
  for (const auto& line : r.probe_log)
    recorded = recorded || line.find("upload_status result.txt 0 ") == 0;
  // The real status must still get through although the planted name was met as well.
  EXPECT_TRUE(recorded) << r.dump();
}

TEST(RuntimeUnderClient, FinishLeavesTheMarkerOnlyForSuccess) {
  const struct {
    const char* status;
    int code;
    bool marker;
  } cases[] = {{"0", 0, true}, {"3", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ProbeSlot slot;
    ProbeResult r = slot.run({}, {"--run", "0.5", "--finish", c.status});
    EXPECT_EQ(r.status, c.code) << r.dump();
    nlohmann::json exit = r.exit_record();
    EXPECT_EQ(exit.value("status", -1), c.code);
    EXPECT_EQ(exit.value("finish_called", false), c.marker);
    if (c.marker) {
      EXPECT_EQ(exit.value("finish_called_size", -1), 0);
    }
    EXPECT_TRUE(r.logged("called zorva_finish(" + std::string(c.status) + ")")) << r.dump();
  }
}

TEST(RuntimeUnderClient, TemporaryExitWritesItsFileAndExitsZero) {
  ProbeSlot slot;
  ProbeResult r =
      slot.run({}, {"--run", "0.5", "--temporary-exit", "86400:VM start failed:notice"});
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(slot.read("zorva_temporary_exit"), "86400\nVM start failed\nnotice\n");
  nlohmann::json exit = r.exit_record();
  ASSERT_TRUE(exit.contains("temporary_exit") && exit["temporary_exit"].is_array()) << r.dump();
  const nlohmann::json& lines = exit["temporary_exit"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "VM start failed");
  EXPECT_FALSE(exit.value("finish_called", false));
}

// The probe stores to a page it may not write. The expected 193 comes from the runtime's handler;
// death by the signal itself would not give an exit status of the probe's own.
TEST(RuntimeUnderClient, SegmentationFaultEndsWith193AndAStackTrace) {
  ProbeSlot slot;
  // Under the sanitizers the fault must reach the runtime's handler.
  ProbeResult r = slot.run(
      {"--env", sanitizer_option("ASAN_OPTIONS"), "--env", sanitizer_option("TSAN_OPTIONS")},
      {"--run", "0.5", "--segv"});
  EXPECT_EQ(r.status, 193) << r.dump();
  EXPECT_TRUE(r.logged("SIGSEGV: segmentation violation\n")) << r.dump();
  EXPECT_TRUE(r.logged("Stack trace (")) << r.dump();
  EXPECT_TRUE(r.logged("\nExiting...\n")) << r.dump();
}

TEST(RuntimeUnderClient, WithoutInitDataOrSegmentTheTaskRunsStandalone) {
  const struct {
    const char* what;
    Args client;
    const char* message;
  } cases[] = {
      {"no init data",
       {"--no-init-data"},
       "Can't open init data file - running in standalone mode"},
      // shm_key -1 names a mapped file, and there is none.
      {"no segment for the key",
       {"--init-override", "shm_key=-1"},
       "Can't set up shared mem: -1. Will run in standalone mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeSlot slot;
    pid_t client = slot.start(c.client, {"--status", "1:1:0.5", "--run", "2", "--finish", "0"});
    // A primary process holds the slot lock also when standalone.
    ASSERT_TRUE(slot.wait_for_log("started", 20));
    EXPECT_TRUE(slot.lock_held("zorva_lockfile"));
    ProbeResult r = slot.wait(client);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.logged(c.message)) << r.dump();
    EXPECT_NE(r.probe_log.at(0).find("standalone=1"), std::string::npos) << r.dump();
    EXPECT_TRUE(r.events("message").empty()) << r.dump();
    EXPECT_TRUE(r.exit_record().value("finish_called", false));
  }
}

}  // namespace
