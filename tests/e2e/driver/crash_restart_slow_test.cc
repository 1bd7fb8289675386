// A task killed (SIGKILL: a host crash, an out-of-memory kill) while it ends,
// and run again in its slot as the client does: the restart ends it as the
// first run would have, and never builds or runs the VM again.
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

// The VBoxManage stand-in hangs at a step of the final clean-up, either
// before the step took effect or after; the task is killed there.
TEST(DriverCrashRestartSlow, KilledDuringTheFinalCleanUpFinishesOnRestart) {
  struct Case {
    const char* what;
    const char* rule;
  } cases[] = {
      {"before the VM is removed", "[rule]\nmatch = unregistervm\ndelay = 100\n"},
      {"after the VM is removed", "[rule]\nmatch = unregistervm\ndelay = 100\nthen = run\n"},
      {"while the disk is closed", "[rule]\nmatch = closemedium disk\ndelay = 100\nthen = run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    const std::string vm = vm_name_for(kResultName);
    TaskSetup setup;
    setup.job = job_xml("<job_duration>3</job_duration><enable_plix_dataformat/>");
    setup.scenario = c.rule;
    setup.client = {"--at", "20", "signal:KILL"};
    TaskResult first = slot.run(setup);
    ASSERT_TRUE(first.logged("Deregistering VM.")) << first.dump();
    ASSERT_FALSE(first.finish_called);
    ASSERT_FALSE(first.temporary_exit);

    setup.scenario = "";
    setup.client = {};
    TaskResult second = slot.run(setup);
    EXPECT_EQ(second.status, 0) << second.dump();
    EXPECT_TRUE(second.finish_called);
    EXPECT_TRUE(second.logged("The task ended in an earlier run")) << second.log;
    EXPECT_FALSE(second.has_call("createvm"));
    EXPECT_FALSE(second.has_call("startvm"));
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
    EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
    EXPECT_FALSE(slot.exists("vm_image.vdi")) << "the job's disk goes as in a run not killed";
  }
}

}  // namespace
