// A client that goes away while a snapshot call hangs: the checkpoint is a
// critical section of the runtime, and the loss must still reach the stop
// hook, so that the call is broken off and the task exits as for any lost
// client instead of keeping the VM paused until the call's own limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

TEST(DriverLostClientSlow, LostClientEndsAHungSnapshotWithinSeconds) {
  TaskSlot slot;
  ASSERT_TRUE(slot.write_disk_image_from_1970());  // the first checkpoint comes at 18 s
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>600</job_duration>"
      "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>");
  setup.scenario = "[rule]\nmatch = snapshot * take\ntimes = 0\ndelay = 100000\n";
  // The runtime gives up on the client 30 s after its last heartbeat.
  setup.client = {"--init-override", "checkpoint_period=1", "--no-heartbeat-after", "12"};
  setup.limit = 100;
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);
  ASSERT_FALSE(r.killed) << "the hung snapshot held the task\n" << r.dump();
  ASSERT_TRUE(r.has_call("snapshot " + vm + " take")) << r.dump();
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n");
  EXPECT_TRUE(r.logged("Lost contact with the client")) << r.log;
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  EXPECT_LT(r.seconds, 12 + 30 + 15) << r.dump();
}

}  // namespace
