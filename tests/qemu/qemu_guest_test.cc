// QEMU VM control against the real test guest. Each suite boots one guest and
// its cases run in order on it (booting costs seconds under software
// emulation): RunningGuest is started by a controller in another process,
// which stays to hold it (a VM never outlives the process that started it),
// and is taken over here, as a VM that an earlier version left running is;
// ExitingGuest
// is a busy guest started here that ends itself with an exit code;
// ShareHoldingGuest keeps the shared directory mounted, which blocks snapshots.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/md5.h"
#include "lib/process_utils.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
#include "qemu/qmp_message.h"
#include "records/app_init_data.h"
#include "tests/qemu/guest_run.h"

namespace {

// The floppy case computes its length and MD5 from this same constant, so what SetUpTestSuite
// sends and what that case expects can't drift apart. Another message sent to this guest would
// need its own expectation.
const char kRunningInstructions[] =
    "<guest_agent>fraction=fraction_done trickle=trickle_up_guest trickle_after=1</guest_agent>";

class RunningGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(guest_unavailable_reason());
    if (!skip_reason->empty()) return;
    slot = new GUEST_SLOT;
    ASSERT_TRUE(slot->prepare());
    // The controller that starts the VM lives in a child process, which
    // says whether it started and then waits, holding the VM, to be killed.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      close(started[0]);
      std::unique_ptr<QEMU_CONTROL> first = slot->controller(true);
      int rc = first->prepare_environment(STOP_TOKEN::never());
      if (rc == 0) rc = first->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never());
      // The controller goes, and its session with it (QEMU's monitor takes
      // one client at a time); the VM stays, this process's child.
      first.reset();
      char said = rc == 0 ? 'y' : 'n';
      if (write(started[1], &said, 1) != 1 || rc != 0) _exit(1);
      for (;;) pause();
    }
    close(started[1]);
    char said = 0;
    ssize_t got = read(started[0], &said, 1);
    close(started[0]);
    ASSERT_TRUE(got == 1 && said == 'y') << "the VM did not start";
    vm = slot->controller(true).release();
    ASSERT_EQ(vm->prepare_environment(STOP_TOKEN::never()), 0);
    ASSERT_TRUE(slot->send_floppy(kRunningInstructions));
  }
  static void TearDownTestSuite() {
    if (vm) vm->clean_up_vm(STOP_TOKEN::never());
    if (starter > 0) {
      kill(starter, SIGKILL);
      waitpid(starter, nullptr, 0);
      starter = 0;
    }
    delete vm;
    delete slot;
    delete skip_reason;
    vm = nullptr;
    slot = nullptr;
  }
  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << *skip_reason;
    ASSERT_NE(vm, nullptr);
  }

  static std::string* skip_reason;
  static GUEST_SLOT* slot;
  static QEMU_CONTROL* vm;
  static pid_t starter;  // the process whose controller started the VM
};
pid_t RunningGuest::starter = 0;
std::string* RunningGuest::skip_reason = nullptr;
GUEST_SLOT* RunningGuest::slot = nullptr;
QEMU_CONTROL* RunningGuest::vm = nullptr;

TEST_F(RunningGuest, TakenOverFromAnotherControllerAndHeartbeatsReachTheConsoleLog) {
  vm->poll_state(true, STOP_TOKEN::never());
  EXPECT_TRUE(vm->online);
  EXPECT_EQ(vm->vm_pid, read_pid_file(vm->pid_file_path()));
  ASSERT_TRUE(wait_for_line(*vm, "Guest Log: vmtender guest agent: heartbeat 2"));
  // Lines carry the time since the VM started, as a VM log's do.
  std::string log;
  vm->read_vm_log(log, false);
  size_t line = log.find("Guest Log: vmtender guest agent: heartbeat 2");
  ASSERT_GE(line, 16u);
  EXPECT_EQ(log[line - 1], ' ');
  EXPECT_EQ(log[line - 8], '.');
}

TEST_F(RunningGuest, GuestReadsTheFloppyMessage) {
  std::string text = kRunningInstructions;
  // The guest reports the length and MD5 of what it read, so a message that was cut, padded or
  // altered on the way never produces this line.
  EXPECT_TRUE(wait_for_line(
      *vm, "floppy message of " + std::to_string(text.size()) + " bytes, md5 " + md5_string(text)));
}

TEST_F(RunningGuest, GuestWritesItsFractionDoneAndATrickleIntoTheShare) {
  // The guest writes in its own time, so this polls. If the file never appears, the loop ends
  // after 60 seconds and the comparison below fails instead of the test hanging.
  double deadline = wall_time() + 60;
  while (!file_exists(slot->dir.file("shared/trickle_up_guest").c_str()) && wall_time() < deadline)
    sleep_seconds(0.2);
  EXPECT_EQ(slot->dir.read("shared/trickle_up_guest"), "trickle from the guest\n");
  std::string fraction = slot->dir.read("shared/fraction_done");
  EXPECT_EQ(fraction, "0.0000\n");  // no run time given: no progress
}

