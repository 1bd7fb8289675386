// A VM that stops while the task watches it: the job was done, it stopped
// early, it crashed, the guest or the host ran out of memory.
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

TaskResult run_standalone(TaskSlot& slot, const std::string& job, const std::string& scenario) {
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(job);
  setup.scenario = scenario;
  return slot.run(setup);
}

// Without a duration the guest decides: its own power-off ends the task well.
TEST(DriverVmEnd, VmThatEndsByItselfWithoutDurationFinishesWithZero) {
  TaskSlot slot;
  TaskResult r = run_standalone(slot, "", "[vm]\nrun_seconds = 3\n");
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_TRUE(r.logged("Virtual machine exited."));
  EXPECT_FALSE(r.logged("Premature Shutdown"));
  EXPECT_TRUE(r.has_call("unregistervm zorva_standalone --delete"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
}

// A VM that stops before the job's time, or crashes, ends the task with 194:
// the VM process is VirtualBox's, not the task's child, so its exit code
// cannot be waited for and reads as 0.
TEST(DriverVmEnd, PrematureShutdownFinishesWith194AndRemovesTheVm) {
  struct Case {
    const char* what;
    const char* job;
    const char* scenario;
  } cases[] = {
      {"stopped before its time", "<job_duration>60</job_duration>",
       "[vm]\nrun_seconds = 3\nexit_code = 3\n"},
      {"crashed without a duration", "", "[vm]\nrun_seconds = 3\nend = aborted\n"},
      {"guru meditation", "", "[vm]\nrun_seconds = 3\nend = gurumeditation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    TaskResult r = run_standalone(slot, c.job, c.scenario);
    EXPECT_EQ(r.status, 194) << r.dump();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(r.logged("VM Premature Shutdown Detected.")) << r.log;
    EXPECT_TRUE(r.logged("VM Execution Log:"));  // the full hypervisor logs are reported
    EXPECT_TRUE(r.has_call("unregistervm zorva_standalone --delete"));
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  }
}

// The guest says it ran out of memory: 205, the VM is powered off but kept.
TEST(DriverVmEnd, GuestOutOfMemoryFinishesWith205) {
  TaskSlot slot;
  TaskResult r = run_standalone(slot, "<job_duration>60</job_duration>",
                                "[vm]\nlog = 2 Guest Log: EXIT_OUT_OF_MEMORY\n");
  EXPECT_EQ(r.status, 205) << r.dump();
  EXPECT_TRUE(r.logged("ERROR: VM reports there is not enough memory to finish the task."));
  EXPECT_TRUE(r.has_call("controlvm zorva_standalone poweroff"));
  EXPECT_FALSE(r.has_call("unregistervm"));
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  EXPECT_LT(r.seconds, 40);
}

// The host could not give the VM its memory: the task is tried again later
// and the VM stays registered for that run.
TEST(DriverVmEnd, HostOutOfMemoryPostponesTheTask) {
  TaskSlot slot;
  TaskResult r = run_standalone(slot, "<job_duration>60</job_duration>",
                                "[vm]\nrun_seconds = 3\nend = aborted\n"
                                "log = 2 VMSetError: VERR_NO_MEMORY\n");
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.logged("NOTE: VirtualBox has failed to allocate enough memory to continue."));
  EXPECT_EQ(r.temporary_exit_text, "86400\nVM Hypervisor was unable to allocate enough memory.\n");
  EXPECT_FALSE(r.has_call("unregistervm"));
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{"zorva_standalone"});
}

}  // namespace
