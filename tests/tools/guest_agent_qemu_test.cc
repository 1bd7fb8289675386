// The guest agent vmtender-guest in the real test guest under QEMU, run by
// the real vmtender under the client stand-in: the sample guest job
// (tools/guest/guest-job.sh, the one docs/writing-a-guest.md shows) does
// every duty with a subcommand, and the test checks what reached the host.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/file_utils.h"
#include "lib/md5.h"
#include "tests/e2e/driver/task_run.h"
#include "tests/qemu/guest_run.h"

namespace {

// The proxy password of the client stand-in's init data, which vmtender
// keeps from the guest.
const char kProxyPassword[] = "not-a-real-p&amp;ssword";

TEST(GuestAgentInQemu, TheSampleGuestJobDoesEveryDutyWithASubcommand) {
  std::string reason = guest_unavailable_reason();
  if (!reason.empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << reason;
  TaskSlot slot;
  ASSERT_EQ(copy_file(getenv("VMTENDER_GUEST_DISK"), (slot.slot() + "/vm_image.vdi").c_str()), 0);

  TaskSetup s;
  s.job =
      "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>128</memory_size_mb>\n"
      "<enable_floppyio/>\n<enable_shared_directory/>\n"
      "<fraction_done_filename>shared/progress</fraction_done_filename>\n"
      "<trickle_trigger_file>guest_job_trickle</trickle_trigger_file>\n</vbox_job>\n";
  s.limit = 150;
  s.client = {"--init-xml", "project_preferences=<guest_agent>guest_job=1</guest_agent>",
              "--init-xml", "global_preferences=<cpu_usage_limit>100</cpu_usage_limit>",
              "--init-override", "ncpus=1"};
  TaskResult r = slot.run(s);

  // It ended the VM with its exit code; with no job duration that ends the job.
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_TRUE(r.logged("Guest Log: vmtender-guest: exiting with code 3")) << r.log;
  EXPECT_TRUE(r.logged("VM Exit Code: 3")) << r.log;

  // init-data got the init data the host wrote (without the password).
  std::string floppy = slot.read("init_data.xml");
  size_t password = floppy.find(kProxyPassword);
  ASSERT_NE(password, std::string::npos);
  floppy.erase(password, sizeof kProxyPassword - 1);
  EXPECT_TRUE(r.logged("Guest Log: guest job: init data of " + std::to_string(floppy.size()) +
                       " bytes, md5 " + md5_string(floppy)))
      << r.log;

  // progress reached the client as the fraction done; trickle as a trickle-up.
  EXPECT_FALSE(r.records_with({"\"channel\":\"app_status\"", "\"fraction_done\":1}"}).empty())
      << r.dump();
  std::vector<std::string> trickles = r.records_with({"\"event\":\"trickle_up\"", "guest_job_trickle"});
  ASSERT_EQ(trickles.size(), 1u) << r.dump();
  EXPECT_EQ(json_field(trickles[0], "body"), "steps done: 4\n");
  EXPECT_TRUE(r.logged("Guest Log: guest job: done")) << r.log;
}

}  // namespace