TEST_F(RunningGuest, PausedGuestUsesNoCpuAndGoesOnWhenResumed) {
  ASSERT_EQ(vm->pause_vm(STOP_TOKEN::never()), 0);
  vm->poll_state(false, STOP_TOKEN::never());
  EXPECT_TRUE(vm->suspended);
  std::string log;
  vm->read_vm_log(log, false);
  long beat = last_heartbeat(log);
  double cpu = vm->vm_process_cpu_time();
  sleep_seconds(2);
  vm->poll_state(false, STOP_TOKEN::never());
  EXPECT_LT(vm->vm_process_cpu_time() - cpu, 0.2);
  vm->read_vm_log(log, false);
  EXPECT_EQ(last_heartbeat(log), beat) << "a paused guest printed";

  ASSERT_EQ(vm->resume_vm(STOP_TOKEN::never()), 0);
  EXPECT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return last_heartbeat(text) > beat; }, 30));
}

// A disk the landed version wrote holds snapshots taken by the human
// monitor's savevm: they load as the jobs' own do.
TEST_F(RunningGuest, ASnapshotOfTheLandedVersionIsRestored) {
  // On the controller's session: the monitor takes one client at a time.
  QMP_REPLY reply;
  const std::string savevm =
      "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"savevm "
      "zorva_50\"}}\n";
  // The guest mounts the share only while it writes into it, and savevm is
  // refused while it has it mounted: it is let run on a moment then.
  for (int attempt = 1;; ++attempt) {
    ASSERT_EQ(vm->qmp(qmp_command("stop"), reply, STOP_TOKEN::never()), 0);
    ASSERT_EQ(vm->qmp(savevm, reply, STOP_TOKEN::never(), 60), 0);
    if (reply.value == "\"\"" || attempt == 10) break;
    ASSERT_EQ(vm->qmp(qmp_command("cont"), reply, STOP_TOKEN::never()), 0);
    sleep_seconds(0.5);
  }
  ASSERT_EQ(reply.value, "\"\"") << reply.value << reply.error_text;
  ASSERT_EQ(vm->qmp(qmp_command("cont"), reply, STOP_TOKEN::never()), 0);
  std::string log;
  vm->read_vm_log(log, false);
  long at_snapshot = last_heartbeat(log);
  ASSERT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return last_heartbeat(text) >= at_snapshot + 3; }, 30));
  vm->read_vm_log(log, false);
  size_t before_restore = log.size();
  ASSERT_EQ(vm->pause_vm(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->restore_current_snapshot(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->resume_vm(STOP_TOKEN::never()), 0);
  ASSERT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return first_heartbeat(text, before_restore) > 0; }, 30));
  vm->read_vm_log(log, false);
  EXPECT_LE(first_heartbeat(log, before_restore), at_snapshot + 2);
  EXPECT_EQ(vm->delete_current_snapshot(STOP_TOKEN::never()), 0);
}

