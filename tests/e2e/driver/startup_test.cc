// Ways a task ends before its VM runs, and the standalone run: host checks,
// refused VirtualBox versions, job files the task cannot use, and a job whose
// time was already used up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kShortJob = "<job_duration>3</job_duration>";

TEST(DriverStart, StandaloneJobRunsToCompletionAndKeepsOnlyItsDiskImage) {
  setenv("TZ", "XST-5:45", 1);  // the task inherits the zone of its time stamps
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(kShortJob);
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_FALSE(r.temporary_exit);
  EXPECT_TRUE(r.logged("vmtender (7.5.26099): starting")) << r.log;
  EXPECT_TRUE(r.logged("Time stamps are local time, UTC+05:45 (XST).")) << r.log;
  EXPECT_FALSE(r.logged("Restart:")) << r.log;
  EXPECT_TRUE(r.logged("Detected: Headless Mode Disabled"));
  EXPECT_TRUE(r.has_call("createvm --name zorva_standalone --basefolder " + slot.slot()))
      << r.dump();
  EXPECT_TRUE(r.has_call("modifyvm zorva_standalone --description standalone"));
  EXPECT_TRUE(r.has_call("storageattach zorva_standalone"));
  EXPECT_TRUE(r.has_call("startvm zorva_standalone"));
  EXPECT_TRUE(r.has_call("unregistervm zorva_standalone"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  // The disk image is the administrator's own: the VM goes, the image stays,
  // and the terminal is told before the run starts that it is a standalone run.
  EXPECT_EQ(slot.read("vm_image.vdi"), "disk");
  EXPECT_TRUE(slot.registered_media().empty()) << slot.registry();
  EXPECT_NE(r.terminal.find("vmtender: Standalone run: no init_data.xml here"), std::string::npos)
      << r.terminal;
  EXPECT_TRUE(r.logged("Standalone run: no init_data.xml here")) << r.log;
  // A standalone run shows its window: no "--type headless" start.
  EXPECT_FALSE(r.has_call("startvm zorva_standalone --type headless"));
}

// A job that asks for any hypervisor runs under VirtualBox where it is
// usable, and says so; one that names virtualbox runs as one that names none.
TEST(DriverStart, AnyHypervisorRunsUnderAUsableVirtualBox) {
  for (const char* asked : {"any", "virtualbox"}) {
    SCOPED_TRACE(asked);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    TaskSetup setup;
    setup.standalone = true;
    setup.job = job_xml(std::string("<hypervisor>") + asked + "</hypervisor>" + kShortJob);
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.logged(std::string("Hypervisor: VirtualBox (the job asks for ") + asked))
        << r.log;
    EXPECT_TRUE(r.has_call("startvm zorva_standalone")) << r.dump();
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
    // The next run looks the choice up; the finish is recorded before the
    // clean-up, which then records the VM gone.
    EXPECT_EQ(slot.read("vmtender_slot.txt"),
              "vmtender slot state 2\nhypervisor=virtualbox\nvm=zorva_standalone\ncreated=no\n"
              "finish=job_done 0\n");
  }
}

// The checkpoint file says the job's time is used up: the task returns 197
// without a finish marker, without a temporary exit and before any VM command.
TEST(DriverStart, TimeAlreadyUsedEndsWith197BeforeAnyVmCommand) {
  TaskSlot slot;
  slot.write("vbox_checkpoint.txt", "10.000000 4.000000 0 0\n");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(kShortJob);
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 197) << r.dump();
  EXPECT_FALSE(r.finish_called);
  EXPECT_FALSE(r.temporary_exit);
  EXPECT_FALSE(r.has_call("showvminfo"));
  EXPECT_FALSE(r.has_call("createvm"));
  EXPECT_FALSE(r.has_call("startvm"));
  EXPECT_EQ(slot.read("vbox_checkpoint.txt"), "10.000000 4.000000 0 0\n");
}

