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
  EXPECT_EQ(r.last_driver_line().find(
                "task done: the VM ended by itself; status 0; exit status 0; job time "),
            0u)
      << r.log;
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
    // The closing line says what was seen of the VM's end.
    const std::string closing = r.last_driver_line();
    EXPECT_EQ(closing.find("task failed: the VM ended before the job was done: the VM's state "
                           "is '"),
              0u)
        << r.log;
    EXPECT_NE(closing.find("; status 194; exit status 194; job time "), std::string::npos);
  }
}

// vmtender itself crashes while it watches the VM: after the runtime's
// report, the log still ends with a closing line that says so.
TEST(DriverVmEnd, ACrashOfVmtenderItselfEndsTheLogWithItsClosingLine) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml("<job_duration>60</job_duration>");
  setup.scenario = "[vm]\nrun_seconds = 60\n";
  setup.kill_at_call = "showvminfo";
  setup.kill_at_occurrence = 4;  // the VM runs and is watched
  setup.kill_delay = 0.2;
  setup.kill_signal = SIGABRT;
  TaskResult r = slot.run(setup);
  EXPECT_TRUE(r.crashed) << r.dump();
  EXPECT_EQ(r.status, 193) << r.dump();
  EXPECT_TRUE(r.logged("SIGABRT: abort called\nStack trace (")) << r.log;
  EXPECT_EQ(r.last_driver_line().find(
                "task failed: vmtender crashed (SIGABRT), without a finish; exit status 193; "
                "wall time "),
            0u)
      << r.log;
}

// The guest says it ran out of memory: 205, and the VM is removed, as at
// every finish: the client deletes the slot, and nothing else would remove it.
TEST(DriverVmEnd, GuestOutOfMemoryFinishesWith205AndRemovesTheVm) {
  TaskSlot slot;
  TaskResult r = run_standalone(slot, "<job_duration>60</job_duration>",
                                "[vm]\nlog = 2 Guest Log: EXIT_OUT_OF_MEMORY\n");
  EXPECT_EQ(r.status, 205) << r.dump();
  EXPECT_TRUE(r.logged("ERROR: VM reports there is not enough memory to finish the task."));
  EXPECT_TRUE(r.logged("VM Execution Log:"));
  EXPECT_TRUE(r.has_call("unregistervm zorva_standalone --delete")) << r.dump();
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  EXPECT_EQ(r.last_driver_line().find("task failed: the guest ran out of memory; status 205; "
                                      "exit status 205; job time "),
            0u)
      << r.log;
  EXPECT_LT(r.seconds, 40);
}

// The hypervisor's service crashed as the VM started: the task is lost, and
// its VM is removed all the same (the clean-up is tried; the service starts
// again on the next command), since the client deletes the slot.
TEST(DriverVmEnd, ServiceCrashAtStartFinishesWith148AndRemovesTheVm) {
  TaskSlot slot;
  TaskResult r = run_standalone(
      slot, "<job_duration>60</job_duration>",
      "[rule]\nmatch = startvm\n"
      "output = VBoxManage: error: The RPC server is unavailable.\n"
      "output = VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba), "
      "component SessionMachine, interface IMachine\n");
  EXPECT_EQ(r.status, -148 & 0xff) << r.dump();
  EXPECT_TRUE(r.logged("VboxSvc crashed while attempting to restore the current snapshot."));
  EXPECT_TRUE(r.has_call("unregistervm zorva_standalone --delete")) << r.dump();
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  EXPECT_EQ(r.last_driver_line().find("task failed: the VM could not be started; status "
                                      "ERR_EXEC (-148); exit status 108; job time 0 s; wall time "),
            0u)
      << r.log;
}

// A finish is complete only when the VM is gone: while VirtualBox refuses to
// remove it, the task exits temporarily and keeps its finish record, and the
// next run completes the same end instead of leaving the VM registered.
TEST(DriverVmEnd, FinishWhoseVmCannotBeRemovedIsCompletedByTheNextRun) {
  TaskSlot slot;
  TaskResult first = run_standalone(
      slot, "<job_duration>3</job_duration>",
      "[rule]\nmatch = unregistervm\ntimes = 0\n"
      "output = VBoxManage: error: Could not delete the settings file of the machine "
      "(VERR_ACCESS_DENIED)\n"
      "output = VBoxManage: error: Details: code VBOX_E_IPRT_ERROR (0x80bb0005)\n");
  EXPECT_EQ(first.status, 0) << first.dump();
  EXPECT_FALSE(first.finish_called);
  EXPECT_EQ(first.temporary_exit_text, "86400\nThe task's VM could not be removed yet.\n");
  EXPECT_EQ(first.last_driver_line().find("task postponed: its VM could not be removed, and the "
                                          "task's next run completes its end: task done: the "
                                          "job's time is over, but the clean-up failed with "),
            0u)
      << first.log;
  EXPECT_TRUE(slot.exists("vbox_finish.txt"));

  TaskSetup again;
  again.standalone = true;
  again.job = job_xml("<job_duration>3</job_duration>");
  TaskResult second = slot.run(again);
  EXPECT_EQ(second.status, 0) << second.dump();
  EXPECT_TRUE(second.finish_called);
  EXPECT_TRUE(second.logged("The task ended in an earlier run")) << second.log;
  EXPECT_FALSE(second.has_call("startvm"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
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
  EXPECT_EQ(r.last_driver_line().find(
                "task postponed: the hypervisor could not get the memory to go on; reason given "
                "to the client: \"VM Hypervisor was unable to allocate enough memory.\"; the "
                "client runs the task again after 1 day (86400 s); exit status 0; job time "),
            0u)
      << r.log;
}

}  // namespace