TEST_F(RunningGuest, SnapshotRestoredInTheRunningVmTakesTheGuestBack) {
  std::string log;
  ASSERT_EQ(vm->take_snapshot(99.7, STOP_TOKEN::never()), 0);
  vm->read_vm_log(log, false);
  long at_snapshot = last_heartbeat(log);
  ASSERT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return last_heartbeat(text) >= at_snapshot + 3; }, 30));
  vm->read_vm_log(log, false);
  size_t before_restore = log.size();
  ASSERT_EQ(vm->restore_current_snapshot(STOP_TOKEN::never()), 0);
  // The guest counts on from where the snapshot left it.
  ASSERT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return first_heartbeat(text, before_restore) > 0; }, 30));
  vm->read_vm_log(log, false);
  long after_restore = first_heartbeat(log, before_restore);
  EXPECT_GT(after_restore, at_snapshot);
  EXPECT_LE(after_restore, at_snapshot + 2);

  // The older snapshots stay until pruned, and the newest can be dropped again.
  ASSERT_EQ(vm->take_snapshot(200, STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->take_snapshot(300, STOP_TOKEN::never()), 0);
  std::vector<QEMU_SNAPSHOT> snapshots;
  ASSERT_EQ(vm->list_snapshots(snapshots, STOP_TOKEN::never()), 0);
  ASSERT_EQ(snapshots.size(), 3u);
  ASSERT_EQ(vm->delete_current_snapshot(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->delete_stale_snapshots(false, STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->list_snapshots(snapshots, STOP_TOKEN::never()), 0);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "zorva_200");
}

TEST_F(RunningGuest, QuitAndRestartContinuesFromTheSnapshot) {
  std::string log;
  vm->read_vm_log(log, false);
  pid_t old_pid = vm->vm_pid;
  ASSERT_EQ(vm->power_off_vm(STOP_TOKEN::never()), 0);
  EXPECT_FALSE(process_running(old_pid));
  EXPECT_FALSE(file_exists(vm->qmp_socket_path().c_str()));

  // The next run of the task: a new controller finds the VM registered.
  std::unique_ptr<QEMU_CONTROL> next = slot->controller(true);
  ASSERT_EQ(next->prepare_environment(STOP_TOKEN::never()), 0);
  size_t before_restart = log.size();
  ASSERT_EQ(next->run_vm(true, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  EXPECT_TRUE(wait_for_console(
      *next, [&](const std::string& text) { return last_heartbeat(text, before_restart) > 0; },
      60));
  next->read_vm_log(log, false);
  EXPECT_EQ(log.find("agent: started", before_restart), std::string::npos)
      << "the guest booted anew";
  delete vm;
  vm = next.release();
}

TEST_F(RunningGuest, CleanUpLeavesNothingBehind) {
  pid_t pid = vm->vm_pid;
  vm->clean_up_vm(STOP_TOKEN::never());
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(file_exists(vm->vm_directory().c_str()));
  EXPECT_FALSE(file_exists(slot->dir.file("vm_image.vdi").c_str()));
  EXPECT_TRUE(file_exists(vm->console_log_path().c_str()));
  vm->poll_state(false, STOP_TOKEN::never());
  EXPECT_FALSE(vm->online);
}

// Holds no shared VM, unlike RunningGuest: a case makes its own slot and controller and cleans up
// itself. A skip in SetUp keeps the case body from running.
class ExitingGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = guest_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << reason;
  }
};

TEST_F(ExitingGuest, CpuCapHoldsABusyGuestBackAndItsExitCodeIsReported) {
  GUEST_SLOT slot;
  ASSERT_TRUE(slot.prepare());
  std::unique_ptr<QEMU_CONTROL> vm = slot.controller(false);
  ASSERT_EQ(vm->prepare_environment(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  ASSERT_TRUE(slot.send_floppy("<guest_agent>busy=1 run=16 end=exit:42</guest_agent>"));
  ASSERT_TRUE(wait_for_line(*vm, "floppy message of"));

  ASSERT_EQ(vm->set_cpu_throttle(30, STOP_TOKEN::never()), 0);
  double cpu = vm->vm_process_cpu_time();
  double start = wall_time();
  sleep_seconds(3);
  double capped = (vm->vm_process_cpu_time() - cpu) / (wall_time() - start);
  ASSERT_EQ(vm->set_cpu_throttle(100, STOP_TOKEN::never()), 0);
  cpu = vm->vm_process_cpu_time();
  start = wall_time();
  sleep_seconds(2);
  double free_running = (vm->vm_process_cpu_time() - cpu) / (wall_time() - start);
  EXPECT_LT(capped, 0.45) << "the cap of 30 % did not hold";
  EXPECT_GT(free_running, capped) << "lifting the cap changed nothing";

  double deadline = wall_time() + 60;
  while (vm->online && wall_time() < deadline) {
    vm->poll_state(false, STOP_TOKEN::never());
    sleep_seconds(0.5);
  }
  EXPECT_FALSE(vm->online);
  EXPECT_EQ(vm->vm_end.reason, VM_END_REASON::GUEST_EXIT_CODE) << vm->vm_end.detail;
  EXPECT_EQ(vm->vm_end.exit_code, 42);
  std::string log;
  vm->read_vm_log(log, false);
  EXPECT_NE(log.find("exiting with code 42"), std::string::npos);
  vm->clean_up_vm(STOP_TOKEN::never());
}

class ShareHoldingGuest : public ExitingGuest {};

TEST_F(ShareHoldingGuest, SnapshotRefusedWithItsReasonAndTheGuestRunsOn) {
  GUEST_SLOT slot;
  ASSERT_TRUE(slot.prepare());
  std::unique_ptr<QEMU_CONTROL> vm = slot.controller(true);
  ASSERT_EQ(vm->prepare_environment(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm->run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  ASSERT_TRUE(slot.send_floppy("<guest_agent>hold_share=1</guest_agent>"));
  ASSERT_TRUE(wait_for_line(*vm, "share mounted, kept so"));

  testing::internal::CaptureStderr();
  int rc = vm->take_snapshot(600, STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, ERR_IN_PROGRESS);
  EXPECT_NE(log.find("guest has the shared directory mounted"), std::string::npos) << log;
  // QEMU's own reason, as it lists what blocks saving the VM's state.
  EXPECT_NE(log.find("NOTE: QEMU says: "), std::string::npos) << log;
  // Nothing is wrong with the VM: it runs on.
  vm->poll_state(false, STOP_TOKEN::never());
  EXPECT_TRUE(vm->online);
  EXPECT_FALSE(vm->suspended);
  std::string before;
  vm->read_vm_log(before, false);
  EXPECT_TRUE(wait_for_console(
      *vm, [&](const std::string& text) { return first_heartbeat(text, before.size()) > 0; }, 30));
  vm->clean_up_vm(STOP_TOKEN::never());
}

}  // namespace

// The slot's disk image as the project or a bad download may deliver it:
// qemu-img made each one here; none boots. Only a plain VDI becomes the
// VM's disk; an image that would copy a host file into the guest's disk,
// or is no disk at all, is refused before anything is copied.
TEST(SlotImage, OnlyAPlainVdiBecomesTheVmsDisk) {
  std::string qemu_img;
  if (!find_on_path("qemu-img", qemu_img)) GTEST_SKIP() << "QEMU guest tests skipped: no qemu-img";
  TempDir host;
  const std::string secret = host.write("secret", std::string(4096, 'S'));
  const std::string html = "<!DOCTYPE html><html><body>503 Service Unavailable</body></html>\n";
  const std::string vmdk =
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\nRW 8 FLAT \"" + secret + "\" 0\n";
  struct {
    const char* what;
    std::vector<std::string> make;  // qemu-img arguments making the image, else:
    std::string content;            // its bytes
    bool taken;
  } cases[] = {
      {"a VDI", {"create", "-q", "-f", "vdi"}, "", true},
      {"a qcow2 whose backing file is a host file",
       {"create", "-q", "-f", "qcow2", "-F", "raw", "-b", secret}, "", false},
      {"a VMDK descriptor with an extent on a host file", {}, vmdk, false},
      {"bytes of no image format", {}, std::string(65536, '\x5a') + "\x8c\x01\xfe", false},
      {"an HTML error page", {}, html, false},
  };
  for (const auto& c : cases) {
    TempDir slot;
    const std::string image = slot.file("vm_image.vdi");
    std::string output;
    if (c.make.empty()) {
      slot.write("vm_image.vdi", c.content);
    } else {
      std::vector<std::string> argv = {qemu_img};
      argv.insert(argv.end(), c.make.begin(), c.make.end());
      argv.insert(argv.end(), {image, "1M"});
      ASSERT_EQ(run_tool(argv, 30, output, STOP_TOKEN::never()), 0) << c.what << ": " << output;
    }
    QEMU_CONTROL vm;
    vm.slot_directory = slot.path();
    vm.vm_base_name = "zorva_0123456789abcdef";
    vm.qemu_img_program = qemu_img;
    EXPECT_EQ(vm.create_vm(STOP_TOKEN::never()), c.taken ? 0 : ERR_BAD_FORMAT) << c.what;
    EXPECT_EQ(file_exists(vm.disk_copy_path().c_str()), c.taken) << c.what;
    EXPECT_EQ(slot.read(vm.vm_base_name + "/disk.qcow2").find("SSSSSSSS"), std::string::npos)
        << c.what << ": the host file was copied into the guest's disk";
  }
}

// A slot deep in the file system, past what a socket address holds: the
// real QEMU binds its monitor from the VM folder and answers there. (The
// VM is powered off before its guest has booted.)
TEST(DeepSlot, TheVmStartsAndAnswersItsMonitor) {
  std::string reason = guest_unavailable_reason();
  if (!reason.empty()) GTEST_SKIP() << "QEMU guest tests skipped: " << reason;
  TempDir top;
  std::string deep = top.path();
  while (deep.size() < 150) {
    deep += "/slots-of-a-client-with-a-long-data-directory";
    ASSERT_EQ(make_dir(deep.c_str()), 0);
  }
  ASSERT_EQ(copy_file(getenv("VMTENDER_GUEST_DISK"), (deep + "/vm_image.vdi").c_str()), 0);
  QEMU_CONTROL vm;
  vm.slot_directory = deep;
  vm.vm_base_name = "zorva_0123456789abcdef";
  vm.memory_size_mb = "128";
  ASSERT_GT(vm.qmp_socket_path().size(), 108u);
  ASSERT_EQ(vm.prepare_environment(STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm.run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never()), 0);
  vm.poll_state(false, STOP_TOKEN::never());
  EXPECT_TRUE(vm.online);
  EXPECT_EQ(vm.pause_vm(STOP_TOKEN::never()), 0);
  EXPECT_EQ(vm.clean_up_vm(STOP_TOKEN::never()), 0);
  EXPECT_FALSE(process_running(vm.vm_pid));
}
