#include "driver/task_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "driver/checkpoint.h"
#include "driver/control_loop.h"
#include "driver/failure_policy.h"
#include "driver/startup.h"
#include "hypervisor/slot_state.h"
#include "lib/error_codes.h"
#include "lib/file_lock.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "runtime/runtime_status.h"
#include "tests/driver/fake_hypervisor.h"
#include "tests/runtime/child_run.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

const char kVm[] = "zorva_0123456789abcdef";

// Stand-ins for the runtime's exits: each records its call, and fails until
// the set number of failures is used up (then it "ends" by returning 0).
struct EXIT_LOG {
  std::vector<std::string> calls;
  int failures_left = 0;
};
EXIT_LOG exits;

int fake_finish(int status) {
  exits.calls.push_back("finish " + std::to_string(status));
  return exits.failures_left-- > 0 ? ERR_FOPEN : 0;
}
int fake_temporary_exit(int delay, const char* reason, bool notice) {
  exits.calls.push_back("temporary_exit " + std::to_string(delay) + " " +
                        (reason ? reason : "(none)") + (notice ? " notice" : ""));
  return exits.failures_left-- > 0 ? ERR_FOPEN : 0;
}
const TASK_EXIT_CALLS kFakeExits = {fake_finish, fake_temporary_exit};

class TaskExit : public ::testing::Test {
 protected:
  TaskExit() {
    exits = EXIT_LOG();
    vm.vm_name = vm.vm_base_name = kVm;
    vm.vbox_version = "7.0.14";
    vm.online = true;
    // Running until the power-off, which looks at the VM itself.
    tool.answer_call("showvminfo", 1, "VMState=\"running\"\n");
    tool.answer("showvminfo", "VMState=\"poweroff\"\n");
  }
  int carry(const OUTCOME& outcome) {
    testing::internal::CaptureStderr();
    int status = carry_out(outcome, state, vm, kFakeExits);
    log = testing::internal::GetCapturedStderr();
    return status;
  }
  bool called(const std::string& words) const { return !tool.calls_with(words).empty(); }

  FakeVBoxManage tool;
  VM_CONTROL vm;
  DRIVER_STATE state;
  std::string log;
};

