// Ways a task runs under the client: to completion, suspended and resumed,
// aborted (also while paused), and its creation and throttles as the client's
// init data asks.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

struct Status {
  double t, fraction, cpu;
};

// The app_status reports the client took, in order.
std::vector<Status> statuses(const TaskResult& r) {
  std::vector<Status> found;
  for (const auto& rec : r.records_with({"\"channel\":\"app_status\""})) {
    found.push_back({atof(json_field(rec, "t").c_str()),
                     atof(json_field(rec, "fraction_done").c_str()),
                     atof(json_field(rec, "current_cpu_time").c_str())});
  }
  return found;
}

TEST(DriverClientRun, TimedJobRunsToCompletion) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>4</job_duration>");
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_FALSE(r.temporary_exit);
  // Created under the task's own name, described by its result name, with
  // the client's two CPUs, and started headless.
  EXPECT_TRUE(r.has_call("createvm --name " + vm + " --basefolder " + slot.slot())) << r.dump();
  EXPECT_TRUE(r.has_call("modifyvm " + vm + " --description " + kResultName));
  EXPECT_TRUE(r.has_call("modifyvm " + vm + " --cpus 2"));
  EXPECT_TRUE(r.has_call("modifyvm " + vm + " --memory 256"));
  EXPECT_TRUE(r.has_call("startvm " + vm + " --type headless"));
  // The user's preferences are applied at once: 80 % CPU, the smaller of
  // 64 KiB/s up and 256 KiB/s down.
  EXPECT_TRUE(r.has_call("controlvm " + vm + " cpuexecutioncap 80"));
  EXPECT_TRUE(r.has_call("bandwidthctl " + vm + " set " + vm + "_net --limit 64K"));
  EXPECT_TRUE(r.has_call("unregistervm " + vm + " --delete"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();

  // The client is told the VM's process id first, then the progress, which
  // climbs by about a quarter a second to 1.
  std::vector<Status> s = statuses(r);
  ASSERT_GE(s.size(), 4u) << r.dump();
  EXPECT_FALSE(r.records_with({"app_status", "<other_pid>"}).empty());
  for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i].fraction, s[i - 1].fraction);
  EXPECT_TRUE(std::any_of(s.begin(), s.end(),
                          [](const Status& x) { return x.fraction > 0.2 && x.fraction < 0.8; }));
  EXPECT_EQ(s.back().fraction, 1);
  // The client's own record of the end agrees with the marker.
  auto exit = r.records_with({"\"event\":\"exit\""});
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(json_field(exit[0], "finish_called"), "true");
}

// While the client suspends the task the VM is paused once, no progress is
// made, and the job's time runs on only after the resume.
TEST(DriverClientRun, SuspendPausesTheVmOnceAndStopsTheJobsTime) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>6</job_duration>");
  setup.client = {"--at", "3", "suspend", "--at", "9", "resume"};
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_EQ(r.count_calls("controlvm " + vm + " pause"), 1) << r.dump();
  EXPECT_EQ(r.count_calls("controlvm " + vm + " resume"), 1);
  // The progress reported while suspended stands still.
  std::vector<Status> s = statuses(r);
  std::vector<double> during;
  for (const auto& x : s)
    if (x.t > 4.5 && x.t < 9) during.push_back(x.fraction);
  if (!during.empty()) {
    EXPECT_EQ(*std::min_element(during.begin(), during.end()),
              *std::max_element(during.begin(), during.end()));
  }
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().fraction, 1);
  // Six seconds of job time around a six-second suspension.
  auto exit = r.records_with({"\"event\":\"exit\""});
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_GE(atof(json_field(exit[0], "t").c_str()), 12);
}

// An abort removes the VM and finishes with 194, also while the VM is paused.
TEST(DriverClientRun, AbortRemovesTheVmAndFinishesWith194) {
  struct Case {
    const char* what;
    std::vector<std::string> script;
  } cases[] = {
      {"running", {"--at", "3", "abort"}},
      {"paused", {"--at", "2", "suspend", "--at", "4", "abort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    TaskSetup setup;
    setup.job = job_xml("<job_duration>60</job_duration>");
    setup.client = c.script;
    TaskResult r = slot.run(setup);
    const std::string vm = vm_name_for(kResultName);
    EXPECT_EQ(r.status, 194) << r.dump();
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_TRUE(r.has_call("unregistervm " + vm + " --delete"));
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
    EXPECT_TRUE(r.logged("VM Execution Log:"));
    EXPECT_LT(r.seconds, 40);
  }
}

}  // namespace
