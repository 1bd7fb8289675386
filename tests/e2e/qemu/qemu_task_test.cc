// vmtender with QEMU and the real test guest, under the ZORVA client
// stand-in: each test is one way a task goes, asserting what the client, the
// guest and the volunteer see. The guest takes its instructions from the
// project preferences of the init data, which it reads from the floppy
// (tools/guest/README.md); the share, the floppy and the fraction done are
// the guest's own doing.
#include <dirent.h>
#include <signal.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/md5.h"
#include "lib/process_utils.h"
#include "qemu/qemu_process.h"
#include "tests/e2e/driver/task_run.h"
#include "tests/qemu/guest_run.h"

namespace {

const char kResultName[] = "Theory_2743-1149327-251_0_1";
// The proxy password of the client stand-in's init data, which the guest
// must not get.
const char kProxyPassword[] = "not-a-real-p&amp;ssword";

class QemuTask : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = guest_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << reason;
    const std::string disk = slot.slot() + "/vm_image.vdi";
    ASSERT_EQ(copy_file(getenv("VMTENDER_GUEST_DISK"), disk.c_str()), 0);
    // Dated at the epoch: the first checkpoint's random offset is then 18 s.
    struct utimbuf epoch = {0, 0};
    ASSERT_EQ(utime(disk.c_str(), &epoch), 0);
  }
  // A VM that a failed test left running goes with the test.
  void TearDown() override {
    if (pid_t pid = vm_pid()) kill(pid, SIGKILL);
  }

  // A job for QEMU with the floppy and the shared directory.
  static std::string job(const std::string& elements) {
    return "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>128</memory_size_mb>\n"
           "<enable_floppyio/>\n<enable_shared_directory/>\n" +
           elements + "\n</vbox_job>\n";
  }
  // The task as the client starts it: the guest's instructions in the
  // project preferences, one CPU without a cap, the checkpoint period, and
  // the client's script.
  static TaskSetup setup(const std::string& job_text, const std::string& instructions,
                         int checkpoint_period, std::vector<std::string> script = {},
                         int cpu_usage_limit = 100) {
    TaskSetup s;
    s.job = job_text;
    s.limit = 150;
    s.client = {
        "--init-xml",      "project_preferences=<guest_agent>" + instructions + "</guest_agent>",
        "--init-xml",      "global_preferences=<cpu_usage_limit>" +
                               std::to_string(cpu_usage_limit) + "</cpu_usage_limit>",
        "--init-override", "ncpus=1",
        "--init-override", "checkpoint_period=" + std::to_string(checkpoint_period)};
    s.client.insert(s.client.end(), script.begin(), script.end());
    return s;
  }

  std::string vm_dir() const { return slot.slot() + "/" + vm_name_for(kResultName); }
  bool vm_registered() const { return file_exists((vm_dir() + "/settings").c_str()); }
  // The VM's QEMU process while it runs, else 0.
  pid_t vm_pid() const {
    const std::string pid_file = vm_dir() + "/qemu.pid";
    pid_t pid = read_pid_file(pid_file);
    return pid > 0 && process_running(pid) && process_command_line_contains(pid, pid_file) ? pid
                                                                                           : 0;
  }
  // Every QEMU process of the task's VM, running or stopped, with its state
  // letter ("1234 T"); a zombie has ended and holds nothing. Found by its
  // command line, which names the VM folder, whatever its pid file says.
  std::vector<std::string> vm_processes() const {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
      pid_t pid = atoi(entry->d_name);
      if (pid <= 0 || !process_command_line_contains(pid, vm_dir() + "/qemu.pid")) continue;
      char state = process_state(pid);
      if (state != 0 && state != 'Z' && state != 'X')
        found.push_back(std::to_string(pid) + " " + state);
    }
    closedir(proc);
    return found;
  }
  // Waits a few seconds at most for the VM's processes to end; what is left.
  std::vector<std::string> vm_processes_left_after_a_grace() const {
    const double give_up = wall_time() + 5;
    std::vector<std::string> left = vm_processes();
    while (!left.empty() && wall_time() < give_up) {
      usleep(50000);
      left = vm_processes();
    }
    return left;
  }
  static std::string listed(const std::vector<std::string>& processes) {
    std::string text;
    for (const std::string& p : processes) text += p + "\n";
    return text;
  }

  // Nothing of the VM is left running or registered, and the disk it ran on is gone.
  void expect_vm_gone(const TaskResult& r) const {
    EXPECT_EQ(vm_pid(), 0) << r.dump();
    EXPECT_FALSE(file_exists(vm_dir().c_str())) << r.dump();
    EXPECT_FALSE(slot.exists("vm_image.vdi"));
  }

  TaskSlot slot;
};

