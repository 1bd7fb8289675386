#include "driver/job_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

  // A disk image that shows VirtualBox's signature.
  void write_disk(const std::string& name) {
    slot.write(name, std::string(64, '<') + "\x7f\x10\xda\xbe" + std::string(444, '\0'));
  }

  TempDir slot;
};

// What every sound job sets, on one line.
const char kGoodMemory[] = "<memory_size_mb>512</memory_size_mb><os_name>Linux26</os_name>";

TEST_F(JobCheckTest, SoundJobHasNoProblem) {
  write_disk("vm_image.vdi");
  EXPECT_EQ(std::vector<std::string>{}, check(kGoodMemory));
}

// What creating the VM or the run itself would trip over, found before.
TEST_F(JobCheckTest, WhatCreationWouldTripOver) {
  write_disk("vm_image.vdi");
  struct Case {
    std::string elements;
    std::vector<std::string> problems;
  } cases[] = {
      {"<os_name>Linux26</os_name>",
       {"0 E no <memory_size_mb>: creating the VM needs the guest's memory in MB"}},
      {std::string(kGoodMemory) + "\n<job_duration>-5</job_duration>",
       {"3 E <job_duration> -5 is negative: give the job's seconds, or 0 to let the guest tell "
        "when it is done"}},
      {std::string(kGoodMemory) + "\n<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>",
       {"3 W <minimum_checkpoint_interval> -1 is negative: checkpoints come as often as the client "
        "asks"}},
      {std::string(kGoodMemory) + "<enable_network/>" +
           "\n<pf_guest_port>-80</pf_guest_port><pf_host_port>70000</pf_host_port>",
       {"3 E <pf_guest_port> -80 is not a port (1 to 65535, or 0 for none)",
        "3 C <pf_host_port> 70000 is not a port (1 to 65535, or 0 for none)"}},
      // The parser's problems come first, in line order, those of no line last.
      {"<os_nme>x</os_nme>\n<job_duration>x</job_duration>",
       {"2 W unknown tag <os_nme> is ignored (did you mean <os_name>?)",
        "3 E bad value in <job_duration>: 'x' is not a number of seconds",
        "0 W no <os_name>: VirtualBox makes the VM for the guest OS type it names (VBoxManage "
        "list ostypes names them)",
        "0 E no <memory_size_mb>: creating the VM needs the guest's memory in MB"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems, check(c.elements)) << c.elements;
}

// The mistakes people make in job files, each with the message it must give
// (E stops a run, C is an error of the check that a run logs as a warning, W
// a warning), and sound settings that must give none. Line 2 holds the
// memory size and OS type; the case's elements begin on line 3.
TEST_F(JobCheckTest, EveryMistakeOfAJobFileIsNamed) {
  write_disk("vm_image.vdi");
  slot.write("input.dat", "input");
  const std::string job = std::string(kGoodMemory) + "\n";
  const std::string net = "<enable_network/>";
  struct Case {
    std::string elements;
    std::vector<std::string> problems;
  } cases[] = {
      // what cannot work
      {job + "<pf_guest_port>80</pf_guest_port>",
       {"3 C <pf_guest_port>: forwards are made only with <enable_network/>, which the job does "
        "not set, so none is made"}},
      {job + "<port_forward><host_port>5000</host_port><guest_port>22</guest_port></port_forward>",
       {"3 C <port_forward>: forwards are made only with <enable_network/>, which the job does "
        "not set, so none is made"}},
      {job + "<completion_trigger_file>done</completion_trigger_file>",
       {"3 C <completion_trigger_file> needs <enable_shared_directory/>: the guest writes it "
        "there, so without it the job never completes by it"}},
      {job + "<enable_shared_directory/>\n<copy_to_shared>missing.dat</copy_to_shared>",
       {"4 C <copy_to_shared> 'missing.dat' is not in SLOT, so the guest would not get it"}},
      {job + net +
           "<pf_guest_port>80</pf_guest_port><pf_host_port>5000</pf_host_port>\n"
           "<port_forward><host_port>4999</host_port><guest_port>22</guest_port>"
           "<nports>2</nports></port_forward>",
       {"4 C host port 5000 is forwarded twice (lines 3 and 4): VBoxManage takes one rule for a "
        "host port"}},
      // what the job does not use
      {job + "<job_duration>60</job_duration><fraction_done_filename>p</fraction_done_filename>",
       {"3 W <fraction_done_filename> is never read while <job_duration> is set: the fraction "
        "done is then the run time over the duration"}},
      {job + "<enable_cache_disk/>",
       {"3 W <enable_cache_disk> is not used without <enable_isocontextualization>"}},
      {job + "<trickle_trigger_file>t</trickle_trigger_file>",
       {"3 W <trickle_trigger_file> is not used without <enable_shared_directory/>: there is no "
        "shared directory"}},
      // values that read otherwise than meant
      {"<memory_size_mb>512</memory_size_mb>\n<os_name>Ubuntu64</os_name>",
       {"3 W <os_name> 'Ubuntu64' is no guest OS type of VirtualBox (did you mean "
        "'Ubuntu_64'?)"}},
      {"<memory_size_mb>512</memory_size_mb>\n<os_name>Plan9</os_name>",
       {"3 W <os_name> 'Plan9' is no guest OS type of VirtualBox (VBoxManage list ostypes names "
        "them)"}},
      {job + "<job_duration>nan</job_duration>",
       {"3 E bad value in <job_duration>: 'nan' is not a number of seconds"}},
      {job + "<minimum_checkpoint_interval>1e999</minimum_checkpoint_interval>",
       {"3 E bad value in <minimum_checkpoint_interval>: '1e999' is not a number of seconds"}},
      {job + "<job_duration>60m</job_duration>",
       {"3 E bad value in <job_duration>: '60m' is not a number of seconds"}},
      {job + "<job_duration>5</job_duration>\n<job_duration>7</job_duration>",
       {"4 W <job_duration>: line 4 overrides line 3"}},
      {"<os_name>Linux26</os_name>\n<memory_size_mb unit=\"GB\">2</memory_size_mb>",
       {"3 W <memory_size_mb>: attributes are ignored, only the value counts (unit=\"GB\")",
        "3 W <memory_size_mb> '2' MB is too little for a VM to boot: is the value in GB?"}},
      {"<os_name>Linux26</os_name>\n<memory_size_mb>9999999</memory_size_mb>",
       {"3 W <memory_size_mb> '9999999' MB is more than a TB: is the value in KB?"}},
      {"<os_name>Linux26</os_name>\n<memory_size_mb>0</memory_size_mb>",
       {"3 E <memory_size_mb> '0': the memory size must be at least 1 MB"}},
      {"<os_name>Linux26</os_name>\n<memory_size_mb>12345678901234567890</memory_size_mb>",
       {"3 E <memory_size_mb> '12345678901234567890' is too large for a memory size in MB"}},
      {"<os_name>Linux26</os_name>\n<memory_size_mb>2G</memory_size_mb>",
       {"3 E <memory_size_mb> '2G' is not a whole number of MB"}},
      {job + net + "<pf_guest_port>010</pf_guest_port>",
       {"3 W <pf_guest_port> '010' reads as 8: a leading 0 makes the number octal"}},
      {job + net + "<pf_guest_port>8080:80</pf_guest_port>",
       {"3 E bad value in <pf_guest_port>: '8080:80' is not a port number; a forward from host "
        "port 8080 to guest port 80 is written <port_forward><host_port>8080</host_port>"
        "<guest_port>80</guest_port></port_forward>"}},
      {job + "<job_duration>60</job_duration\n<enable_network/>",
       {"3 E the tag </job_duration has no '>': the tag after it, on line 4, is read as part of "
        "it and lost",
        "3 E bad value in <job_duration>: a number of seconds expected"}},
      // sound settings: no false warning
      {job + net +
           "<pf_guest_port>80</pf_guest_port>\n<port_forward><host_port>5000</host_port>"
           "<guest_port>22</guest_port><nports>3</nports></port_forward>\n"
           "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
           "<copy_to_shared>input.dat</copy_to_shared>\n"
           "<completion_trigger_file>done</completion_trigger_file>"
           "<job_duration>0x10</job_duration><pf_host_port>0x1F90</pf_host_port>\n"
           "<!-- a <comment> --><os_name>Linux26</os_name>",
       {"7 W <os_name>: line 7 overrides line 2"}},
      {"<hypervisor>qemu</hypervisor><memory_size_mb>256</memory_size_mb>", {}},
  };
  for (Case& c : cases) {
    for (std::string& p : c.problems) {
      size_t at = p.find("SLOT");
      if (at != std::string::npos) p.replace(at, 4, slot.path());
    }
    EXPECT_EQ(c.problems, check(c.elements)) << c.elements;
  }
}

// A disk image that is no disk image (a failed download) is a warning, so
// that a try with a zero-filled image under the stand-in still runs.
TEST_F(JobCheckTest, DiskImageWithoutADiskFormatsSignatureIsAWarning) {
  struct Case {
    std::string content;
    std::string problem;  // "" for none
  } cases[] = {
      {std::string(1 << 20, '\0'), "its first 65536 bytes are zeros"},
      {"<!DOCTYPE html>\n<html><body>404 Not Found</body></html>\n",
       "it begins with the text '<!DOCTYPE html>' (a web page or message saved in its place?)"},
      {"\x93\x01\xfe\x7a\x00\x42 random", "its first bytes are none of theirs"},
      {"", "it is empty"},
      {std::string("QFI\xfb") + std::string(100, '\0'), ""},
      {"KDMV" + std::string(100, '\0'), ""},
      {"# Disk DescriptorFile\nversion=1\n", ""},
      {std::string(1024, '\0') + "conectix" + std::string(504, '\0'), ""},  // a fixed VHD
  };
  for (const Case& c : cases) {
    slot.write("vm_image.vdi", c.content);
    std::vector<std::string> expected;
    if (!c.problem.empty()) {
      expected.push_back(
          "0 W the disk image vm_image.vdi has no VDI, VMDK, VHD or QCOW2 signature, so it is "
          "likely no disk image: " +
          c.problem);
    }
    EXPECT_EQ(expected, check(kGoodMemory)) << c.content.substr(0, 20);
  }
}

// A run stops only where it could not have worked anyway (a port VBoxManage
// refuses) or would run with a setting its author did not write (a value
// that does not read); a rule without a port was dropped and the job ran on.
TEST_F(JobCheckTest, RunStopsOnlyWhereItCouldNotHaveWorked) {
  write_disk("vm_image.vdi");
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
       {"3 E bad value in <host_port>: 'x' is not a port number",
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
  write_disk("vm_image.vdi");
  const std::string iso = std::string(kGoodMemory) + "<enable_isocontextualization/>";
  EXPECT_EQ(std::vector<std::string>{"0 E the ISO image vm_isocontext.iso" + where}, check(iso));
  slot.write("vm_isocontext.iso", "iso");
  EXPECT_EQ(std::vector<std::string>{}, check(iso));
  write_disk("vm_cache.vdi");
  EXPECT_EQ(std::vector<std::string>{}, check(iso + "<enable_cache_disk/>"));
  unlink(slot.file("vm_cache.vdi").c_str());
  EXPECT_EQ(std::vector<std::string>{"0 E the cache disk vm_cache.vdi" + where},
            check(iso + "<enable_cache_disk/>"));
}

// <hypervisor> names one of three, in any case; under QEMU what it cannot do
// is refused and what it does otherwise is a warning, under any both are
// warnings (QEMU runs the job only where VirtualBox is not usable), and
// VirtualBox is judged as before.
TEST_F(JobCheckTest, HypervisorIsCheckedAndQemuLimitsAreNamedWithTheirLines) {
  write_disk("vm_image.vdi");
  write_disk("vm_cache.vdi");
  slot.write("vm_isocontext.iso", "iso");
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
