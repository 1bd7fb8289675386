#include "driver/control_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "driver/failure_policy.h"
#include "driver/termination.h"
#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "records/app_init_data.h"
#include "records/global_prefs.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "tests/driver/fake_hypervisor.h"
#include "tests/support/temp_dir.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

const char kVm[] = "zorva_0123456789abcdef";

// Zero and NaN count as no limit and give 100. Other values lose their fraction and are then held
// in range: 55.9 becomes 55, 0.5 is raised to 1, -5 also becomes 1 and 150 becomes 100.
TEST(Throttles, CpuCapComesFromTheUsageLimit) {
  // Out of range or not a number, a limit is held within 1 to 100.
  const double limits[] = {0, 0.5, 1, 55.9, 100, 150, 1e13, -5, NAN};
  const int expected[] = {100, 1, 1, 55, 100, 100, 100, 1, 100};
  for (size_t i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = limits[i];
    EXPECT_EQ(throttle_settings(prefs).cpu_percent, expected[i]) << "limit " << limits[i];
  }
}

// A kilobyte is 1024 bytes here: 102400 up and 51200 down give 100 and 50, and the smaller one
// wins. 1000 bytes would round down to 0, which means no limit, so it is raised to 1. 1e13 / 1024
// is about 9.8e9, more than an int holds, and becomes INT_MAX.
TEST(Throttles, NetworkCapIsTheSmallerPositiveLimitInKilobytesAndAtLeastOne) {
  struct {
    double up, down;
    int expected;  // 0: no limit
  } cases[] = {
      {102400, 0, 100}, {0, 204800, 200}, {102400, 51200, 50}, {0, 0, 0},
      {1000, 0, 1},     {0, 1, 1},        {1e13, 0, INT_MAX},  // at least 1 KB/s, at most INT_MAX
      {-2048, 0, 0},    {NAN, 4096, 4},                        // negative or not a number: no limit
  };
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.max_bytes_sec_up = c.up;
    prefs.max_bytes_sec_down = c.down;
    EXPECT_EQ(throttle_settings(prefs).network_kbps, c.expected) << c.up << " up, " << c.down;
  }
}

TEST(Pacing, FillsTheSecondAndCountsLongPassesUpToAMinute) {
  struct {
    double duration, sleep, credit;
  } cases[] = {{0.3, 0.7, 1}, {5, 0, 5}, {60, 0, 60}, {90, 1, 1}, {-2, 1, 1}, {1, 0, 1}};
  for (const auto& c : cases) {
    PASS_PACING pacing = pass_pacing(c.duration);
    EXPECT_NEAR(pacing.sleep, c.sleep, 1e-9) << "pass of " << c.duration;
    EXPECT_NEAR(pacing.credit, c.credit, 1e-9) << "pass of " << c.duration;
  }
  // A second that a request cut short counts what it lasted; a clock that
  // jumped counts the whole second.
  struct {
    double duration, credit;
  } cut[] = {{0.25, 0.25}, {0, 1}, {-3, 1}, {1.5, 1}};
  for (const auto& c : cut) {
    EXPECT_NEAR(cut_pass_credit(c.duration), c.credit, 1e-9) << "cut after " << c.duration;
  }
}

// A slot with the fake VBoxManage, a VM the driver watches, and the runtime's
// flags and state as a test sets them; everything is reset afterwards.
class LoopTest : public ::testing::Test {
 protected:
  // The state is reset on the way in as well as on the way out, so a LoopTest does not depend on
  // what ran before it in the same process.
  LoopTest() {
    reset_runtime_state();
    reset_termination_signal();
    vm.vm_name = vm.vm_base_name = kVm;
    vm.vbox_version = "7.0.14";
    vm.online = true;
  }
  // A flag left set would steer the first pass of the next test, for example into a quit, so each
  // flag that a test here may raise is cleared by hand.
  ~LoopTest() override {
    reset_runtime_state();
    reset_termination_signal();
    for (auto* flag : {&runtime_status.quit_requested, &runtime_status.client_lost,
                       &runtime_status.abort_requested, &runtime_status.client_suspended,
                       &runtime_status.reread_init_data, &runtime_status.suspend_network}) {
      *flag = 0;
    }
  }
  // Sets the state that the VM reports from now on. A test that wants the VM to look paused after
  // a pause has to say so with another call.
  void vm_state(const std::string& value) {
    tool.answer("showvminfo", "VMState=\"" + value + "\"\n");
  }
  // Each pass replaces log, so a check on it concerns the latest pass alone. Lines that the pass
  // writes to stderr land there, while the text meant for the LOG step stays in outcome.log.
  OUTCOME pass() {
    testing::internal::CaptureStderr();
    OUTCOME outcome = control_loop_pass(state, vm, aid);
    log = testing::internal::GetCapturedStderr();
    return outcome;
  }