// The fraction done of the first or the last report of a run's control loop
// (the report of the VM's process id before it comes first).
double reported_fraction(const TaskResult& r, bool first) {
  std::vector<std::string> reports;
  for (const std::string& record :
       r.records_with({"\"channel\":\"app_status\"", "fraction_done"})) {
    if (record.find("other_pid") == std::string::npos) reports.push_back(record);
  }
  if (reports.empty()) return -1;
  return atof(json_field(first ? reports.front() : reports.back(), "fraction_done").c_str());
}

// A job whose guest decides when it is done: it reads the init data from the
// floppy, reports its progress and a trickle-up through the share and powers
// off; the client's suspension stops it meanwhile.
TEST_F(QemuTask, GuestRunsTheJobFromStartToFinish) {
  TaskResult r =
      slot.run(setup(job("<fraction_done_filename>shared/progress</fraction_done_filename>"
                         "<trickle_trigger_file>guest_trickle</trickle_trigger_file>"),
                     "run=16 fraction=progress trickle=guest_trickle trickle_after=2", 600,
                     {"--at", "14", "suspend", "--at", "18", "resume"}));
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_TRUE(r.logged("Hypervisor: QEMU (the job asks for qemu).")) << r.log;
  EXPECT_TRUE(r.logged("Virtual machine exited.")) << r.log;
  expect_vm_gone(r);

  // The guest got the init data, without the volunteer's proxy password.
  std::string floppy = slot.read("init_data.xml");
  size_t password = floppy.find(kProxyPassword);
  ASSERT_NE(password, std::string::npos);
  floppy.erase(password, sizeof kProxyPassword - 1);
  EXPECT_TRUE(r.logged("Guest Log: vmtender guest agent: floppy message of " +
                       std::to_string(floppy.size()) + " bytes, md5 " + md5_string(floppy)))
      << r.log;

  std::vector<std::string> trickles = r.records_with({"\"event\":\"trickle_up\"", "guest_trickle"});
  ASSERT_EQ(trickles.size(), 1u) << r.dump();
  EXPECT_EQ(json_field(trickles[0], "body"), "trickle from the guest\n");
  EXPECT_GE(reported_fraction(r, false), 0.8) << r.dump();

  // Each guest line reaches the log once; none while the task was suspended
  // but one the last read before the pause may have missed.
  EXPECT_EQ(occurrences(r.log, "agent: heartbeat 3\n"), 1) << r.log;
  size_t suspended = r.log.find("Suspend requested by the client.");
  size_t resumed = r.log.find("Resume requested by the client.");
  ASSERT_NE(suspended, std::string::npos) << r.log;
  ASSERT_NE(resumed, std::string::npos) << r.log;
  EXPECT_LE(occurrences(r.log.substr(suspended, resumed - suspended), "agent: heartbeat"), 1)
      << r.log;
}

// A quit powers the VM off and keeps it; the next run restores the last
// checkpoint's snapshot and goes on with the job's time from there.
TEST_F(QemuTask, QuitAndRestartGoOnFromTheSnapshot) {
  // The checkpoint comes at about 25 s, once the guest has booted.
  const std::string timed =
      job("<job_duration>40</job_duration><minimum_checkpoint_interval>0</"
          "minimum_checkpoint_interval>");
  TaskResult first = slot.run(setup(timed, "", 25, {"--at", "32", "quit"}));
  EXPECT_EQ(first.status, 0) << first.dump();
  EXPECT_TRUE(first.temporary_exit);
  EXPECT_TRUE(first.logged("Quit requested by the client")) << first.log;
  size_t snapshot = first.log.find("Creating new snapshot for VM.");
  ASSERT_NE(snapshot, std::string::npos) << first.log;
  ASSERT_TRUE(first.logged("Checkpoint completed.")) << first.log;
  long at_snapshot = last_heartbeat(first.log.substr(0, snapshot));
  ASSERT_GT(at_snapshot, 0) << "the guest had not booted by the checkpoint\n" << first.log;
  double checkpoint_time = atof(slot.read("vbox_checkpoint.txt").c_str());
  EXPECT_GE(checkpoint_time, 18);
  EXPECT_EQ(vm_pid(), 0) << "powered off";
  EXPECT_TRUE(vm_registered()) << "kept for the next run";

  TaskResult second = slot.run(setup(timed, "", 600));
  EXPECT_EQ(second.status, 0) << second.dump();
  EXPECT_TRUE(second.finish_called);
  EXPECT_TRUE(second.logged("Restore completed.")) << second.log;
  EXPECT_FALSE(second.logged("agent: started")) << "the guest booted anew\n" << second.log;
  long after_restore = first_heartbeat(second.log, 0);
  EXPECT_GE(after_restore, at_snapshot) << second.log;
  EXPECT_LE(after_restore, at_snapshot + 2) << second.log;
  EXPECT_GE(reported_fraction(second, true), checkpoint_time / 40 - 0.05) << second.dump();
  EXPECT_LT(second.seconds, 40 - checkpoint_time + 15);
  expect_vm_gone(second);
}

