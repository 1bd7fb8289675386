#include "driver/task_exit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/checkpoint.h"
#include "driver/failure_policy.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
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
  EXPECT_EQ(carry(finish(0, {EXIT_STEP::CLEAN_UP})), 0);
  EXPECT_EQ(exits.calls, (std::vector<std::string>{"finish 0", "finish 0"}));
  EXPECT_EQ(tool.calls_with("unregistervm").size(), 1u) << "the clean-up is done once";
  EXPECT_NE(log.find("ERROR: Could not write the finish marker (attempt 1"), std::string::npos);
}

// The job's output file cannot be written (a full disk, here a directory in
// its way until the first pause): it is tried again until it is written
// whole, and only then does the task finish with 0.
TEST_F(TaskExit, UnwritableOutputIsRetriedBeforeTheFinish) {
  ASSERT_EQ(mkdir(tool.dir().file("output").c_str(), 0700), 0);
  ScopedSleepHook room([](double seconds) {
    record_sleep(seconds);
    rmdir("output");
  });
  EXPECT_EQ(carry(finish(0, {EXIT_STEP::OUTPUT_MARKER})), 0);
  EXPECT_EQ(tool.dir().read("output"), "Work Unit completed!\n");
  EXPECT_EQ(recorded_sleeps(), std::vector<double>{5});
  EXPECT_NE(log.find("ERROR: Could not write the output file (attempt 1"), std::string::npos)
      << log;
  EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 0"});
}

TEST_F(TaskExit, FinishRecordsItselfAndItsStatusBeforeTheCleanUp) {
  OUTCOME outcome = finish(3, {EXIT_STEP::CLEAN_UP, EXIT_STEP::LOG, EXIT_STEP::DUMP_LOGS});
  outcome.logging("VM Premature Shutdown Detected.\n");
  EXPECT_EQ(carry(outcome), 3);
  EXPECT_EQ(exits.calls, std::vector<std::string>{"finish 3"});
  EXPECT_TRUE(called("[unregistervm][zorva_0123456789abcdef][--delete]"));
  EXPECT_LT(log.find("Deregistering VM."), log.find("VM Premature Shutdown Detected."));
  EXPECT_EQ(tool.dir().read(FINISH_RECORD_FILENAME),
            std::string(kVm) + "\n3\nclean_up dump_logs\n");
}

TEST_F(TaskExit, StartUpChecksAndAUsedUpJobTimeTouchNoVm) {
  OUTCOME refused = postpone("Incompatible version of VirtualBox detected; please upgrade.");
  refused.notice = true;
  carry(refused.logging("Incompatible version of VirtualBox detected.\n"));
  EXPECT_EQ(exits.calls, std::vector<std::string>{
                             "temporary_exit 86400 Incompatible version of VirtualBox detected; "
                             "please upgrade. notice"});
  exits.calls.clear();
  EXPECT_EQ(carry(return_status(197)), 197);
  EXPECT_TRUE(exits.calls.empty());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(file_exists(FINISH_RECORD_FILENAME));
}

// A run killed during its clean-up left the record: the next run finishes the
// same way, whatever of the clean-up is left.
TEST_F(TaskExit, RecordedFinishIsTakenUpOnlyForTheSameVm) {
  EXPECT_FALSE(recorded_finish_outcome(vm).ends()) << "no record";
  tool.dir().write(FINISH_RECORD_FILENAME, std::string(kVm) + "\n0\nclean_up output_marker\n");
  OUTCOME outcome = recorded_finish_outcome(vm);
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.steps, (std::vector<EXIT_STEP>{EXIT_STEP::LOG, EXIT_STEP::CLEAN_UP,
                                                   EXIT_STEP::OUTPUT_MARKER}));
  EXPECT_EQ(carry(outcome), 0);
  EXPECT_EQ(tool.dir().read("output"), "Work Unit completed!\n");
  EXPECT_NE(log.find("The task ended in an earlier run"), std::string::npos) << log;

  vm.vm_base_name = "zorva_fedcba9876543210";
  EXPECT_FALSE(recorded_finish_outcome(vm).ends()) << "another task's record";
}

}  // namespace