TEST_F(TaskExit, QuitPowersOffKeepsTheVmAndExitsTemporarily) {
  int status = carry(stop_request_outcome(STOP_REQUESTS{true, false, false, 0}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exits.calls, std::vector<std::string>{"temporary_exit 86400 (none)"});
  EXPECT_TRUE(called("[poweroff]"));
  EXPECT_FALSE(called("unregistervm"));
  // Why the VM was powered off comes before the power-off itself.
  size_t why = log.find("Quit requested by the client");
  ASSERT_NE(why, std::string::npos) << log;
  EXPECT_LT(why, log.find("Powering off VM."));
  EXPECT_FALSE(file_exists(FINISH_RECORD_FILENAME)) << "a postponed task records no finish";
}

// The temporary-exit file cannot be written (a full disk): the exit is tried
// again after growing pauses, the VM is not touched again, no other exit is
// taken instead.
TEST_F(TaskExit, UnwritableMarkerIsRetriedAndNeverTurnsIntoAnotherExit) {
  exits.failures_left = 3;
  carry(stop_request_outcome(STOP_REQUESTS{true, false, false, 0}));
  EXPECT_EQ(exits.calls, std::vector<std::string>(4, "temporary_exit 86400 (none)"));
  EXPECT_EQ(tool.calls_with("[poweroff]").size(), 1u);
  EXPECT_FALSE(called("unregistervm"));
  EXPECT_EQ(recorded_sleeps(), (std::vector<double>{5, 10, 20}));
  EXPECT_NE(log.find("ERROR: Could not write the temporary-exit file (attempt 3: -108"),
            std::string::npos)
      << log;

  exits = EXIT_LOG();
  exits.failures_left = 1;
  recorded_sleeps().clear();
  EXPECT_EQ(carry(finish(END_KIND::JOB_DONE, 0)), 0);
  EXPECT_EQ(exits.calls, (std::vector<std::string>{"finish 0", "finish 0"}));
  EXPECT_EQ(tool.calls_with("unregistervm").size(), 1u) << "the clean-up is done once";
  EXPECT_NE(log.find("ERROR: Could not write the finish marker (attempt 1"), std::string::npos);
}

// The job's output file cannot be written (a full disk, here a directory in
// its way until the first pause): it is tried again until it is written
// whole, and only then does the task finish with 0.
TEST_F(TaskExit, UnwritableOutputIsRetriedBeforeTheFinish) {
  vm.enable_plix_dataformat = true;
  ASSERT_EQ(mkdir(tool.dir().file("output").c_str(), 0700), 0);
  // The clean-up's own pause comes first; the room is made in the second.
  ScopedSleepHook room([](double seconds) {
    record_sleep(seconds);
    if (recorded_sleeps().size() == 2) rmdir("output");
  });
  EXPECT_EQ(carry(finish(END_KIND::JOB_DONE, 0)), 0);
  EXPECT_EQ(tool.dir().read("output"), "Work Unit completed!\n");
  EXPECT_EQ(recorded_sleeps(), (std::vector<double>{5, 5}));
  EXPECT_NE(log.find("ERROR: Could not write the output file (attempt 1"), std::string::npos)
      << log;
  EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 0"});
}

// The record is written before the first step that acts on the VM, with the
// status already resolved; the VM's logs are dumped before its removal
// takes them away.
TEST_F(TaskExit, FinishRecordsItselfAndItsStatusBeforeTheCleanUpAndDumpsTheLogsBeforeIt) {
  OUTCOME outcome = finish(END_KIND::PREMATURE_STOP, 3);
  outcome.logging("VM Premature Shutdown Detected.\n");
  EXPECT_EQ(carry(outcome), 3);
  EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 3"});
  EXPECT_TRUE(called("[unregistervm][zorva_0123456789abcdef][--delete]"));
  EXPECT_LT(log.find("VM Premature Shutdown Detected."), log.find("Deregistering VM."));
  EXPECT_EQ(tool.dir().read(FINISH_RECORD_FILENAME),
            "finish record 2\n" + std::string(kVm) + "\npremature_stop\n3\n");
}

TEST_F(TaskExit, StartUpChecksAUsedUpJobTimeAndRegisterOnlyTouchNoVm) {
  OUTCOME refused = postpone(END_KIND::HOST_UNSUITABLE,
                             "Incompatible version of VirtualBox detected; please upgrade.");
  refused.notice = true;
  carry(refused.logging("Incompatible version of VirtualBox detected.\n"));
  EXPECT_EQ(exits.calls, std::vector<std::string>{
                             "temporary_exit 86400 Incompatible version of VirtualBox detected; "
                             "please upgrade. notice"});
  exits.calls.clear();
  EXPECT_EQ(carry(end_of(END_KIND::TIME_USED_UP, 197)), 197);
  EXPECT_TRUE(exits.calls.empty());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(file_exists(FINISH_RECORD_FILENAME));

  // --register_only keeps the VM and leaves no record: a later run in the
  // slot runs the task instead of ending it again.
  exits.calls.clear();
  EXPECT_EQ(carry(finish(END_KIND::REGISTERED_ONLY, ERR_FOPEN)), ERR_FOPEN);
  EXPECT_EQ(exits.calls, std::vector<std::string>{"finish -108"});
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(file_exists(FINISH_RECORD_FILENAME));
  EXPECT_TRUE(file_exists(CHECKPOINT_FILENAME));
}

// A run killed during its clean-up left the record: the next run finishes the
// same way, whatever of the clean-up is left. A record of the earlier,
// unversioned format is completed too.
TEST_F(TaskExit, RecordedFinishIsTakenUpOnlyForTheSameVm) {
  EXPECT_FALSE(recorded_finish_outcome(vm).ends()) << "no record";
  vm.enable_plix_dataformat = true;
  tool.dir().write(FINISH_RECORD_FILENAME, std::string(kVm) + "\n0\nclean_up output_marker\n");
  OUTCOME outcome = recorded_finish_outcome(vm);
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.end, END_KIND::JOB_DONE);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(carry(outcome), 0);
  EXPECT_TRUE(called("[unregistervm][zorva_0123456789abcdef][--delete]"));
  EXPECT_EQ(tool.dir().read("output"), "Work Unit completed!\n");
  EXPECT_NE(log.find("The task ended in an earlier run"), std::string::npos) << log;
  EXPECT_EQ(tool.dir().read(FINISH_RECORD_FILENAME),
            "finish record 2\n" + std::string(kVm) + "\njob_done\n0\n");

  vm.vm_base_name = "zorva_fedcba9876543210";
  EXPECT_FALSE(recorded_finish_outcome(vm).ends()) << "another task's record";
}

