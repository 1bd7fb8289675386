// The user's preferences as CPU and network caps of the VM, applied at the
// start and again after each preference change the client announces; and
// the client's network suspension as the VM's cable.
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

TEST(DriverPreferences, PreferenceChangesBecomeCpuAndNetworkCaps) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>10</job_duration>");
  // A cap below 1 % becomes 1 %; the upload limit alone sets the network cap.
  // Then no CPU cap (100 %) and no network limit at all, which removes the cap:
  // it is kept with the VM and would outlive the run.
  setup.edits = {
      {3, "init_data.xml", "<cpu_usage_limit>80.000000", "<cpu_usage_limit>0.5"},
      {3, "init_data.xml", "<max_bytes_sec_up>65536.000000", "<max_bytes_sec_up>102400"},
      {3, "init_data.xml", "<max_bytes_sec_down>262144.000000", "<max_bytes_sec_down>0"},
      {6, "init_data.xml", "<cpu_usage_limit>0.5", "<cpu_usage_limit>0"},
      {6, "init_data.xml", "<max_bytes_sec_up>102400", "<max_bytes_sec_up>0"},
  };
  setup.client = {"--at", "4", "reread", "--at", "7", "reread"};
  TaskResult r = slot.run(setup);
  const std::string vm = vm_name_for(kResultName);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(occurrences(r.log, "Preference change detected"), 3) << r.log;
  std::vector<std::string> caps;
  for (const auto& call : r.calls)
    if (call.find(" cpuexecutioncap ") != std::string::npos ||
        call.find(" set " + vm + "_net ") != std::string::npos)
      caps.push_back(call);
  EXPECT_EQ(caps, (std::vector<std::string>{
                      "controlvm " + vm + " cpuexecutioncap 80",
                      "bandwidthctl " + vm + " set " + vm + "_net --limit 64K",
                      "controlvm " + vm + " cpuexecutioncap 1",
                      "bandwidthctl " + vm + " set " + vm + "_net --limit 100K",
                      "controlvm " + vm + " cpuexecutioncap 100",
                      "bandwidthctl " + vm + " set " + vm + "_net --limit 1024G",
                  }))
      << r.dump();
}

// The client's network suspension unplugs the VM's cable and plugs it in
// again when it ends; a job without network is left alone.
TEST(DriverPreferences, NetworkSuspensionUnplugsTheCable) {
  for (bool network : {true, false}) {
    SCOPED_TRACE(network ? "network job" : "job without network");
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    TaskSetup setup;
    setup.job = job_xml(std::string("<job_duration>8</job_duration>") +
                        (network ? "<enable_network/>" : ""));
    setup.client = {"--at", "3", "suspend_network", "--at", "6", "resume_network"};
    TaskResult r = slot.run(setup);
    const std::string vm = vm_name_for(kResultName);
    EXPECT_EQ(r.status, 0) << r.dump();
    std::vector<std::string> link;
    for (const auto& call : r.calls)
      if (call.find("setlinkstate1") != std::string::npos) link.push_back(call);
    if (network) {
      EXPECT_EQ(link, (std::vector<std::string>{"controlvm " + vm + " setlinkstate1 off",
                                                "controlvm " + vm + " setlinkstate1 on"}))
          << r.dump();
    } else {
      EXPECT_TRUE(link.empty()) << r.dump();
    }
  }
}

}  // namespace
