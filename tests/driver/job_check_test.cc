#include "driver/job_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/job_file.h"
#include "records/app_init_data.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

// Problems as "line E|C|W text", one per entry: E an error that stops a run,
// C an error of the check that a run logs as a warning and goes on with, W a
// warning.
std::vector<std::string> described(const std::vector<JOB_PROBLEM>& problems) {
  std::vector<std::string> out;
  for (const JOB_PROBLEM& p : problems) {
    const char* kind = stops_run(p) ? " E " : p.is_error ? " C " : " W ";
    out.push_back(std::to_string(p.line) + kind + p.text);
  }
  return out;
}

class JobCheckTest : public ::testing::Test {
 protected:
  // Reads the job's inner elements (from line 2 on) as a run does, derives the
  // names of a run under a client and checks the job against the slot.
  std::vector<std::string> check(const std::string& elements) {
    VM_CONTROL vm;
    JOB_FILE_READING reading;
    reading.quiet = true;
    std::string text = "<vbox_job>\n" + elements + "\n</vbox_job>\n";
    parse_job_file(vm, slot.write("vbox_job.xml", text).c_str(), &reading);
    derive_vm_names(vm, DRIVER_STATE(), APP_INIT_DATA(), false);
    return described(check_job(vm, reading, slot.path()));
  }

  TempDir slot;
};

const char kGoodMemory[] = "<memory_size_mb>512</memory_size_mb>";

TEST_F(JobCheckTest, SoundJobHasNoProblem) {
  slot.write("vm_image.vdi", "disk");
  EXPECT_EQ(std::vector<std::string>{}, check(kGoodMemory));
}

