#include "driver/failure_policy.h"

#include <gtest/gtest.h>

#include "lib/error_codes.h"
#include "tests/driver/fake_hypervisor.h"

namespace {

const END_KIND kPremature = END_KIND::PREMATURE_STOP;
const END_KIND kExited = END_KIND::VM_EXITED;

// The task's end follows from how the VM ended and whether the job's time was
// up, whichever controller saw it: a crash or an end that cannot be read is
// never a success.
TEST(StopDiagnosis, DecidesFromTheVmsEndAlone) {
  struct {
    const char* what;
    VM_END_REASON reason;
    int exit_code;
    double job_duration;  // the job has run 10 s
    OUTCOME::KIND kind;
    int status;
    END_KIND end;
  } cases[] = {
      {"powered off, no duration", VM_END_REASON::POWERED_OFF, 0, 0, OUTCOME::FINISH, 0, kExited},
      {"powered off after its time", VM_END_REASON::POWERED_OFF, 0, 5, OUTCOME::FINISH, 0, kExited},
      {"powered off before its time", VM_END_REASON::POWERED_OFF, 0, 60, OUTCOME::FINISH, 194,
       kPremature},
      {"exit code, no duration", VM_END_REASON::GUEST_EXIT_CODE, 3, 0, OUTCOME::FINISH, 0, kExited},
      {"exit code before its time", VM_END_REASON::GUEST_EXIT_CODE, 3, 60, OUTCOME::FINISH, 3,
       kPremature},
      {"exit code 0 before its time", VM_END_REASON::GUEST_EXIT_CODE, 0, 60, OUTCOME::FINISH, 194,
       kPremature},
      {"crashed, no duration", VM_END_REASON::CRASHED, 0, 0, OUTCOME::FINISH, 194, kPremature},
      {"crashed with an exit status", VM_END_REASON::CRASHED, 1, 0, OUTCOME::FINISH, 194,
       kPremature},
      {"end unknown, no duration", VM_END_REASON::UNKNOWN, 0, 0, OUTCOME::FINISH, 194, kPremature},
      {"not seen to end", VM_END_REASON::NONE, 0, 0, OUTCOME::FINISH, 194, kPremature},
      {"host memory short", VM_END_REASON::HOST_OUT_OF_MEMORY, 0, 0, OUTCOME::POSTPONE, 0,
       END_KIND::HOST_OUT_OF_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_HYPERVISOR vm;
    vm.vm_end.reason = c.reason;
    vm.vm_end.exit_code = c.exit_code;
    vm.job_duration = c.job_duration;
    DRIVER_STATE state;
    state.elapsed_time = 10;
    OUTCOME outcome = stop_diagnosis(state, vm);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_STREQ(end_kind_name(outcome.end), end_kind_name(c.end));
    if (c.kind == OUTCOME::FINISH) {
      EXPECT_EQ(outcome.status, c.status);
    }
  }
}

TEST(StopDiagnosis, PrematureShutdownSaysWhatWasSeen) {
  FAKE_HYPERVISOR vm;
  vm.vm_end.reason = VM_END_REASON::CRASHED;
  vm.vm_end.detail = "QEMU was ended by SIGKILL";
  OUTCOME outcome = stop_diagnosis(DRIVER_STATE(), vm);
  EXPECT_EQ(outcome.log, "VM Premature Shutdown Detected. (QEMU was ended by SIGKILL)\n");
}

// The controller judges its own hypervisor's failures; registering the VM is
// all --register_only asks, whichever hypervisor: the task ends with the code
// run_vm gives then, and the VM stays registered.
TEST(StartFailure, RegisterOnlyKeepsTheVmAndEveryOtherFailureIsTheControllers) {
  FAKE_HYPERVISOR vm;
  vm.register_only = true;
  OUTCOME outcome = start_failure_outcome(ERR_FOPEN, vm);
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.status, ERR_FOPEN);
  EXPECT_FALSE(outcome.has(EXIT_STEP::CLEAN_UP));
  EXPECT_FALSE(outcome.has(EXIT_STEP::DUMP_LOGS));
  EXPECT_TRUE(vm.calls.empty());

  outcome = start_failure_outcome(-7, vm);
  EXPECT_EQ(vm.calls, std::vector<std::string>{"start_failure_verdict"});
  EXPECT_EQ(outcome.status, -7);
  EXPECT_TRUE(outcome.has(EXIT_STEP::CLEAN_UP));
  EXPECT_TRUE(outcome.has(EXIT_STEP::DUMP_LOGS));
}

// A lost start removes the VM, also after the hypervisor's service crashed:
// the clean-up is tried, since the client deletes the slot and nothing else
// would remove the VM.
TEST(StartFailure, EveryLostStartRemovesTheVm) {
  START_FAILURE_VERDICT service_crashed = lost_start(ERR_EXEC, "    VboxSvc crashed\n");
  OUTCOME outcome = start_failure_outcome(service_crashed);
  EXPECT_EQ(outcome.kind, OUTCOME::FINISH);
  EXPECT_EQ(outcome.status, ERR_EXEC);
  EXPECT_TRUE(outcome.has(EXIT_STEP::CLEAN_UP));
  EXPECT_EQ(outcome.log, "    VboxSvc crashed\n");

  outcome =
      start_failure_outcome(postponed_start("", "Please upgrade ZORVA to the latest version."));
  EXPECT_EQ(outcome.kind, OUTCOME::POSTPONE);
  EXPECT_FALSE(outcome.has(EXIT_STEP::CLEAN_UP)) << "the next run meets the VM";
  EXPECT_FALSE(outcome.has(EXIT_STEP::POWER_OFF));
}

}  // namespace