  FakeVBoxManage tool;
  VM_CONTROL vm;
  DRIVER_STATE state;
  APP_INIT_DATA aid;
  std::string log;
};

using E = END_KIND;

struct PassCase {
  const char* what;
  const char* requests;  // q: quit, l: client lost, a: abort, s: suspended, t: SIGTERM
  const char* vm_state;
  const char* vm_log;   // a line of the VM's log
  double job_duration;  // against 10 s elapsed
  OUTCOME::KIND kind;
  int status;  // FINISH
  const char* reason;
  END_KIND end;        // when the pass ends the task
  const char* logged;  // the log text of the outcome, or a line the pass wrote
};

const char kLowMemory[] = "VM Hypervisor was unable to allocate enough memory.";

const PassCase kPassCases[] = {
    {"nothing asked, the job runs", "", "running", "", 60, OUTCOME::GO_ON, 0, "", E::JOB_DONE, ""},
    {"quit", "q", "running", "", 60, OUTCOME::POSTPONE, 0, "", E::QUIT,
     "Quit requested by the client: powering off the VM"},
    {"client gone", "l", "running", "", 60, OUTCOME::POSTPONE, 0, "", E::CLIENT_LOST,
     "Lost contact with the client: powering off the VM"},
    {"termination signal", "t", "running", "", 60, OUTCOME::POSTPONE, 0, "", E::SIGNALLED,
     "Received SIGTERM: powering off the VM"},
    {"abort", "a", "running", "", 60, OUTCOME::FINISH, 194, "", E::ABORT,
     "Abort requested by the client"},
    {"abort while paused", "as", "paused", "", 60, OUTCOME::FINISH, 194, "", E::ABORT,
     "Abort requested by the client"},
    // The client is about to discard the slot: a VM kept for it would stay.
    {"abort beats quit", "qa", "running", "", 60, OUTCOME::FINISH, 194, "", E::ABORT,
     "Abort requested"},
    {"abort beats a lost client", "la", "running", "", 60, OUTCOME::FINISH, 194, "", E::ABORT,
     "Abort requested"},
    {"abort beats a signal", "ta", "running", "", 60, OUTCOME::FINISH, 194, "", E::ABORT,
     "Abort requested"},
    {"quit beats a stopped VM", "q", "poweroff", "", 60, OUTCOME::POSTPONE, 0, "", E::QUIT,
     "Quit requested"},
    {"VM ended, no duration", "", "poweroff", "", 0, OUTCOME::FINISH, 0, "", E::VM_EXITED,
     "Virtual machine exited."},
    {"VM ended before its time", "", "poweroff", "", 60, OUTCOME::FINISH, 194, "",
     E::PREMATURE_STOP, "VM Premature Shutdown Detected."},
    {"VM crashed", "", "aborted", "", 0, OUTCOME::FINISH, 194, "", E::PREMATURE_STOP,
     "VM Premature Shutdown"},
    {"host out of memory", "", "aborted", "VERR_NO_MEMORY", 60, OUTCOME::POSTPONE, 0, kLowMemory,
     E::HOST_OUT_OF_MEMORY, "NOTE: VirtualBox has failed to allocate enough memory to continue."},
    {"guest out of memory", "", "running", "Guest Log: EXIT_OUT_OF_MEMORY", 60, OUTCOME::FINISH,
     205, "", E::GUEST_OUT_OF_MEMORY, "ERROR: VM reports there is not enough memory"},
    {"job time over", "", "running", "", 5, OUTCOME::FINISH, 0, "", E::JOB_DONE, ""},
    {"suspended by the client", "s", "running", "", 60, OUTCOME::GO_ON, 0, "", E::JOB_DONE,
     "Suspend requested by the client."},
};

