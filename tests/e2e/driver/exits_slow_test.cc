// Ends that wait for a real timer: the client's 30-second heartbeat watch,
// the session-lock retries of a pause (31 seconds), and the completion
// trigger's 60-second grace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

double event_time(const TaskResult& r, const std::string& event) {
  auto found = r.records_with({"\"event\":\"" + event + "\""});
  return found.empty() ? -1 : atof(json_field(found.back(), "t").c_str());
}

// The client stops its heartbeats at 3 s: within 30 s or so the task powers
// its VM off and exits temporarily, keeping the VM for the next run.
void expect_client_loss_noticed(const std::string& job, const std::vector<std::string>& extra) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml(job);
  setup.client = {"--no-heartbeat-after", "3"};
  setup.client.insert(setup.client.end(), extra.begin(), extra.end());
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n") << r.dump();
  EXPECT_FALSE(r.finish_called);
  EXPECT_TRUE(r.has_call("controlvm " + vm + " poweroff"));
  EXPECT_FALSE(r.has_call("unregistervm"));
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  double ended = event_time(r, "exit");
  EXPECT_GT(ended, 30);
  EXPECT_LT(ended, 3 + 30 + 20) << r.dump();
}

TEST(DriverExitsSlow, LostClientPostponesTheTaskAndKeepsTheVm) {
  expect_client_loss_noticed("<job_duration>120</job_duration>", {});
}

// The runtime says a checkpoint is due every second, but the job allows one
// only after 600 s: the task must not hold the runtime in a critical section
// meanwhile, so it still notices the lost client.
TEST(DriverExitsSlow, LostClientIsNoticedWhileACheckpointIsDueButNotAllowed) {
  expect_client_loss_noticed(
      "<job_duration>120</job_duration><minimum_checkpoint_interval>600</"
      "minimum_checkpoint_interval>",
      {"--init-override", "checkpoint_period=1"});
}

// Pausing fails on every attempt with the session-lock code: after the
// runner's retries the task powers off and exits temporarily.
TEST(DriverExitsSlow, SessionLockedPausePostponesTheTask) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>120</job_duration>");
  setup.scenario =
      "[rule]\nmatch = controlvm * pause\ntimes = 0\n"
      "output = VBoxManage: error: The machine is already locked for a session (or being "
      "unlocked)\n"
      "output = VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
      "component MachineWrap, interface IMachine, callee nsISupports\n";
  setup.client = {"--at", "3", "suspend"};
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.logged("ERROR: VM task failed to pause, rescheduling task for a later time."))
      << r.log;
  EXPECT_EQ(r.temporary_exit_text, "86400\nVM job unmanageable, restarting later.\n");
  EXPECT_EQ(r.count_calls("controlvm " + vm + " pause"), 6);
  EXPECT_TRUE(r.has_call("controlvm " + vm + " poweroff"));
  EXPECT_FALSE(r.has_call("unregistervm"));
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
}

// The guest's completion trigger ends the job a minute after the task saw
// it; the file itself is left alone.
TEST(DriverExitsSlow, CompletionTriggerFinishesTheJobAfterItsGrace) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  ASSERT_EQ(mkdir((slot.slot() + "/shared").c_str(), 0755), 0);
  slot.write("shared/done", "finished");
  TaskSetup setup;
  setup.job =
      job_xml("<enable_shared_directory/><completion_trigger_file>done</completion_trigger_file>");
  setup.limit = 150;
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_FALSE(r.logged("Virtual machine exited."));
  EXPECT_TRUE(r.logged("VM Execution Log:"));  // the hypervisor logs are reported
  EXPECT_TRUE(r.has_call("unregistervm " + vm + " --delete"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  EXPECT_EQ(slot.read("shared/done"), "finished");
  double ended = event_time(r, "exit");
  EXPECT_GT(ended, 10 + 60);
  EXPECT_LT(ended, 10 + 60 + 35);
}

}  // namespace
