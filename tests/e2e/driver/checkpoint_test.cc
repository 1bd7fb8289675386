// Checkpoints whose state cannot be saved (a full disk): the client is never
// told of a checkpoint that is not on disk, the VM keeps no snapshot the
// saved times do not describe, and the job goes on and tries again later.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

TEST(DriverCheckpoint, UnsavableCheckpointIsDroppedAndTriedAgain) {
  TaskSlot slot;
  ASSERT_TRUE(slot.write_disk_image_from_1970());  // first checkpoint offset: 18 s
  // A directory that is not empty where the checkpoint file goes: no file
  // can be renamed over it.
  ASSERT_EQ(mkdir((slot.slot() + "/vbox_checkpoint.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((slot.slot() + "/vbox_checkpoint.txt/inside").c_str(), 0755), 0);
  const std::string vm = vm_name_for(kResultName);
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>28</job_duration>"
      "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>");
  setup.client = {"--init-override", "checkpoint_period=1"};
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_FALSE(r.logged("Checkpoint completed.")) << r.log;
  EXPECT_TRUE(r.logged("ERROR: Checkpoint state could not be saved in vbox_checkpoint.txt"))
      << r.log;
  // Tried again a minimum interval later; each new snapshot is deleted again.
  int takes = r.count_calls("snapshot " + vm + " take");
  EXPECT_GE(takes, 2) << r.dump();
  EXPECT_EQ(r.count_calls("snapshot " + vm + " delete"), takes) << r.dump();
  for (const auto& rec : r.records_with({"\"channel\":\"app_status\""})) {
    EXPECT_EQ(atof(json_field(rec, "checkpoint_cpu_time").c_str()), 0) << rec;
  }
}

}  // namespace