// vmtender killed while its VM runs: the VM goes with it (a VM never
// outlives its task's vmtender), and the task run again starts it from the
// last checkpoint's snapshot and goes on to the end.
TEST_F(QemuTask, RestartAfterACrashGoesOnFromTheLastSnapshot) {
  const std::string timed =
      job("<job_duration>30</job_duration><minimum_checkpoint_interval>0</"
          "minimum_checkpoint_interval>");
  // The checkpoint comes at about 18 s, the kill well after it.
  TaskResult first = slot.run(setup(timed, "", 15, {"--at", "26", "signal:KILL"}));
  EXPECT_EQ(first.status, 128 + SIGKILL) << first.dump();
  EXPECT_FALSE(first.finish_called || first.temporary_exit);
  ASSERT_TRUE(first.logged("Checkpoint completed.")) << first.log;
  std::vector<std::string> left = vm_processes_left_after_a_grace();
  EXPECT_TRUE(left.empty()) << "the VM outlived vmtender:\n" << listed(left);
  EXPECT_TRUE(vm_registered()) << "kept for the next run";

  TaskResult second = slot.run(setup(timed, "", 600));
  EXPECT_EQ(second.status, 0) << second.dump();
  EXPECT_TRUE(second.finish_called);
  EXPECT_FALSE(second.logged("Found the running VM.")) << second.log;
  EXPECT_TRUE(second.logged("Restore completed.")) << second.log;
  EXPECT_FALSE(second.logged("agent: started")) << "the guest booted anew\n" << second.log;
  expect_vm_gone(second);
}

// vmtender killed while its CPU cap of 10 % has the VM stopped for most of
// each period: the VM goes with it, neither left stopped nor left running
// where nothing will ever end it (an aborted task's slot is never run again).
TEST_F(QemuTask, KilledUnderACpuCapLeavesNoVmStoppedOrRunning) {
  TaskResult r = slot.run(
      setup(job("<job_duration>60</job_duration>"), "", 600, {"--at", "6", "signal:KILL"}, 10));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.dump();
  ASSERT_TRUE(r.logged("Successfully started VM.")) << r.log;
  ASSERT_TRUE(r.logged("Setting CPU throttle for VM. (10%)")) << r.log;
  std::vector<std::string> left = vm_processes_left_after_a_grace();
  EXPECT_TRUE(left.empty()) << "the VM outlived vmtender:\n" << listed(left);
}

// The guest ends a job of fixed duration early with an exit code: the task
// finishes with it, as with a VirtualBox VM's exit code.
TEST_F(QemuTask, GuestsExitCodeEndsTheTask) {
  TaskResult r = slot.run(setup(job("<job_duration>60</job_duration>"), "run=1 end=exit:7", 600));
  EXPECT_EQ(r.status, 7) << r.dump();
  EXPECT_TRUE(r.logged("Guest Log: vmtender guest agent: exiting with code 7")) << r.log;
  EXPECT_TRUE(r.logged("VM Premature Shutdown Detected.")) << r.log;
  // The guest's code, not QEMU's raw wait status (1792 for it).
  EXPECT_TRUE(r.logged("VM Exit Code: 7 (0x7)")) << r.log;
  expect_vm_gone(r);
}

// A job with the network: the guest reaches a server of the outside, but
// not one that listens on the host's loopback only (the client's control
// port lives there), which user-mode networking puts at the gateway.
TEST_F(QemuTask, NetworkedGuestReachesTheOutsideButNotTheHostsLoopback) {
  const std::string outside = outside_address();
  if (outside.empty())
    GTEST_SKIP() << "QEMU guest tests skipped: this host has no address but 127.0.0.1";
  PAGE_SERVER loopback_service("127.0.0.1", "loopback service of the host");
  PAGE_SERVER outside_service(outside, "page of the outside");
  ASSERT_NE(loopback_service.port(), 0);
  ASSERT_NE(outside_service.port(), 0);
  const std::string gateway = "10.0.2.2:" + std::to_string(loopback_service.port());
  const std::string reachable = outside + ":" + std::to_string(outside_service.port());

  TaskResult r = slot.run(setup(job("<enable_network/>"),
                                "network=1 fetch=" + gateway + " fetch=" + reachable +
                                    " run=1 end=poweroff",
                                600));
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.logged("Guest Log: vmtender guest agent: network up")) << r.log;
  EXPECT_TRUE(r.logged("Guest Log: vmtender guest agent: fetch " + gateway + ": failed")) << r.log;
  EXPECT_TRUE(r.logged("Guest Log: vmtender guest agent: fetch " + reachable +
                       ": page of the outside"))
      << r.log;
  EXPECT_FALSE(r.logged("loopback service of the host")) << r.log;
  EXPECT_TRUE(r.logged("packets that the guest sent to the host's own addresses")) << r.log;
  expect_vm_gone(r);
}