// A job file that cannot be used finishes the task with the parser's code:
// the client sees the code as the exit status (-108 and -112 as 148 and 144).
TEST(DriverStart, UnusableJobFileFinishesWithTheParsersCode) {
  struct Case {
    const char* what;
    const char* job;  // nullptr: no job file
    int code;
  } cases[] = {
      {"missing", nullptr, -108},
      {"without its end tag", "<vbox_job>\n<job_duration>3</job_duration>\n", -112},
      {"with another root", "<job><job_duration>3</job_duration></job>\n", -112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    if (c.job) slot.write("vbox_job.xml", c.job);
    TaskSetup setup;
    setup.standalone = true;
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, c.code & 0xff) << r.dump();
    EXPECT_TRUE(r.logged("can't parse job file: " + std::to_string(c.code))) << r.log;
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_FALSE(r.has_call("createvm"));
  }
}

// Refused VirtualBox versions postpone the task with a notice for the user;
// one next to them still runs.
TEST(DriverStart, RefusedVirtualBoxVersionsPostponeTheTaskAsANotice) {
  for (const char* version : {"4.2.6", "4.2.18r91406", "4.3.0_RC1", "4.3.0"}) {
    SCOPED_TRACE(version);
    TaskSlot slot;
    TaskSetup setup;
    setup.standalone = true;
    setup.job = job_xml(kShortJob);
    setup.scenario = std::string("[host]\nversion = ") + version + "\n";
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.logged("Incompatible version of VirtualBox detected. Please upgrade"));
    EXPECT_EQ(r.temporary_exit_text,
              "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n");
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(r.has_call("createvm"));
  }
}

TEST(DriverStart, VersionNextToARefusedOneRuns) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml("<job_duration>1</job_duration>");
  setup.scenario = "[host]\nversion = 4.2.16r86992\n";
  TaskResult r = slot.run(setup);
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_TRUE(r.logged("Detected: VirtualBox 4.2.16r86992"));
}

// A host whose VirtualBox does not answer, or lacks its kernel driver, is
// tried again later with the reason shown to the user.
TEST(DriverStart, HostThatCannotRunAVmPostponesTheTask) {
  struct Case {
    const char* what;
    const char* scenario;
    const char* reason;
  } cases[] = {
      {"no answer to the host query", "[rule]\nmatch = list hostinfo\ntimes = 0\n",
       "Communication with VM Hypervisor failed."},
      {"kernel driver not loaded", "[host]\nvboxdrv = missing\n",
       "Please update/recompile VirtualBox kernel drivers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    TaskSetup setup;
    setup.standalone = true;
    setup.job = job_xml(kShortJob);
    setup.scenario = c.scenario;
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.logged("Could not communicate with VM Hypervisor. Rescheduling execution"))
        << r.log;
    EXPECT_EQ(r.temporary_exit_text, std::string("86400\n") + c.reason + "\n");
    EXPECT_FALSE(r.has_call("createvm"));
  }
}

TEST(DriverStart, VirtualBoxNotFoundPostponesTheTask) {
  TaskSlot slot;
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(kShortJob);
  setup.scenario =
      "[rule]\nmatch = --version\ntimes = 0\noutput = VBoxManage: error: (0x80004005)\n";
  TaskResult r = slot.run(setup);
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.logged("Could not detect VM Hypervisor."));
  EXPECT_EQ(r.temporary_exit_text, "86400\nDetection of VM Hypervisor failed.\n");
}

// Names joined to "shared/" that would leave it are refused: nothing is
// copied outside the shared directory and no file outside it is sent or deleted.
TEST(DriverStart, SharedDirectoryNamesThatLeaveItAreRefused) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  slot.write("input.dat", "input");
  slot.write("outside.txt", "not for the project");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(
      "<job_duration>12</job_duration>\n<enable_shared_directory/>\n"
      "<copy_to_shared>input.dat</copy_to_shared>\n"
      "<copy_to_shared>../escaped.dat</copy_to_shared>\n"
      "<copy_to_shared>/tmp/escaped.dat</copy_to_shared>\n"
      "<trickle_trigger_file>../outside.txt</trickle_trigger_file>\n"
      "<trickle_trigger_file>" +
      slot.slot() +
      "/outside.txt</trickle_trigger_file>\n"
      "<completion_trigger_file>../vm_image.vdi</completion_trigger_file>\n");
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(slot.read("shared/input.dat"), "input");
  EXPECT_TRUE(r.logged("successfully copied 'input.dat' to the shared directory."));
  EXPECT_FALSE(slot.exists("escaped.dat"));
  EXPECT_EQ(occurrences(r.log, "the name must lie inside the shared directory"), 5) << r.log;
  // The outside file is neither sent nor deleted.
  EXPECT_EQ(slot.read("outside.txt"), "not for the project");
  EXPECT_FALSE(r.logged("sent trickle-up"));
}