// The finish is recorded in the slot's state record, before the clean-up
// starts, and in the finish record that older versions read. The next run
// looks it up in the state record; where that does not know (a slot of the
// landed version, a damaged record), the finish record answers, so a damaged
// state record costs no finish. A sound state record answers first: it is
// written first, and is removed when it cannot be.
TEST_F(TaskExit, RecordedFinishIsLookedUpInTheSlotsRecordAndElseInTheFinishRecord) {
  vm.hypervisor = "virtualbox";
  EXPECT_EQ(carry(finish(END_KIND::GUEST_OUT_OF_MEMORY, 205)), 205);
  // The clean-up, once the VM was gone, recorded that too.
  const std::string recorded =
      "vmtender slot state 2\nhypervisor=virtualbox\nvm=" + std::string(kVm) +
      "\ncreated=no\nfinish=guest_out_of_memory 205\n";
  EXPECT_EQ(tool.dir().read(SLOT_STATE_FILENAME), recorded);
  const std::string finish_record =
      "finish record 2\n" + std::string(kVm) + "\nguest_out_of_memory\n205\n";
  EXPECT_EQ(tool.dir().read(FINISH_RECORD_FILENAME), finish_record);

  const std::string v2 =
      "vmtender slot state 2\nhypervisor=virtualbox\nvm=" + std::string(kVm) + "\ncreated=yes\n";
  const std::string abort_record = "finish record 2\n" + std::string(kVm) + "\nabort\n194\n";
  const std::string damaged = "vmtender slot state 2\nhypervisor=virtualbox\nvm=zor\x01";
  struct Case {
    const char* what;
    std::string slot_record;    // "" none
    std::string finish_record;  // "" none
    int status;                 // of the finish looked up; 1: none
  } cases[] = {
      {"new form", v2 + "finish=guest_out_of_memory 205\n", "", 205},
      {"new form, finish record damaged", v2 + "finish=guest_out_of_memory 205\n", "\x01\x02", 205},
      {"new form, no finish", v2 + "finish=none\n", abort_record, 1},
      {"landed form", "vmtender slot state 1\nhypervisor=virtualbox\nvm=" + std::string(kVm) + "\n",
       abort_record, 194},
      {"no slot record", "", abort_record, 194},
      {"slot record damaged", damaged, abort_record, 194},
      {"slot record of another VM",
       "vmtender slot state 2\nhypervisor=virtualbox\nvm=zorva_1\nfinish=none\n", abort_record,
       194},
      {"a finish kind this release does not know", v2 + "finish=reboot 5\n", abort_record, 194},
      {"both damaged", damaged, "\x01\x02", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(SLOT_STATE_FILENAME);
    unlink(FINISH_RECORD_FILENAME);
    if (!c.slot_record.empty()) tool.dir().write(SLOT_STATE_FILENAME, c.slot_record);
    if (!c.finish_record.empty()) tool.dir().write(FINISH_RECORD_FILENAME, c.finish_record);
    OUTCOME outcome = recorded_finish_outcome(vm);
    if (c.status == 1) {
      EXPECT_FALSE(outcome.ends());
    } else {
      EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
      EXPECT_EQ(outcome.status, c.status);
    }
  }
}

// A finish is complete only when the VM is gone: a clean-up that cannot
// remove it (a hung or unstartable step, the service gone) turns the finish
// into a temporary exit that keeps its record, the steps after the clean-up
// wait, and the next run completes the same end, with the same status.
TEST_F(TaskExit, FinishWhoseVmIsNotRemovedWaitsForTheNextRunToComplete) {
  const int kKinds = static_cast<int>(END_KIND::TIME_USED_UP) + 1;
  for (int i = 0; i < kKinds; ++i) {
    const END_KIND end = static_cast<END_KIND>(i);
    if (way_out_of(end) != OUTCOME::FINISH || !finish(end, 0).has(EXIT_STEP::CLEAN_UP)) continue;
    SCOPED_TRACE(end_kind_name(end));
    exits = EXIT_LOG();
    unlink(FINISH_RECORD_FILENAME);
    unlink("output");
    FAKE_HYPERVISOR first;
    first.vm_base_name = kVm;
    first.enable_plix_dataformat = true;
    first.results["clean_up_vm"] = ERR_TIMEOUT;
    testing::internal::CaptureStderr();
    carry_out(finish(end, 7), state, first, kFakeExits);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exits.calls, std::vector<std::string>{
                               "temporary_exit 86400 The task's VM could not be removed yet."});
    const std::vector<std::string>& calls = first.calls;
    EXPECT_EQ(calls.back(), "clean_up_vm") << "nothing after the failed clean-up";
    EXPECT_FALSE(file_exists("output"));
    EXPECT_NE(log.find("ERROR: The VM could not be removed (-182"), std::string::npos) << log;
    EXPECT_NE(log.find("task postponed: its VM could not be removed, and the task's next run "
                       "completes its end: " +
                       std::string(words_of(end)) +
                       ", but the clean-up "
                       "failed with -182"),
              std::string::npos)
        << log;

    FAKE_HYPERVISOR next;
    next.vm_base_name = kVm;
    next.enable_plix_dataformat = true;
    OUTCOME completion = recorded_finish_outcome(next);
    ASSERT_EQ(completion.end, end);
    exits = EXIT_LOG();
    testing::internal::CaptureStderr();
    EXPECT_EQ(carry_out(completion, state, next, kFakeExits), 7);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 7"});
    EXPECT_NE(std::find(next.calls.begin(), next.calls.end(), "clean_up_vm"), next.calls.end());
  }
}