// The host's out-of-memory killer ends QEMU while the guest runs a job
// without a fixed duration: a crash, never a finished job.
TEST_F(QemuTask, KilledVmIsACrashNeverASuccess) {
  std::thread killer([this] {
    const double give_up = wall_time() + 120;
    while (wall_time() < give_up &&
           slot.read("vm_console.log").find("agent: heartbeat 2") == std::string::npos)
      usleep(100000);
    if (pid_t pid = vm_pid()) kill(pid, SIGKILL);
  });
  TaskResult r = slot.run(setup(job(""), "", 600));
  killer.join();
  EXPECT_EQ(r.status, 194) << r.dump();
  EXPECT_TRUE(r.logged("VM Premature Shutdown Detected. (QEMU was ended by SIGKILL)")) << r.log;
  EXPECT_FALSE(r.logged("Virtual machine exited.")) << r.log;
  expect_vm_gone(r);
}

// A download that saved an error page as the disk image: the task fails at
// the start, saying why, instead of running the job's time on a VM that
// boots nothing and finishing as a success.
TEST_F(QemuTask, ImageThatIsNoDiskIsAStartFailure) {
  slot.write("vm_image.vdi", "<html><body><h1>503 Service Unavailable</h1></body></html>\n");
  TaskResult r = slot.run(setup(job("<job_duration>60</job_duration>"), "", 600));
  EXPECT_EQ(r.status, ERR_BAD_FORMAT & 0xff) << r.dump();
  EXPECT_TRUE(r.logged("cannot be used: qemu-img cannot read it as vdi")) << r.log;
  EXPECT_FALSE(r.logged("Starting VM.")) << r.log;
  EXPECT_LT(r.seconds, 20);
  EXPECT_EQ(vm_pid(), 0) << r.dump();
}

// An abort while the guest boots removes the VM and its disk: 194.
TEST_F(QemuTask, AbortRemovesTheVm) {
  TaskResult r =
      slot.run(setup(job("<job_duration>60</job_duration>"), "", 600, {"--at", "4", "abort"}));
  EXPECT_EQ(r.status, 194) << r.dump();
  EXPECT_TRUE(r.logged("Abort requested by the client: removing the VM")) << r.log;
  expect_vm_gone(r);
  EXPECT_LT(r.seconds, 20);
}

// <hypervisor>any</hypervisor> takes QEMU where VirtualBox is not usable
// (here the stand-in's kernel driver is missing), and a later run keeps QEMU
// for the VM it made, VirtualBox usable or not.
TEST_F(QemuTask, AnyTakesQemuWhereVirtualBoxIsNotUsableAndKeepsItForTheTasksVm) {
  const std::string any =
      "<vbox_job>\n<hypervisor>any</hypervisor>\n<memory_size_mb>128</memory_size_mb>\n"
      "<job_duration>60</job_duration>\n</vbox_job>\n";
  TaskSetup first_setup = setup(any, "", 600, {"--at", "4", "quit"});
  first_setup.scenario = "[host]\nvboxdrv = missing\n";
  TaskResult first = slot.run(first_setup);
  EXPECT_TRUE(first.temporary_exit) << first.dump();
  EXPECT_TRUE(
      first.logged("Hypervisor: QEMU (the job asks for any: VirtualBox is not usable on "
                   "this host (Please update/recompile VirtualBox kernel drivers.))."))
      << first.log;
  EXPECT_FALSE(first.has_call("createvm"));
  EXPECT_TRUE(vm_registered());

  TaskResult second = slot.run(setup(any, "", 600, {"--at", "4", "abort"}));
  EXPECT_EQ(second.status, 194) << second.dump();
  EXPECT_TRUE(
      second.logged("Hypervisor: QEMU (the job asks for any, as for the VM an earlier run "
                    "of the task made)."))
      << second.log;
  EXPECT_TRUE(second.calls.empty()) << "VirtualBox was not even asked\n" << second.dump();
  expect_vm_gone(second);
}

}  // namespace