TEST_F(LoopTest, PassDecidesByTheClientsRequestsAndTheVmsState) {
  install_termination_handlers();
  for (const PassCase& c : kPassCases) {
    SCOPED_TRACE(c.what);
    const std::string asked = c.requests;
    auto asks = [&](char request) { return asked.find(request) != std::string::npos; };
    runtime_status.quit_requested = asks('q');
    runtime_status.client_lost = asks('l');
    runtime_status.abort_requested = asks('a');
    runtime_status.client_suspended = asks('s');
    reset_termination_signal();
    if (asks('t')) raise(SIGTERM);
    vm_state(c.vm_state);
    vm.vm_end = VM_END();  // each case is a VM of its own
    tool.dir().write("VBox.log", std::string("00:00:01.000000 VM log\n") + c.vm_log + "\n");
    vm.job_duration = c.job_duration;
    state = DRIVER_STATE();
    state.elapsed_time = 10;

    OUTCOME outcome = pass();
    EXPECT_EQ(outcome.kind, c.kind);
    if (outcome.ends()) {
      EXPECT_STREQ(end_kind_name(outcome.end), end_kind_name(c.end));
    }
    if (c.kind == OUTCOME::FINISH) {
      EXPECT_EQ(outcome.status, c.status);
    }
    if (c.kind == OUTCOME::POSTPONE) {
      EXPECT_EQ(outcome.reason, c.reason);
      EXPECT_EQ(outcome.delay, 86400);
    }
    EXPECT_NE((outcome.log + log).find(c.logged), std::string::npos) << outcome.log << log;
    // No pass ends the task or touches the VM on the way out by itself.
    EXPECT_TRUE(tool.calls_with("poweroff").empty());
    EXPECT_TRUE(tool.calls_with("unregistervm").empty());
  }
}