// A request cuts the control loop's hypervisor calls short, so that it is
// carried out at once, but none of the exit's: they run to their end while
// the request is still pending, whichever request it is.
TEST_F(TaskExit, ARequestCutsTheLoopsCallsShortButNoneOfTheExits) {
  struct {
    const char* what;
    std::atomic<int>& request;
    const char* vm_call;  // the exit's call that puts the VM away
  } cases[] = {
      {"quit", runtime_status.quit_requested, "power_off_vm"},
      {"lost client", runtime_status.client_lost, "power_off_vm"},
      {"abort", runtime_status.abort_requested, "clean_up_vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exits = EXIT_LOG();
    unlink(FINISH_RECORD_FILENAME);
    FAKE_HYPERVISOR fake;
    fake.vm_name = fake.vm_base_name = kVm;
    fake.online = true;
    APP_INIT_DATA aid;
    c.request = 1;
    testing::internal::CaptureStderr();
    const OUTCOME outcome = control_loop_pass(state, fake, aid);
    EXPECT_EQ(fake.cut_calls, std::vector<std::string>{"poll_state"});
    fake.calls.clear();
    fake.cut_calls.clear();
    carry_out(outcome, state, fake, kFakeExits);
    testing::internal::GetCapturedStderr();
    c.request = 0;
    EXPECT_EQ(fake.cut_calls, std::vector<std::string>{});
    EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), c.vm_call), fake.calls.end());
    EXPECT_EQ(exits.calls.size(), 1u);
  }
}

