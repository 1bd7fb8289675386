// A quit or an abort that arrives while a checkpoint's snapshot is being
// taken: it still goes through the driver's own exits (power-off and a
// temporary exit; removal and 194), never an exit of the runtime's own that
// would leave the VM running.
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

TEST(DriverCheckpointSlow, QuitOrAbortDuringASnapshotGoesThroughTheDriversExits) {
  for (const char* request : {"quit", "abort"}) {
    SCOPED_TRACE(request);
    const bool quit = std::string(request) == "quit";
    TaskSlot slot;
    // The first checkpoint's offset is 18 s: the snapshot starts about 20 s
    // after the start and takes 20 s.
    ASSERT_TRUE(slot.write_disk_image_from_1970());
    const std::string vm = vm_name_for(kResultName);
    TaskSetup setup;
    setup.job = job_xml(
        "<job_duration>120</job_duration>"
        "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>");
    setup.scenario = "[rule]\nmatch = snapshot * take\ndelay = 20\nthen = run\n";
    setup.client = {"--init-override", "checkpoint_period=1", "--at", "30", request};
    TaskResult r = slot.run(setup);

    size_t snapshot = r.log.find("Creating new snapshot for VM.");
    size_t acted = r.log.find(quit ? "Quit requested by the client" : "Abort requested");
    ASSERT_NE(snapshot, std::string::npos) << r.dump();
    ASSERT_NE(acted, std::string::npos) << r.dump();
    EXPECT_LT(snapshot, acted);
    EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
    if (quit) {
      EXPECT_EQ(r.status, 0) << r.dump();
      EXPECT_EQ(r.temporary_exit_text, "86400\n");
      EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
    } else {
      EXPECT_EQ(r.status, 194) << r.dump();
      EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
    }
  }
}

}  // namespace