// --register_only creates and registers the VM and stops there: the task ends
// with -108 (as 148) and leaves the VM registered with its disk.
TEST(DriverStart, RegisterOnlyLeavesTheVmRegistered) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(kShortJob);
  setup.args = {"--register_only"};
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, -108 & 0xff) << r.dump();
  EXPECT_TRUE(r.has_call("createvm --name zorva_standalone"));
  EXPECT_FALSE(r.has_call("startvm"));
  EXPECT_FALSE(r.has_call("unregistervm"));
  EXPECT_FALSE(r.has_call("closemedium"));
  EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{"zorva_standalone"});
  EXPECT_TRUE(slot.exists("vm_image.vdi"));
  EXPECT_TRUE(r.logged("not started")) << r.log;
}

// Under a client the VM is named after the result: without a result name
// every such task would share one VM, so the task refuses to run.
TEST(DriverStart, EmptyResultNameIsRefusedBeforeAnyVmCommand) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml(kShortJob);
  setup.client = {"--init-override", "result_name="};
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, -126 & 0xff) << r.dump();
  EXPECT_TRUE(r.logged("ERROR: The client's init data names no result")) << r.log;
  EXPECT_FALSE(r.finish_called);
  EXPECT_FALSE(r.temporary_exit);
  EXPECT_FALSE(r.has_call("showvminfo"));
  EXPECT_FALSE(r.has_call("createvm"));
}

}  // namespace

// A VM that VirtualBox cannot start for a reason the task does not know ends
// the task with that code, after the VM was removed and the logs reported.
TEST(DriverStart, UnknownStartFailureRemovesTheVmAndFinishesWithItsCode) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml(kShortJob);
  setup.scenario =
      "[rule]\nmatch = startvm\ntimes = 0\n"
      "output = VBoxManage: error: The virtual machine has terminated unexpectedly during "
      "startup\n"
      "output = VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
      "MachineWrap, interface IMachine\n";
  TaskResult r = slot.run(setup);

  const int code = static_cast<int>(0x80004005u);
  EXPECT_EQ(r.status, code & 0xff) << r.dump();
  EXPECT_FALSE(r.finish_called);
  EXPECT_FALSE(r.temporary_exit);
  EXPECT_TRUE(r.logged("VM Execution Log:"));
  EXPECT_TRUE(r.has_call("unregistervm zorva_standalone --delete"));
  EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  EXPECT_EQ(slot.read("vbox_checkpoint.txt"), "0.000000 0.000000 0 0\n");
}

namespace {

// A task run again after an earlier run that took no checkpoint says that
// its work starts from zero: the slot's state record says an earlier run
// chose the VM's hypervisor, and a slot of an older version has its
// checkpoint file of times 0.
TEST(DriverStart, RestartWithoutACheckpointSaysTheWorkStartsFromZero) {
  const std::string vm = vm_name_for("Theory_2743-1149327-251_0_1");
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"vmtender_slot.txt", "vmtender slot state 1\nhypervisor=virtualbox\nvm=" + vm + "\n"},
      {"vbox_checkpoint.txt", "0.000000 0.000000 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    slot.write(c.file, c.text);
    TaskSetup setup;
    setup.job = job_xml(kShortJob);
    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(
        r.logged("Restart: an earlier run of the task took no checkpoint; the work "
                 "starts from zero."))
        << r.log;
  }
}