// The last line of a log, as the volunteer reads it.
std::string last_line(std::string log) {
  if (!log.empty() && log.back() == '\n') log.pop_back();
  return log.substr(log.rfind('\n') + 1);  // from the start when there is one line
}

// A slot that another vmtender holds ends the task the way every end does:
// through the driver's exit, its closing line last, and nothing done to any VM.
TEST_F(TaskExit, ASlotHeldByAnotherProcessPostponesTheTaskWithAClosingLine) {
  FILE_LOCK other;
  ASSERT_EQ(other.lock("zorva_lockfile"), 0);
  const int status = run_in_child(
      tool.dir().path(),
      [] {
        const char* argv[] = {"vmtender"};
        exit(run_driver(1, argv));
      },
      30);
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(tool.dir().read("zorva_temporary_exit"), "600\nWaiting to acquire lock\n");
  const std::string text = tool.dir().read("stderr.txt");
  const std::string closing = last_line(text);
  EXPECT_NE(
      closing.find("): task postponed: another process holds the task's slot; reason given to "
                   "the client: \"Waiting to acquire lock\"; the client runs the task again "
                   "after 600 s; exit status 0; job time 0 s; wall time "),
      std::string::npos)
      << text;
  EXPECT_EQ(tool.calls(), std::vector<std::string>{});
}