TEST_F(LoopTest, PauseOrResumeRefusedWithTheSessionLockPostponesOtherFailuresAreRetried) {
  struct {
    const char* what;
    bool client_suspends;
    const char* vm_state;
    const char* answer_key;
    const char* answer_file;
    OUTCOME::KIND kind;
    const char* error;
  } cases[] = {
      {"pause locked", true, "running", "controlvm", "session_locked.txt", OUTCOME::POSTPONE,
       "ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
      {"pause refused otherwise", true, "running", "controlvm", "invalid_arg.txt", OUTCOME::GO_ON,
       ""},
      {"resume locked", false, "paused", "controlvm", "session_locked.txt", OUTCOME::POSTPONE,
       "ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
      {"resume refused otherwise", false, "paused", "controlvm", "invalid_arg.txt", OUTCOME::GO_ON,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime_status.client_suspended = c.client_suspends;
    vm_state(c.vm_state);
    tool.answer_file(c.answer_key, c.answer_file);
    vm.job_duration = 60;
    OUTCOME outcome = pass();
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.kind == OUTCOME::POSTPONE) {
      EXPECT_EQ(outcome.reason, "VM job unmanageable, restarting later.");
      EXPECT_EQ(outcome.end, END_KIND::UNMANAGEABLE);
      EXPECT_EQ(outcome.log, c.error);
    }
  }
}

TEST_F(LoopTest, SuspensionAndResumeAreLoggedOnceEachWhenActedOn) {
  vm_state("running");
  vm.job_duration = 60;
  runtime_status.client_suspended = 1;
  pass();
  EXPECT_NE(log.find("Suspend requested by the client."), std::string::npos) << log;
  // The VM now reports the effect of the pause. The client's flag is still set, but as the VM is
  // already paused this pass must neither pause it nor log the request again.
  vm_state("paused");
  pass();
  EXPECT_EQ(log.find("Suspend requested"), std::string::npos) << "logged once: " << log;
  runtime_status.client_suspended = 0;
  pass();
  EXPECT_NE(log.find("Resume requested by the client."), std::string::npos) << log;
  // The recorded calls cover all three passes, so a count of one shows that the second pass sent
  // nothing.
  EXPECT_EQ(tool.calls_with("[pause]").size(), 1u);
  EXPECT_EQ(tool.calls_with("[resume]").size(), 1u);
}

// Each change of the flag must lead to one change of the cable, hence two link-state calls in all,
// one to unplug it and one to plug it in again.
TEST_F(LoopTest, NetworkSuspensionIsLoggedWhenTheCableIsPulledAndPluggedAgain) {
  vm_state("running");
  vm.job_duration = 60;
  vm.enable_network = true;
  runtime_status.suspend_network = 1;
  pass();
  EXPECT_NE(log.find("Network suspension requested by the client."), std::string::npos) << log;
  runtime_status.suspend_network = 0;
  pass();
  EXPECT_NE(log.find("Network suspension lifted by the client."), std::string::npos) << log;
  EXPECT_EQ(tool.calls_with("setlinkstate1").size(), 2u);
}

// The client takes one status message at a time: new byte counts must ride
// on the pass's own report, or they are lost to a full channel.
TEST_F(LoopTest, ByteCountsReachTheClientInThePassesOneReport) {
  // The segment lies in the test's own memory and stands in for the one shared with a client. It
  // is cleared first so that its channels start out empty.
  SHM_SEGMENT seg;
  segment_clear(seg);
  runtime_state.segment = &seg;
  vm_state("running");
  vm.job_duration = 60;
  vm.vm_pid = 0;
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended" : "running");
    runtime_status.client_suspended = suspended;
    state.report_net_usage = true;
    state.bytes_sent = 1500;
    state.bytes_received = 2500;
    state.current_cpu_time = 7;
    pass();
    char message[CHANNEL_MSG_SIZE];
    // Receiving also empties the channel. That is needed here, because a message left in it would
    // block the report of the next round.
    ASSERT_TRUE(channel_receive(seg.app_status, message));
    EXPECT_NE(strstr(message, "<bytes_sent>1500"), nullptr) << message;
    EXPECT_NE(strstr(message, "<bytes_received>2500"), nullptr) << message;
    EXPECT_NE(strstr(message, "<current_cpu_time>7.0"), nullptr) << message;
    // The pass takes the flag back once the counts are in its report, so the same numbers are not
    // sent again.
    EXPECT_FALSE(state.report_net_usage);
  }
  // Without new counts a pass still reports, once.
  runtime_status.client_suspended = 0;
  pass();
  char message[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(seg.app_status, message));
  EXPECT_EQ(strstr(message, "bytes_sent"), nullptr) << message;
}

// A preference change applies the caps, numbers out of int's range included:
// they are held in range, and lifting every limit removes a cap once.
TEST_F(LoopTest, PreferenceChangeAppliesCapsHeldInRange) {
  vm_state("running");
  vm.job_duration = 60;
  // Does what the client does when preferences change: it rewrites init_data.xml and raises the
  // flag that makes the next pass read the file again. All values are passed as text so that
  // numbers too large for an int reach the parser.
  auto reread = [&](const std::string& prefs, const std::string& period) {
    tool.dir().write("init_data.xml", "<app_init_data>\n<checkpoint_period>" + period +
                                          "</checkpoint_period>\n<global_preferences>\n" + prefs +
                                          "</global_preferences>\n</app_init_data>\n");
    runtime_status.reread_init_data = 1;
    pass();
  };
  // 3e9 seconds is more than an int holds, so the interval becomes 2147483647. The bandwidth in
  // kilobytes is cut to the same number and the CPU limit to 100.
  reread("<max_bytes_sec_up>1e13</max_bytes_sec_up>\n<cpu_usage_limit>1e13</cpu_usage_limit>\n",
         "3e9");
  EXPECT_NE(log.find("Checkpoint Interval is now 2147483647 seconds."), std::string::npos) << log;
  reread("<max_bytes_sec_up>1000</max_bytes_sec_up>\n", "-3e9");
  EXPECT_NE(log.find("Checkpoint Interval is now -2147483648 seconds."), std::string::npos) << log;
  reread("", "60");
  // The repeat with unchanged preferences is deliberate: it shows that the network limit is lifted
  // once and not on every reread.
  reread("", "60");
  std::vector<std::string> caps;
  // The passes also make calls that have nothing to do with caps, so just the two kinds of cap
  // command are picked out, in the order in which they were made.
  for (const std::string& call : tool.calls()) {
    if (call.find("[cpuexecutioncap]") != std::string::npos ||
        call.find("[--limit]") != std::string::npos) {
      caps.push_back(call);
    }
  }
  const std::string net = std::string("[bandwidthctl][") + kVm + "][set][" + kVm + "_net][--limit]";
  const std::string cpu = std::string("[controlvm][") + kVm + "][cpuexecutioncap]";
  // Four rereads give four CPU commands but three network commands: 2147483647K for the huge
  // limit, 1K for 1000 bytes, and 1024G when the limit goes. The fourth reread finds the network
  // cap unchanged.
  EXPECT_EQ(caps, (std::vector<std::string>{cpu + "[100]", net + "[2147483647K]", cpu + "[100]",
                                            net + "[1K]", cpu + "[100]", net + "[1024G]",
                                            cpu + "[100]"}));
}

// Both calls ask for no limit. The first still sends a command, since the driver cannot know what
// cap the VM carries; the second finds 0 recorded in network_cap_kbps and sends none.
TEST_F(LoopTest, WithoutALimitTheFirstApplicationRemovesACapAnEarlierRunMayHaveSet) {
  testing::internal::CaptureStderr();
  apply_throttles(aid, vm, state);
  apply_throttles(aid, vm, state);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(tool.calls_with("[--limit]").size(), 1u);
  EXPECT_EQ(state.network_cap_kbps, 0);
}

// The pass that ends the job takes no checkpoint: the times it would save
// exceed the job's duration, and a run killed before the end is recorded
// would then be restarted as a job whose time was used up (197), its VM
// left behind.
TEST_F(LoopTest, PassThatEndsTheJobTakesNoCheckpoint) {
  vm_state("running");
  vm.job_duration = 21;
  vm.minimum_checkpoint_interval = 4;
  state.checkpoint_offset = 18;
  state.elapsed_time = 22;  // the first checkpoint is due
  runtime_state.ready_to_checkpoint = true;
  OUTCOME outcome = pass();
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.end, END_KIND::JOB_DONE);
  EXPECT_TRUE(tool.calls_with("[snapshot]").empty());
  EXPECT_EQ(tool.dir().read("vbox_checkpoint.txt"), "") << "no times saved";
}

