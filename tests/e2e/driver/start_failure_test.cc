// A VM that VirtualBox fails to start: the task's end follows from what the
// failed start itself left, in the VM log it wrote and the start command's
// own words, not from the log an earlier poll read.
#include <gtest/gtest.h>

#include "tests/e2e/driver/task_run.h"

namespace {

const char kShortJob[] =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <job_duration>2</job_duration>\n";

// Hardware acceleration switched off in the firmware, the most common case a
// volunteer meets: the firmware note and -148, with the VM removed.
TEST(DriverStartFailure, AccelerationDisabledInTheFirmwareGivesTheFirmwareNote) {
  struct {
    const char* what;
    const char* rule;
  } cases[] = {
      {"in the VM log the start wrote",
       "[rule]\nmatch = startvm\n"
       "output = VBoxManage: error: The virtual machine has terminated unexpectedly during "
       "startup\n"
       "output = VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n"
       "log = VERR_VMX_MSR_VMXON_DISABLED\n"},
      {"in the start command's output only",
       "[rule]\nmatch = startvm\n"
       "output = VBoxManage: error: VT-x is disabled in the BIOS (VERR_VMX_MSR_VMXON_DISABLED)\n"
       "output = VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    TaskSetup setup;
    setup.standalone = true;
    setup.job = job_xml(kShortJob);
    setup.scenario = c.rule;
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, -148 & 0xff) << r.dump();
    EXPECT_TRUE(r.logged("NOTE: ZORVA has detected that your computer's processor supports "
                         "hardware acceleration"))
        << r.log;
    EXPECT_TRUE(r.logged("Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED")) << r.log;
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  }
}

}  // namespace
