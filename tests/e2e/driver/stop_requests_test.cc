// Ends the host or the client asks for while the task runs: a termination
// signal, and a quit, an abort or a lost client while a VBoxManage call
// hangs. Each is carried out within seconds and leaves the VM powered off
// (kept for the next run, or removed after an abort).
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

double exit_time(const TaskResult& r) {
  auto found = r.records_with({"\"event\":\"exit\""});
  return found.empty() ? -1 : atof(json_field(found.back(), "t").c_str());
}

// A host that shuts down, or a person at the terminal, ends the task with a
// quit: the VM is powered off and kept, and the client runs the task later.
TEST(DriverStopRequests, TerminationSignalPowersOffAndPostponesTheTask) {
  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    TaskSetup setup;
    setup.job = job_xml("<job_duration>60</job_duration>");
    setup.client = {"--at", "5", std::string("signal:") + sig};
    TaskResult r = slot.run(setup);
    const std::string vm = vm_name_for(kResultName);

    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.logged(std::string("Received SIG") + sig +
                         ": powering off the VM, which is kept for the task's next run."))
        << r.log;
    EXPECT_EQ(r.temporary_exit_text, "86400\n");
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(r.has_call("controlvm " + vm + " poweroff"));
    EXPECT_FALSE(r.has_call("unregistervm"));
    EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
    EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
    EXPECT_LT(exit_time(r), 5 + 15) << r.dump();
  }
}

// A pause that never returns: the client's request is carried out anyway.
const char* const kHungPause = "[rule]\nmatch = controlvm * pause\ntimes = 0\ndelay = 100000\n";

TaskResult run_with_hung_pause(TaskSlot& slot, const std::vector<std::string>& script) {
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>120</job_duration>");
  setup.scenario = kHungPause;
  setup.client = {"--at", "3", "suspend"};
  setup.client.insert(setup.client.end(), script.begin(), script.end());
  return slot.run(setup);
}

TEST(DriverStopRequests, QuitWhileAVBoxManageCallHangsPowersOffWithinSeconds) {
  TaskSlot slot;
  TaskResult r = run_with_hung_pause(slot, {"--at", "8", "quit"});
  const std::string vm = vm_name_for(kResultName);
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n");
  EXPECT_TRUE(r.logged("Quit requested by the client")) << r.log;
  EXPECT_EQ(r.last_driver_line().find(
                "task postponed: the client asked it to quit; no reason given to the client; the "
                "client runs the task again after 1 day (86400 s); exit status 0; job time "),
            0u)
      << r.log;
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  EXPECT_LT(exit_time(r), 8 + 15) << r.dump();
}

TEST(DriverStopRequests, AbortWhileAVBoxManageCallHangsRemovesTheVmWithinSeconds) {
  TaskSlot slot;
  TaskResult r = run_with_hung_pause(slot, {"--at", "8", "abort"});
  EXPECT_EQ(r.status, 194) << r.dump();
  EXPECT_FALSE(r.temporary_exit);
  EXPECT_TRUE(r.logged("Abort requested by the client")) << r.log;
  EXPECT_EQ(r.last_driver_line().find(
                "task aborted by the client; status 194; exit status 194; job time "),
            0u)
      << r.log;
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  EXPECT_LT(exit_time(r), 8 + 20) << r.dump();
}

TEST(DriverStopRequests, LostClientWhileAVBoxManageCallHangsPowersOffWithinSeconds) {
  TaskSlot slot;
  // The runtime gives up on the client 30 s after its last heartbeat.
  TaskResult r = run_with_hung_pause(slot, {"--no-heartbeat-after", "5"});
  const std::string vm = vm_name_for(kResultName);
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n");
  EXPECT_TRUE(r.logged("Lost contact with the client")) << r.log;
  EXPECT_EQ(r.last_driver_line().find("task postponed: contact with the client was lost; "), 0u)
      << r.log;
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm});
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry();
  EXPECT_LT(exit_time(r), 5 + 30 + 15) << r.dump();
}

}  // namespace
