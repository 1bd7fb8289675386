// A task quit by the client and started again: the first run keeps its VM
// and the checkpoint it took, the second restores that snapshot and carries
// on with the saved times until the job is done.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

struct Saved {
  double elapsed = -1, cpu = -1;
};

Saved saved_times(const TaskSlot& slot) {
  Saved s;
  if (sscanf(slot.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &s.elapsed, &s.cpu) != 2)
    return Saved();
  return s;
}

TEST(DriverRestartSlow, QuitKeepsTheVmAndTheRestartContinuesFromTheSnapshot) {
  TaskSlot slot;
  ASSERT_TRUE(slot.write_disk_image_from_1970());  // first checkpoint offset: 18 s
  const std::string vm = vm_name_for(kResultName);
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>36</job_duration>"
      "<minimum_checkpoint_interval>4</minimum_checkpoint_interval>");
  setup.scenario = "[vm]\ncpu_share = 0.3\n";
  setup.client = {"--init-override", "checkpoint_period=1", "--at", "31", "quit"};
  TaskResult first = slot.run(setup);

  ASSERT_TRUE(first.logged("Feature: Checkpoint interval offset (18 seconds)")) << first.log;
  EXPECT_EQ(first.status, 0) << first.dump();
  EXPECT_EQ(first.temporary_exit_text, "86400\n");
  EXPECT_FALSE(first.finish_called);
  EXPECT_TRUE(first.has_call("snapshot " + vm + " take")) << first.dump();
  EXPECT_TRUE(first.has_call("controlvm " + vm + " poweroff"));
  EXPECT_FALSE(first.has_call("unregistervm"));
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  Saved saved = saved_times(slot);
  EXPECT_GE(saved.elapsed, 22);
  EXPECT_LT(saved.elapsed, 36);
  ASSERT_GT(saved.cpu, 0) << slot.read("vbox_checkpoint.txt");

  setup.client = {"--init-override", "checkpoint_period=1"};
  TaskResult second = slot.run(setup);

  EXPECT_EQ(second.status, 0) << second.dump();
  EXPECT_TRUE(second.finish_called);
  EXPECT_FALSE(second.has_call("createvm"));
  EXPECT_TRUE(second.has_call("snapshot " + vm + " restorecurrent")) << second.dump();
  EXPECT_TRUE(second.logged("Restart: the VM goes on from its checkpoint, which holds " +
                            std::to_string(static_cast<int>(saved.elapsed)) +
                            " seconds of job time."))
      << second.log;
  EXPECT_TRUE(second.has_call("startvm " + vm));
  EXPECT_TRUE(second.has_call("unregistervm " + vm + " --delete"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  // The times go on from the saved ones: the first report already carries
  // the saved CPU time and the saved share of the job.
  // (The start-up's report of the VM's process id comes before any progress.)
  std::vector<std::string> reports;
  for (const auto& rec : second.records_with({"\"channel\":\"app_status\""}))
    if (rec.find("other_pid") == std::string::npos) reports.push_back(rec);
  ASSERT_FALSE(reports.empty()) << second.dump();
  EXPECT_GE(atof(json_field(reports[0], "current_cpu_time").c_str()), saved.cpu - 1e-6);
  EXPECT_GE(atof(json_field(reports.back(), "checkpoint_cpu_time").c_str()), saved.cpu - 1e-6);
  EXPECT_GE(atof(json_field(reports[0], "fraction_done").c_str()), saved.elapsed / 36 - 1e-6);
  // Only the rest of the job's 36 s runs.
  auto exit = second.records_with({"\"event\":\"exit\""});
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_LT(atof(json_field(exit[0], "t").c_str()), 36 - saved.elapsed + 20);
}

}  // namespace