// A slot the landed version left still restarts. Its state record names
// only the hypervisor and the VM; its creation mark and finish record answer
// for the rest. Killed while its VM runs, the task goes on with the same VM;
// killed during the clean-up of its finish (a removal that hangs), the next
// run completes that finish. (Slots of this version restart in the
// campaigns and in DriverVmEnd.FinishWhoseVmCannotBeRemovedIsCompletedByTheNextRun.)
TEST(DriverStart, ASlotTheLandedVersionLeftRestarts) {
  const std::string vm = vm_name_for("Theory_2743-1149327-251_0_1");
  struct Case {
    const char* what;
    bool finishing;  // killed during the clean-up of its finish, else with the VM running
  } cases[] = {
      {"VM running", false},
      {"finishing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    ASSERT_TRUE(slot.write_disk_image_from_1970());
    TaskSetup setup;
    setup.job = job_xml(kShortJob);
    TaskSetup killed = setup;
    killed.kill_at_call = (c.finishing ? "unregistervm " : "controlvm ") + vm;
    if (c.finishing) killed.scenario = "[rule]\nmatch = unregistervm\ndelay = 1000\n";
    TaskResult first = slot.run(killed);
    ASSERT_TRUE(first.crashed) << first.dump();
    ASSERT_EQ(slot.registered_vms(), std::vector<std::string>{vm}) << slot.registry();
    // What the landed version writes; the files beside it are the same.
    slot.write("vmtender_slot.txt",
               "vmtender slot state 1\nhypervisor=virtualbox\nvm=" + vm + "\n");

    TaskResult r = slot.run(setup);
    EXPECT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.finish_called) << r.dump();
    EXPECT_FALSE(r.has_call("createvm")) << "the VM was built afresh\n" << r.dump();
    EXPECT_EQ(r.logged("The task ended in an earlier run"), c.finishing) << r.log;
    EXPECT_EQ(r.has_call("startvm"), !c.finishing) << r.dump();
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  }
}

// The hypervisor of the task's VM is looked up in the slot's state record,
// of this version or of the landed one: under <hypervisor>any</hypervisor> a
// restart stays with VirtualBox, even when VirtualBox is not usable now,
// instead of making a second VM under QEMU.
TEST(DriverStart, AnyTakesTheHypervisorTheSlotStateRecordNames) {
  const std::string vm = vm_name_for("Theory_2743-1149327-251_0_1");
  for (const std::string& record : {"vmtender slot state 1\nhypervisor=virtualbox\nvm=" + vm + "\n",
                                    "vmtender slot state 2\nhypervisor=virtualbox\nvm=" + vm +
                                        "\ncreated=yes\nfinish=none\n"}) {
    SCOPED_TRACE(record);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    slot.write("vmtender_slot.txt", record);
    TaskSetup setup;
    setup.job = job_xml("<hypervisor>any</hypervisor>" + std::string(kShortJob));
    setup.scenario = "[host]\nvboxdrv = missing\n";
    TaskResult r = slot.run(setup);
    EXPECT_TRUE(
        r.logged("Hypervisor: VirtualBox (the job asks for any, as for the VM an earlier "
                 "run of the task made)."))
        << r.log;
    EXPECT_FALSE(r.logged("checking whether VirtualBox is usable")) << r.log;
    EXPECT_EQ(r.temporary_exit_text, "86400\nPlease update/recompile VirtualBox kernel drivers.\n");
  }
}

// The checkpoint file holds job and CPU time, but the hypervisor no longer
// has the VM (a VirtualBox home that was reset): the VM is created afresh,
// boots from its disk, and the job starts over from zero instead of
// restoring a snapshot that cannot exist and failing the task.
TEST(DriverStart, VmCreatedAfreshStartsTheJobOverFromZero) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  slot.write("vbox_checkpoint.txt", "3.000000 2.000000 0 0\n");
  const std::string vm = vm_name_for("Theory_2743-1149327-251_0_1");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>6</job_duration>");
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_TRUE(r.has_call("createvm --name " + vm)) << r.dump();
  EXPECT_FALSE(r.has_call("snapshot " + vm + " restorecurrent")) << r.dump();
  EXPECT_TRUE(
      r.logged("Restart: the task's VM was created afresh in this run and holds no "
               "checkpoint, so the job starts over from zero (the saved 3 seconds of "
               "job time and 2 seconds of CPU time are not counted)."))
      << r.log;
  // The job's whole 6 s run again, and the client hears times from zero.
  auto reports = r.records_with({"\"channel\":\"app_status\""});
  ASSERT_FALSE(reports.empty()) << r.dump();
  EXPECT_LT(atof(json_field(reports[0], "current_cpu_time").c_str()), 2) << reports[0];
  auto exit = r.records_with({"\"event\":\"exit\""});
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_GT(atof(json_field(exit[0], "t").c_str()), 6) << exit[0];
}