// Calls take_checkpoint directly, without a pass around it. The slot already holds an older
// checkpoint line, so a test can tell from the file whether new times were saved, and the listing
// supplies earlier snapshots as well as the new one.
class CheckpointStep : public LoopTest {
 protected:
  CheckpointStep() {
    vm_state("running");
    tool.answer_file("snapshot.list", "snapshot_list.txt");
    tool.dir().write("vbox_checkpoint.txt", "100.000000 90.000000 0 0\n");
    state.elapsed_time = 700.5;
    state.current_cpu_time = 650.25;
    state.last_checkpoint_time = 90;
    vm.minimum_checkpoint_interval = 600;
  }
  OUTCOME checkpoint() {
    testing::internal::CaptureStderr();
    OUTCOME outcome = take_checkpoint(state, vm);
    log = testing::internal::GetCapturedStderr();
    return outcome;
  }
  std::vector<std::string> snapshot_calls() const { return tool.calls_with("[snapshot]"); }
  // The snapshot is named after the whole seconds of the elapsed time, so 700.5 gives zorva_700.
  const std::string take = std::string("[snapshot][") + kVm + "][take][zorva_700]";
  const std::string list = std::string("[snapshot][") + kVm + "][list]";
  std::string delete_of(const char* id) const {
    return std::string("[snapshot][") + kVm + "][delete][" + id + "]";
  }
};

// Restarting needs a snapshot and saved times that belong together. If the old snapshots went
// first and the times could not be saved, the old line would be left without its snapshot. The
// calls also show that the new snapshot, whose id starts with 3d2c8d1a, is not deleted.
TEST_F(CheckpointStep, SavesTheTimesBeforeTheOldSnapshotsGo) {
  EXPECT_FALSE(checkpoint().ends());
  EXPECT_EQ(tool.dir().read("vbox_checkpoint.txt"), "700.500000 650.250000 0 0\n");
  EXPECT_EQ(snapshot_calls(),
            (std::vector<std::string>{take, list, delete_of("2e1b7c0f-3d4e-5f60-9bac-1d2e3f4a5b6c"),
                                      delete_of("1f0a6b9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b")}));
  EXPECT_EQ(state.last_checkpoint_time, 700.5);
  EXPECT_NE(log.find(" Checkpoint completed.\n"), std::string::npos) << log;
}