// What creating the VM or the run itself would trip over, found before.
TEST_F(JobCheckTest, WhatCreationWouldTripOver) {
  slot.write("vm_image.vdi", "disk");
  struct Case {
    std::string elements;
    std::vector<std::string> problems;
  } cases[] = {
      {"<os_name>Linux26</os_name>",
       {"0 E no <memory_size_mb>: creating the VM needs the guest's memory in MB"}},
      {"<memory_size_mb>2G</memory_size_mb>",
       {"2 E <memory_size_mb> '2G' is not a whole number of MB"}},
      {"<memory_size_mb>0</memory_size_mb>",
       {"2 E <memory_size_mb> '0' is not a whole number of MB"}},
      {std::string(kGoodMemory) + "\n<job_duration>-5</job_duration>",
       {"3 E <job_duration> -5 is negative: give the job's seconds, or 0 to let the guest tell "
        "when it is done"}},
      {std::string(kGoodMemory) + "\n<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>",
       {"3 W <minimum_checkpoint_interval> -1 is negative: checkpoints come as often as the client "
        "asks"}},
      {std::string(kGoodMemory) +
           "\n<pf_guest_port>-80</pf_guest_port><pf_host_port>70000</pf_host_port>",
       {"3 E <pf_guest_port> -80 is not a port (1 to 65535, or 0 for none)",
        "3 C <pf_host_port> 70000 is not a port (1 to 65535, or 0 for none)"}},
      // The parser's problems come first, in line order, those of no line last.
      {"<os_nme>x</os_nme>\n<job_duration>x</job_duration>",
       {"2 W unknown tag <os_nme> is ignored (did you mean <os_name>?)",
        "3 E bad value in <job_duration>: a number expected",
        "0 E no <memory_size_mb>: creating the VM needs the guest's memory in MB"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems, check(c.elements)) << c.elements;
}

// A run stops only where it could not have worked anyway (a port VBoxManage
// refuses) or would run with a setting its author did not write (a value
// that does not read); a rule without a port was dropped and the job ran on.
TEST_F(JobCheckTest, RunStopsOnlyWhereItCouldNotHaveWorked) {
  slot.write("vm_image.vdi", "disk");
  const std::string job = std::string(kGoodMemory) + "\n";
  struct Case {
    std::string elements;
    std::vector<std::string> problems;
  } cases[] = {
      {job + "<port_forward><guest_port>80</guest_port></port_forward>",
       {"3 C <port_forward> is ignored: unspecified host port"}},
      {job + "<port_forward><host_port>80</host_port></port_forward>",
       {"3 C <port_forward> is ignored: unspecified guest port"}},
      {job + "<port_forward/>",
       {"3 C bad value in <port_forward>: host_port and guest_port elements expected"}},
      {job + "<port_forward><host_port>0</host_port><guest_port>70000</guest_port></port_forward>",
       {"3 C <port_forward> is ignored: unspecified host port"}},
      {job + "<port_forward><host_port>1</host_port><guest_port>70000</guest_port></port_forward>",
       {"3 E <port_forward> is ignored: guest port 70000 is not a port (1 to 65535)"}},
      {job + "<port_forward><host_port>x</host_port><guest_port>80</guest_port></port_forward>",
       {"3 E bad value in <host_port>: a whole number expected",
        "3 C <port_forward> is ignored: unspecified host port"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems, check(c.elements)) << c.elements;
}

// The image creation attaches must be in the slot: the disk image, or in ISO
// mode the ISO image and, with a cache disk, that disk.
TEST_F(JobCheckTest, ImagesCreationAttachesMustBeInTheSlot) {
  const std::string where = " is not in " + slot.path();
  EXPECT_EQ(std::vector<std::string>{"0 E the disk image vm_image.vdi" + where},
            check(kGoodMemory));
  slot.write("vm_image.vdi", "disk");
  const std::string iso = std::string(kGoodMemory) + "<enable_isocontextualization/>";
  EXPECT_EQ(std::vector<std::string>{"0 E the ISO image vm_isocontext.iso" + where}, check(iso));
  slot.write("vm_isocontext.iso", "iso");
  EXPECT_EQ(std::vector<std::string>{}, check(iso));
  EXPECT_EQ(std::vector<std::string>{"0 E the cache disk vm_cache.vdi" + where},
            check(iso + "<enable_cache_disk/>"));
}

// <hypervisor> names one of three, in any case; under QEMU what it cannot do
// is refused and what it does otherwise is a warning, under any both are
// warnings (QEMU runs the job only where VirtualBox is not usable), and
// VirtualBox is judged as before.
TEST_F(JobCheckTest, HypervisorIsCheckedAndQemuLimitsAreNamedWithTheirLines) {
  for (const char* image : {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi"}) {
    slot.write(image, "image");
  }
  const std::string job = std::string(kGoodMemory) + "\n";
  const std::string iso = "<enable_isocontextualization/>";
  const std::string no_disk =
      "<enable_isocontextualization>: an ISO image without <enable_cache_disk> leaves QEMU no "
      "writable disk to keep the VM's snapshots in, so the job could take no checkpoint";
  const std::string share =
      "<enable_shared_directory>: QEMU takes no snapshot while the guest has the shared "
      "directory mounted: the guest must mount it only while it reads or writes it, or "
      "checkpoints are skipped";
  struct Case {
    std::string elements;
    std::vector<std::string> problems;
  } cases[] = {
      {job + "<hypervisor>virtualbox</hypervisor>" + iso + "<enable_shared_directory/>", {}},
      {job + "<hypervisor> QEMU </hypervisor>", {}},
      {job + "<hypervisor>kvm</hypervisor>",
       {"3 E <hypervisor> 'kvm' is none of virtualbox, qemu and any"}},
      {job + "<hypervisor/>", {"3 E <hypervisor> '' is none of virtualbox, qemu and any"}},
      {job + "<hypervisor>qemu</hypervisor>\n" + iso, {"4 E " + no_disk}},
      {job + "<hypervisor>qemu</hypervisor>\n" + iso + "<enable_cache_disk/>", {}},
      {job + "<hypervisor>any</hypervisor>\n" + iso,
       {"4 W <enable_isocontextualization>: under QEMU (where VirtualBox is not usable), an ISO "
        "image without <enable_cache_disk> leaves QEMU no writable disk to keep the VM's "
        "snapshots in, so the job could take no checkpoint"}},
      {job + "<hypervisor>qemu</hypervisor>\n<enable_shared_directory/>\n"
             "<enable_remotedesktop/>\n<vm_disk_controller_type>scsi</vm_disk_controller_type>",
       {"4 W " + share,
        "5 W <enable_remotedesktop>: QEMU offers the remote desktop as VNC on 127.0.0.1, not as "
        "VirtualBox's RDP",
        "6 W <vm_disk_controller_type> 'scsi': QEMU attaches the disk to an IDE controller"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems, check(c.elements)) << c.elements;
}

}  // namespace