// Under <hypervisor>any</hypervisor> a job that VirtualBox would run but QEMU
// cannot (an ISO image without a cache disk) meets a host where VirtualBox is
// not usable: the host cannot run it now, the job is not broken, so the task
// waits for a later run instead of failing as a job file that cannot be read.
TEST(DriverStart, AnyJobNoHypervisorOfThisHostCanRunIsPostponed) {
  TaskSlot slot;
  slot.write("vm_isocontext.iso", "iso");
  TaskSetup setup;
  setup.job = job_xml(
      "<hypervisor>any</hypervisor><memory_size_mb>128</memory_size_mb>"
      "<enable_isocontextualization/>" +
      std::string(kShortJob));
  setup.scenario = "[host]\nvboxdrv = missing\n";
  TaskResult r = slot.run(setup);

  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\nNo hypervisor of this host can run the job.\n");
  EXPECT_TRUE(
      r.logged("No hypervisor of this host can run the job: VirtualBox is not usable on "
               "this host (Please update/recompile VirtualBox kernel drivers.), and QEMU "
               "cannot run it (the warning above says why). Rescheduling execution for a "
               "later date."))
      << r.log;
  EXPECT_TRUE(r.logged("WARNING: ")) << r.log;
  EXPECT_FALSE(r.logged("can't parse job file")) << r.log;
  EXPECT_FALSE(r.finish_called);
  EXPECT_FALSE(slot.exists(vm_name_for("Theory_2743-1149327-251_0_1"))) << "no QEMU VM was made";
}

// A request that comes while a host check hangs is carried out as it would
// be at any other time: an abort finishes with 194 and removes the VM an
// earlier run left; a quit keeps it. Neither is a host that cannot run the
// task, and under <hypervisor>any</hypervisor> a VirtualBox check cut short
// does not turn the task over to QEMU.
TEST(DriverStart, RequestDuringAHostCheckIsCarriedOutFirst) {
  struct Case {
    const char* what;
    const char* request;
    const char* hung_call;
    const char* hypervisor;
    bool earlier_vm;  // an earlier run left the task's VM registered
    bool aborted;
  } cases[] = {
      {"abort during the host query", "abort", "list hostinfo", "virtualbox", true, true},
      {"quit during the version check", "quit", "--version", "virtualbox", true, false},
      {"abort during the probe of any", "abort", "list hostinfo", "any", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    const std::string vm = vm_name_for("Theory_2743-1149327-251_0_1");
    TaskSetup setup;
    setup.job = job_xml(std::string("<hypervisor>") + c.hypervisor + "</hypervisor>" + kShortJob);
    if (c.earlier_vm) {
      setup.args = {"--register_only"};
      slot.run(setup);
      ASSERT_EQ(slot.registered_vms(), std::vector<std::string>{vm}) << slot.registry();
    }

    setup.args = {};
    setup.scenario = std::string("[rule]\nmatch = ") + c.hung_call + "\ndelay = 100\n";
    setup.client = {"--at", "3", c.request};
    TaskResult r = slot.run(setup);

    EXPECT_FALSE(r.logged("Could not communicate with VM Hypervisor")) << r.log;
    EXPECT_FALSE(r.logged("Could not detect VM Hypervisor")) << r.log;
    EXPECT_FALSE(r.logged("VirtualBox is not usable")) << r.log;
    EXPECT_FALSE(r.logged("Hypervisor: QEMU")) << r.log;
    EXPECT_FALSE(r.has_call("startvm"));
    EXPECT_LT(r.seconds, 30) << r.dump();
    if (c.aborted) {
      EXPECT_EQ(r.status, 194) << r.dump();
      EXPECT_FALSE(r.temporary_exit);
      EXPECT_TRUE(r.logged("Abort requested by the client")) << r.log;
      EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
    } else {
      EXPECT_EQ(r.status, 0) << r.dump();
      EXPECT_EQ(r.temporary_exit_text, "86400\n");
      EXPECT_EQ(slot.registered_vms(), std::vector<std::string>{vm}) << slot.registry();
    }
  }
}

}  // namespace