TEST_F(CheckpointStep, UnsavedTimesDropTheNewSnapshotAndKeepTheOldOnes) {
  OUTCOME outcome;
  {
    ScopedFailingDurableWrite failing("vbox_checkpoint.txt");
    outcome = checkpoint();
  }
  EXPECT_FALSE(outcome.ends()) << "the job goes on";
  EXPECT_EQ(tool.dir().read("vbox_checkpoint.txt"), "100.000000 90.000000 0 0\n");
  // Only the new snapshot, the current one, is deleted.
  EXPECT_EQ(snapshot_calls(), (std::vector<std::string>{
                                  take, list, delete_of("3d2c8d1a-4e5f-6071-acbd-2e3f4a5b6c7d")}));
  EXPECT_EQ(state.last_checkpoint_time, 90) << "the client is not told of it";
  EXPECT_EQ(state.next_checkpoint_try, 700.5 + 600);
  EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Checkpoint state could not be saved in vbox_checkpoint.txt"),
            std::string::npos)
      << log;
}

TEST_F(CheckpointStep, FailedSnapshotPostponesUnlessAQuitOrAbortBrokeItOff) {
  tool.answer_file("snapshot.take", "invalid_arg.txt");
  OUTCOME outcome = checkpoint();
  EXPECT_EQ(outcome.kind, OUTCOME::POSTPONE);
  EXPECT_EQ(outcome.reason, "VM job unmanageable, restarting later.");
  EXPECT_EQ(outcome.log,
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (" +
                std::to_string(static_cast<int>(0x80BB0002u)) + ")\n");

  runtime_status.abort_requested = 1;
  outcome = checkpoint();
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.status, 194);
  EXPECT_EQ(outcome.end, END_KIND::ABORT);
}

// A snapshot the VM refuses for now (under QEMU: the guest keeps the shared
// directory mounted) skips the checkpoint with a warning until a minimum
// interval later, where any other failed snapshot postpones the task; a quit
// that came meanwhile still goes first.
TEST(RefusedSnapshot, SkipsTheCheckpointUntilTheNextIntervalAndTheJobGoesOn) {
  reset_runtime_state();
  TempDir slot;
  ScopedWorkingDir in_slot(slot.path());
  slot.write("vbox_checkpoint.txt", "100.000000 90.000000 0 0\n");
  FAKE_HYPERVISOR vm;
  vm.results["take_snapshot"] = ERR_IN_PROGRESS;
  vm.minimum_checkpoint_interval = 600;
  DRIVER_STATE state;
  state.elapsed_time = 700.5;
  state.last_checkpoint_time = 90;

  testing::internal::CaptureStderr();
  OUTCOME outcome = take_checkpoint(state, vm);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outcome.ends()) << outcome.log;
  EXPECT_EQ(vm.calls, std::vector<std::string>{"take_snapshot"}) << "nothing pruned or dropped";
  EXPECT_EQ(slot.read("vbox_checkpoint.txt"), "100.000000 90.000000 0 0\n");
  EXPECT_EQ(state.last_checkpoint_time, 90) << "the client is not told of it";
  EXPECT_EQ(state.next_checkpoint_try, 700.5 + 600);
  EXPECT_NE(log.find("WARNING: The VM refused the checkpoint's snapshot for now (-204 "
                     "(ERR_IN_PROGRESS)); the checkpoint is skipped and tried again after 600 "
                     "seconds of job time."),
            std::string::npos)
      << log;

  runtime_status.quit_requested = 1;
  outcome = take_checkpoint(state, vm);
  runtime_status.quit_requested = 0;
  EXPECT_EQ(outcome.kind, OUTCOME::POSTPONE);
  EXPECT_EQ(outcome.end, END_KIND::QUIT);
  reset_runtime_state();
}

}  // namespace