// The clean-up of an exit is bounded as a whole: one that would take longer
// is stopped at the bound, and the finish waits for the task's next run with
// its record kept; one that ends within it finishes. The host's clock set
// meanwhile neither stretches the bound nor cuts it.
TEST_F(TaskExit, TheWholeCleanUpIsBoundedAndOneThatHangsWaitsForTheNextRun) {
  static double now;
  static double wall_now;
  ScopedClockHook clock([] { return now; }, CLOCK::MONOTONIC);
  ScopedClockHook wall_clock([] { return wall_now; });
  const struct {
    const char* what;
    double takes;         // seconds of the clean-up
    double clock_set_by;  // the host's clock, set meanwhile
    bool finishes;
  } cases[] = {
      {"a clean-up within the bound", 590, 0, true},
      {"a clean-up that hangs", 3600, 0, false},
      {"within the bound, the host's clock set forward a day", 590, 86400, true},
      {"a clean-up that hangs, the host's clock set back a day", 3600, -86400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    now = 1000;
    wall_now = 1700000000;
    exits = EXIT_LOG();
    unlink(FINISH_RECORD_FILENAME);
    FAKE_HYPERVISOR fake;
    fake.vm_base_name = kVm;
    fake.while_running["clean_up_vm"] = [&c] {
      now += c.takes;
      wall_now += c.takes + c.clock_set_by;
    };
    testing::internal::CaptureStderr();
    carry_out(finish(END_KIND::GUEST_DONE, 0), state, fake, kFakeExits);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.calls.back(), "clean_up_vm");
    if (c.finishes) {
      EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 0"});
      EXPECT_EQ(fake.cut_calls, std::vector<std::string>{});
    } else {
      EXPECT_EQ(exits.calls, std::vector<std::string>{
                                 "temporary_exit 86400 The task's VM could not be removed yet."});
      EXPECT_EQ(fake.cut_calls, std::vector<std::string>{"clean_up_vm"});
      EXPECT_TRUE(file_exists(FINISH_RECORD_FILENAME)) << "the next run completes the finish";
      EXPECT_NE(log.find("ERROR: The clean-up of the VM took longer than 600 seconds and was "
                         "stopped.\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("but the clean-up failed with -182"), std::string::npos) << log;
    }
  }
}

// Under VirtualBox: a removal that hangs is stopped at the bound and not
// tried again, where each clean-up step would otherwise be tried twice to
// its own time limit.
TEST_F(TaskExit, AHungVirtualBoxCleanUpStepIsNotTriedAgainPastTheBound) {
  // The clock moves an hour on once the removal has begun.
  static std::string removal_begun;
  removal_begun = tool.dir().file("count.unregistervm");
  ScopedClockHook clock(
      [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + (file_exists(removal_begun.c_str()) ? 3600 : 0);
      },
      CLOCK::MONOTONIC);
  tool.hang("unregistervm");
  vm.clean_up_step_time_limit = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(carry(finish(END_KIND::JOB_DONE, 0)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << log;
  EXPECT_EQ(tool.calls_with("unregistervm").size(), 1u) << log;
  EXPECT_EQ(exits.calls, std::vector<std::string>{
                             "temporary_exit 86400 The task's VM could not be removed yet."});
  EXPECT_TRUE(file_exists(FINISH_RECORD_FILENAME));
}

double fixed_clock() { return 1000; }

// Every end closes the driver's log with one line that says what happened,
// what the client sees and how long the task ran.
TEST_F(TaskExit, EveryEndClosesTheLogWithItsVerdict) {
  ClockHook earlier = set_clock_hook(fixed_clock);
  OUTCOME signalled = stop_request_outcome(STOP_REQUESTS{false, false, false, SIGTERM});
  OUTCOME unknown_start = finish(END_KIND::START_FAILURE_UNKNOWN, -2135228411);
  unknown_start.logging("");
  struct {
    const char* what;
    OUTCOME outcome;
    const char* closing;  // the last line, after the prefix
  } cases[] = {
      {"abort", stop_request_outcome(STOP_REQUESTS{false, false, true, 0}),
       "task aborted by the client; status 194; exit status 194; job time 61 s; wall time 7 s"},
      {"a hypervisor's code: its name, both numbers, the byte the client sees", unknown_start,
       "task failed: the VM could not be started, for a cause not recognised; status "
       "VBOX_E_IPRT_ERROR (0x80bb0005, -2135228411); exit status 5; job time 61 s; wall time 7 s"},
      {"the system's own code", finish(END_KIND::START_FAILURE_LOST, ERR_EXEC),
       "task failed: the VM could not be started; status ERR_EXEC (-148); exit status 108; job "
       "time 61 s; wall time 7 s"},
      {"quit", stop_request_outcome(STOP_REQUESTS{true, false, false, 0}),
       "task postponed: the client asked it to quit; no reason given to the client; the client "
       "runs the task again after 1 day (86400 s); exit status 0; job time 61 s; wall time 7 s"},
      {"a signal, named", signalled,
       "task postponed: a termination signal arrived: SIGTERM; no reason given to the client; "
       "the client runs the task again after 1 day (86400 s); exit status 0; job time 61 s; "
       "wall time 7 s"},
      {"a reason for the client", postpone(END_KIND::HOST_UNSUITABLE, "Detection failed."),
       "task postponed: this host cannot run it for now; reason given to the client: \"Detection "
       "failed.\"; the client runs the task again after 1 day (86400 s); exit status 0; job time "
       "61 s; wall time 7 s"},
      {"job time used up", end_of(END_KIND::TIME_USED_UP, 197),
       "task not run: earlier runs used up its job time; exit status 197; job time 61 s; wall "
       "time 7 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state.elapsed_time = 61.2;
    state.run_started = 993;
    carry(c.outcome);
    ASSERT_FALSE(log.empty());
    std::string last = log.substr(0, log.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    const std::string closing = c.closing;
    ASSERT_GE(last.size(), closing.size()) << log;
    EXPECT_EQ(last.substr(last.size() - closing.size()), closing) << log;
  }
  set_clock_hook(earlier);
}

}  // namespace
