// Run control: the state table of poll_state and its messages, the process id
// from the VM log, start, power-off, pause and resume.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "runtime/process_tree.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

// The tests run VM_CONTROL against a fake VBoxManage whose answers are scripted per subcommand,
// then check return codes, flags, the calls made, the recorded sleeps and the text captured from
// stderr. Real child processes are spawned where signals, priorities, CPU time or exit statuses
// matter, because those come from the kernel. Such children must be reaped exactly once, either by
// the test or by the code it exercises. The last reported VM state is shared by the whole process,
// so the test that reads it resets it before and after.
extern char** environ;

namespace {

const char kVm[] = "zorva_0123456789abcdef";

// The state goes between a name line and a VMStateChangeTime line. That last key also begins with
// VMState, so a parser that matches only the start of the key can pick the wrong line.
std::string state_output(const std::string& state) {
  return std::string("name=\"") + kVm + "\"\nVMState=\"" + state + "\"\nVMStateChangeTime=\"x\"\n";
}

// mkdir creates one level at a time, so the VM's directory has to come before Logs. The results
// are ignored, which lets a directory that already exists pass.
void write_vm_log(const FakeVBoxManage& tool, const std::string& content) {
  mkdir(tool.dir().file(kVm).c_str(), 0755);
  mkdir(tool.dir().file(std::string(kVm) + "/Logs").c_str(), 0755);
  tool.dir().write(std::string(kVm) + "/Logs/VBox.log", content);
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(PollState, StateTableSetsTheFlagsAndTheVmsEnd) {
  struct Case {
    const char* state;
    bool online, suspended, saving, restoring, crashed, known;
  } cases[] = {
      {"running", true, false, false, false, false, true},
      {"paused", true, true, false, false, false, true},
      {"starting", true, false, false, false, false, true},
      {"stopping", true, false, false, false, false, true},
      {"saving", true, false, true, false, false, true},
      {"restoring", true, false, false, true, false, true},
      {"livesnapshotting", true, false, false, false, false, true},
      {"deletingsnapshotlive", true, false, false, false, false, true},
      {"deletingsnapshotlivepaused", true, false, false, false, false, true},
      // The rest of VirtualBox's own online range.
      {"onlinesnapshotting", true, false, false, false, false, true},
      {"teleporting", true, false, false, false, false, true},
      {"teleportingpausedvm", true, false, false, false, false, true},
      {"teleportingin", true, false, false, false, false, true},
      {"aborted", false, false, false, false, true, true},
      {"aborted-saved", false, false, false, false, true, true},
      {"gurumeditation", false, false, false, false, true, true},
      {"poweroff", false, false, false, false, false, false},
      {"saved", false, false, false, false, false, false},
      {"restoringsnapshot", false, false, false, false, false, false},
      {"Running", false, false, false, false, false, false},   // case matters
      {"runningx", false, false, false, false, false, false},  // whole value
      {"", false, false, false, false, false, false},
  };
  FakeVBoxManage tool;
  VM_CONTROL vm;
  vm.vm_name = kVm;
  for (const Case& c : cases) {
    // Start from the opposite of every expected flag.
    vm.online = !c.online;
    vm.suspended = !c.suspended;
    vm.saving = !c.saving;
    vm.restoring = !c.restoring;
    vm.vm_end = VM_END();
    tool.answer("showvminfo", state_output(c.state));
    testing::internal::CaptureStderr();
    vm.poll_state(false, STOP_TOKEN::never());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.online, vm.online) << c.state;
    EXPECT_EQ(c.suspended, vm.suspended) << c.state;
    EXPECT_EQ(c.saving, vm.saving) << c.state;
    EXPECT_EQ(c.restoring, vm.restoring) << c.state;
    const VM_END_REASON reason = c.online    ? VM_END_REASON::NONE
                                 : c.crashed ? VM_END_REASON::CRASHED
                                             : VM_END_REASON::POWERED_OFF;
    EXPECT_EQ(reason, vm.vm_end.reason) << c.state;
    bool known = !c.known;
    EXPECT_EQ(c.crashed, vm_state_flags(c.state, known).crashed) << c.state;
    EXPECT_EQ(c.known, known) << c.state;
  }
  // The poll is not traced.
  EXPECT_EQ("", tool.dir().read("vbox_replay.txt"));
}

TEST(PollState, RecordedStatesOfNewerVirtualBox) {
  struct Case {
    const char* sample;
    bool online, crashed;
  } cases[] = {
      {"showvminfo_running.txt", true, false},
      {"showvminfo_onlinesnapshotting_7_0.txt", true, false},
      {"showvminfo_aborted_saved_7_0.txt", false, true},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer_file("showvminfo", c.sample);
    VM_CONTROL vm;
    vm.vm_name = kVm;
    testing::internal::CaptureStderr();
    vm.poll_state(false, STOP_TOKEN::never());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.online, vm.online) << c.sample;
    EXPECT_EQ(c.crashed, vm.vm_end.reason == VM_END_REASON::CRASHED) << c.sample;
  }
}

TEST(PollState, ChangeMessagesOnlyWhenLogging) {
  reset_last_reported_vm_state();
  FakeVBoxManage tool;
  VM_CONTROL vm;
  vm.vm_name = kVm;
  auto poll = [&](const char* state, bool log_changes) {
    tool.answer("showvminfo", state_output(state));
    testing::internal::CaptureStderr();
    vm.poll_state(log_changes, STOP_TOKEN::never());
    return testing::internal::GetCapturedStderr();
  };
  std::string log = poll("running", false);
  EXPECT_EQ(std::string::npos, log.find("state change")) << log;
  EXPECT_EQ("poweroff", last_reported_vm_state());
  log = poll("running", true);
  EXPECT_EQ(1u, count_of(log, " VM state change detected. (old = 'poweroff', new = 'running')\n"));
  log = poll("running", true);
  EXPECT_EQ(std::string::npos, log.find("state change"));
  log = poll("poweroff", true);
  EXPECT_NE(std::string::npos,
            log.find(" VM is no longer is a running state. It is in 'poweroff'.\n"));
  EXPECT_NE(std::string::npos, log.find("(old = 'running', new = 'poweroff')"));
  EXPECT_FALSE(vm.online);
  reset_last_reported_vm_state();
}

TEST(PollState, FailedOrShapelessAnswerKeepsFlagsButRefreshesTheLog) {
  struct Case {
    const char* output;
  } cases[] = {
      {"name=\"x\"\nVMStateChangeTime=\"2014\"\n"},  // no VMState
      {"VMState=\"paused\"\n(0x80bb0007)\n"},        // failed command
      {"name=\"x\"\nVMState=\"poweroff"},            // cut before the closing quote
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer("showvminfo", c.output);
    write_vm_log(tool, "00:00:01.000000 VMMDev: Guest Log: hello\n");
    VM_CONTROL vm;
    vm.vm_name = kVm;
    vm.vm_base_name = kVm;
    vm.vm_pid = getpid();  // this run's VM process is known: its guest lines are echoed
    vm.online = true;
    testing::internal::CaptureStderr();
    vm.poll_state(true, STOP_TOKEN::never());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.online) << c.output;
    EXPECT_FALSE(vm.suspended) << c.output;
    EXPECT_EQ("00:00:01.000000 VMMDev: Guest Log: hello\n", vm.vm_log);
    EXPECT_NE(std::string::npos, log.find(" Guest Log: hello\n"));
  }
}

TEST(PollState, ReportsAVanishedVmProcess) {
  FakeVBoxManage tool;
  tool.answer("showvminfo", state_output("running"));
  VM_CONTROL vm;
  vm.vm_name = kVm;
  pid_t pid = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(0, posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ));
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  vm.vm_pid = pid;
  testing::internal::CaptureStderr();
  vm.poll_state(false, STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
  EXPECT_TRUE(vm.online);
}

TEST(FindVmPid, ReadFromTheProcessIdLine) {
  struct Case {
    const char* log;
    int result;
    int pid;
  } cases[] = {
      {"00:00:00.000216 Process ID: 4242   \n00:00:00.1 Package type: X\n", 0, 4242},
      {"00:00:00.000216 Process ID: 4242", 0, 4242},  // no line feed yet
      {"00:00:00.000216 Process ID:    \n", ERR_NOT_FOUND, 0},
      {"00:00:00.000216 Executable: /usr/lib/virtualbox/VBoxHeadless\n", ERR_NOT_FOUND, 0},
      // A sign or an overflowing number never becomes a process to signal.
      {"Process ID: -1\n", 0, 0},
      {"Process ID: 99999999999999999999\n", 0, 0},
      {"Process ID: abc\n", 0, 0},
  };
  // A blank value or a missing label gives ERR_NOT_FOUND, but text that is no usable number
  // returns 0 with vm_pid 0. Callers therefore have to look at vm_pid and not just at the result.
  // The ids matter because kill treats 0 as the caller's own process group and -1 as every process
  // it may signal.
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    write_vm_log(tool, c.log);
    VM_CONTROL vm;
    // Setting vm_base_name alone is enough here: the log is found through it, not through vm_name.
    vm.vm_base_name = kVm;
    EXPECT_EQ(c.result, vm.find_vm_pid()) << c.log;
    EXPECT_EQ(c.pid, vm.vm_pid) << c.log;
  }
}

TEST(StartVm, WithoutProcessIdGivesUpAfterFortySixSeconds) {
  FakeVBoxManage tool;
  write_vm_log(tool, "00:00:00.000000 VirtualBox VM starting\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vm_name = kVm;
  vm.headless = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_TIMEOUT, vm.start_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<double>(46, 1.0), recorded_sleeps());
  EXPECT_NE(std::string::npos, log.find(" VM failed to start.\n"));
  ASSERT_EQ(1u, tool.calls().size());
  EXPECT_EQ("[startvm][zorva_0123456789abcdef]", tool.calls()[0]);
}

// The log in place when startvm returns may still be the last start's,
// until the new VM process replaces it: its process id is a process that
// has ended (or the id's next holder), never the new VM's.
const FakeVBoxManage* g_tool = nullptr;
int g_sleeps_until_new_log = 0;
void write_new_vm_log_after_some_sleeps(double seconds) {
  record_sleep(seconds);
  if (--g_sleeps_until_new_log == 0 && g_tool) {
    const std::string log = g_tool->dir().file(std::string(kVm) + "/Logs/VBox.log");
    rename(log.c_str(), (log + ".1").c_str());
    write_vm_log(*g_tool, "00:00:00.000216 Process ID: 5151\n");
  }
}

TEST(StartVm, TheProcessIdOfTheLogTheStartFoundIsNotTheNewVms) {
  FakeVBoxManage tool;
  write_vm_log(tool, "00:00:00.000216 Process ID: 4242\n00:00:09.000000 VM powered off\n");
  tool.startvm_leaves_the_vm_log();
  g_tool = &tool;
  g_sleeps_until_new_log = 3;
  ScopedSleepHook sleeps(write_new_vm_log_after_some_sleeps);
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.start_vm(STOP_TOKEN::never()), 0);
  testing::internal::GetCapturedStderr();
  g_tool = nullptr;
  EXPECT_EQ(vm.vm_pid, 5151) << "the process id of the last start's log was taken";
  EXPECT_EQ(recorded_sleeps().size(), 3u);
}

TEST(StartVm, FailedStartReturnsTheCodeAtOnce) {
  FakeVBoxManage tool;
  tool.answer_file("startvm", "invalid_arg.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<int>(0x80BB0002u), vm.start_vm(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recorded_sleeps().empty());
}

// A child that stands in for the VM process (a sleep whose command line
// names the VM, as VirtualBox's VM process does) or for an unrelated
// process; killed and reaped by the test.
class StandInProcess {
 public:
  // The program run is sleep in every case; the argument only replaces argv[0], the first word of
  // the command line. Passing kVm gives a process listed as "zorva_0123456789abcdef 60". If the
  // spawn fails, pid_ is set back to 0 so that the destructor has nothing to kill.
  explicit StandInProcess(const char* first_argument = "sleep") {
    std::string arg0 = first_argument;
    char arg1[] = "60";
    char* argv[] = {&arg0[0], arg1, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~StandInProcess() {
    // The guard matters because kill with process id 0 would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Someone else reaped it.
  void forget() { pid_ = 0; }
  // Reaps it; the raw wait status.
  int reap() {
    // Blocks until the child ends, so kill it first or this can take the full 60 seconds. Clearing
    // pid_ afterwards keeps the destructor from signalling an id that the system may have given to
    // another process.
    waitpid(pid_, &status_, 0);
    pid_ = 0;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
};

// The VM's own state decides whether it is powered off, never the flags of
// the last poll: a VM found up (an earlier run's, say) is powered off though
// they say it is not, and one that stopped meanwhile gets no command.
TEST(PowerOffVm, LooksAtTheVmRatherThanTheLastPoll) {
  struct Case {
    const char* state;
    bool last_online;  // what the last poll saw
    bool powered_off;
  } cases[] = {
      {"running", false, true},   {"paused", false, true},    {"poweroff", true, false},
      {"aborted", true, false},   {"poweroff", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    FakeVBoxManage tool;
    tool.answer_call("showvminfo", 1, state_output(c.state));
    tool.answer("showvminfo", state_output("poweroff"));
    VM_CONTROL vm;
    vm.vm_name = kVm;
    vm.online = c.last_online;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.powered_off ? 1u : 0u, tool.calls_with("[poweroff]").size());
    EXPECT_NE(std::string::npos, log.find(" Powering off VM.\n"));
    EXPECT_EQ(c.powered_off, log.find(" Successfully powered off VM.\n") != std::string::npos);
    EXPECT_FALSE(vm.online);
  }
}

TEST(PowerOffVm, WaitsUntilTheVmIsOff) {
  FakeVBoxManage tool;
  tool.answer_call("showvminfo", 1, state_output("running"));
  tool.answer_call("showvminfo", 2, state_output("stopping"));
  tool.answer("showvminfo", state_output("poweroff"));
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.online = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<double>{1.0}, recorded_sleeps());
  EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
}

TEST(PowerOffVm, VmInGuruMeditationIsPoweredOffToo) {
  FakeVBoxManage tool;
  tool.answer_call("showvminfo", 1, state_output("gurumeditation"));
  tool.answer_call("showvminfo", 2, state_output("gurumeditation"));
  tool.answer("showvminfo", state_output("poweroff"));
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  vm.poll_state(false, STOP_TOKEN::never());
  EXPECT_EQ(vm.vm_end.reason, VM_END_REASON::CRASHED);
  EXPECT_FALSE(vm.online);
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, tool.calls_with("[poweroff]").size());
  EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n"));
  // Still known to have crashed: vmtender's own power-off is not the VM's end.
  EXPECT_EQ(vm.vm_end.reason, VM_END_REASON::CRASHED);
  // An aborted VM has no process left: nothing to power off.
  FakeVBoxManage tool2;
  tool2.answer("showvminfo", state_output("aborted"));
  VM_CONTROL aborted;
  aborted.vm_name = kVm;
  testing::internal::CaptureStderr();
  aborted.poll_state(false, STOP_TOKEN::never());
  EXPECT_EQ(0, aborted.power_off_vm(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tool2.calls_with("[poweroff]").empty());
}

TEST(PowerOffVm, FailedCommandKillsTheVmProcessAtOnce) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.poweroff", "invalid_arg.txt");
  StandInProcess process(kVm);
  ASSERT_GT(process.pid(), 0);
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.online = true;
  vm.vm_pid = process.pid();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recorded_sleeps().empty());
  EXPECT_NE(std::string::npos, log.find(" VM did not power off when requested.\n"));
  EXPECT_NE(std::string::npos, log.find(" VM was successfully terminated.\n"));
  int status = process.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PowerOffVm, AVmThatStoppedMeanwhileIsNotKilled) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.poweroff", "not_running.txt");
  tool.answer_call("showvminfo", 1, state_output("running"));
  tool.answer("showvminfo", state_output("poweroff"));
  StandInProcess process;
  ASSERT_GT(process.pid(), 0);
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.online = true;  // as the last poll saw it
  vm.vm_pid = process.pid();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("did not power off")) << "nothing is signalled";
}

// A power-off that hangs is given up after its grace, and the VM's process
// killed, however long VirtualBox would take.
TEST(PowerOffVm, AHungPowerOffEndsWithTheVmProcessKilledAfterTheGrace) {
  FakeVBoxManage tool;
  tool.answer("showvminfo", state_output("running"));
  tool.hang("controlvm.poweroff");
  StandInProcess process(kVm);
  ASSERT_GT(process.pid(), 0);
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.vm_pid = process.pid();
  vm.power_off_grace = 0.5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(" gave no answer within ")) << log;
  EXPECT_NE(std::string::npos, log.find(" VM was successfully terminated.\n")) << log;
  int status = process.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The wait for the VM to be off lasts its 300 s however the host's clock is
// set meanwhile: set back, it does not wait an hour longer; set forward, it
// still waits for a VM that is about to be off. (Each sleep is a minute.)
double g_host_clock_set_by = 0;

TEST(PowerOffVm, TheWaitForTheVmToBeOffKeepsItsLengthWhenTheHostsClockIsSet) {
  struct Case {
    const char* what;
    double clock_set_by;  // at the first sleep
    int running_answers;  // showvminfo calls that see the VM running (0: all)
    int rc;
  } cases[] = {
      {"set back an hour, the VM stays up", -3600, 0, ERR_KILL},
      {"set forward an hour, the VM is off after two minutes", 3600, 3, 0},
  };
  ScopedClockHook monotonic([] { return 60.0 * recorded_sleeps().size(); }, CLOCK::MONOTONIC);
  ScopedClockHook wall([] {
    const size_t sleeps = recorded_sleeps().size();
    return 1700000000 + 60.0 * sleeps + (sleeps > 0 ? g_host_clock_set_by : 0);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_host_clock_set_by = c.clock_set_by;
    FakeVBoxManage tool;
    tool.answer("showvminfo", state_output(c.running_answers ? "poweroff" : "running"));
    for (int call = 1; call <= c.running_answers; ++call) {
      tool.answer_call("showvminfo", call, state_output("running"));
    }
    VM_CONTROL vm;
    vm.vm_name = kVm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.rc, vm.power_off_vm(STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
      EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n")) << log;
    } else {
      EXPECT_LE(recorded_sleeps().size(), 6u)
          << "the wait lasted " << recorded_sleeps().size() << " minutes";
      EXPECT_GE(recorded_sleeps().size(), 5u);
      EXPECT_NE(std::string::npos, log.find(" VM did not power off when requested.\n")) << log;
    }
  }
}

TEST(PowerOffVm, StillOnlineWithoutProcessIdSignalsNothingAndFails) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.poweroff", "invalid_arg.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.online = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_KILL, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(" VM was NOT successfully terminated.\n"));
}

// Waits until the stand-in has become the process its command line names
// (a spawned child shows its parent's command line until it has exec'd).
void wait_until_execed(pid_t pid) {
  std::string cmdline;
  for (int i = 0; i < 500; ++i) {
    read_file_string(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), cmdline);
    if (cmdline.rfind(kVm, 0) == 0) return;
    usleep(2000);
  }
}

// A VM that VirtualBox stops knowing during the power-off wait is waited for
// only until its process ends; without the process held the wait would ask
// for up to 300 s.
TEST(PowerOffVm, TheWaitEndsWithTheVmsProcessEvenWhenVirtualBoxNoLongerKnowsTheVm) {
  FakeVBoxManage tool;
  tool.answer_call("showvminfo", 1, state_output("running"));
  tool.answer_file("showvminfo", "showvminfo_not_found.txt");
  StandInProcess process(kVm);
  ASSERT_GT(process.pid(), 0);
  wait_until_execed(process.pid());
  VM_CONTROL vm;
  vm.vm_name = kVm;
  vm.vm_pid = process.pid();
  const pid_t pid = process.pid();
  std::thread vm_process_ends([pid] {
    usleep(300000);
    kill(pid, SIGKILL);
  });
  const double start = wall_time();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  vm_process_ends.join();
  EXPECT_LT(wall_time() - start, 5) << log;
  EXPECT_NE(std::string::npos, log.find(" Successfully powered off VM.\n")) << log;
  EXPECT_FALSE(vm.online);
  process.reap();
}

// Watching, VirtualBox is asked only when the VM may have changed: at the
// first look, when its log shows a change of state, after a command of ours,
// when its process ends, and every ten seconds all the same, however the
// host's clock is set meanwhile. The log is read when it changed.
double g_watch_clock = 1000;  // the monotonic clock
double g_watch_wall_clock = 1700000000;

TEST(PollState, WatchingAsksOnlyWhenTheVmMayHaveChanged) {
  FakeVBoxManage tool;
  tool.answer("showvminfo", state_output("running"));
  const std::string log_path = std::string(kVm) + "/Logs/VBox.log";
  write_vm_log(tool, "00:00:00.100 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
  StandInProcess process(kVm);
  ASSERT_GT(process.pid(), 0);
  wait_until_execed(process.pid());
  ScopedClockHook clock([] { return g_watch_clock; }, CLOCK::MONOTONIC);
  ScopedClockHook wall_clock([] { return g_watch_wall_clock; });
  auto time_passes = [](double seconds, double clock_set_by) {
    g_watch_clock += seconds;
    g_watch_wall_clock += seconds + clock_set_by;
  };
  VM_CONTROL vm;
  vm.vm_name = vm.vm_base_name = kVm;
  vm.watch_vm = true;
  vm.vm_pid = process.pid();
  auto append_log = [&](const std::string& line) {
    tool.dir().write(log_path, tool.dir().read(log_path) + line);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t queries;  // showvminfo calls after the step's poll
  } steps[] = {
      {"first look", [] {}, 1},
      {"nothing", [] {}, 1},
      {"a guest's line", [&] { append_log("00:00:05.000 Guest Log: half done\n"); }, 1},
      {"a state line", [&] {
         append_log("00:00:06.000 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
       }, 2},
      {"nothing again", [] {}, 2},
      {"a command of ours", [&] { vm.set_cpu_throttle(50, STOP_TOKEN::never()); }, 3},
      {"ten seconds", [&] { time_passes(SAFETY_QUERY_SECONDS, 0); }, 4},
      {"ten seconds, the host's clock set back an hour",
       [&] { time_passes(SAFETY_QUERY_SECONDS, -3600); }, 5},
      {"a second, the host's clock set forward an hour", [&] { time_passes(1, 3600); }, 5},
      {"the process ends", [&] {
         kill(process.pid(), SIGKILL);
         process.reap();
       }, 6},
  };
  testing::internal::CaptureStderr();
  for (const Step& step : steps) {
    step.act();
    vm.poll_state(true, STOP_TOKEN::never());
    EXPECT_EQ(tool.calls_with("[showvminfo]").size(), step.queries) << step.what;
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(vm.vm_log.find("Guest Log: half done"), std::string::npos) << "the log was read";
  EXPECT_NE(log.find("virtualbox/vboxheadless is no longer running"), std::string::npos);
  EXPECT_EQ(vm.wake_fd(), -1) << "an ended process wakes no one again";
  EXPECT_EQ(log.find("NOTE: "), std::string::npos) << log;
}

// Where the watch cannot be had, every poll asks, as with --poll-every-second,
// and the log says so once.
TEST(PollState, WithoutTheWatchEveryPollAsksAndTheLogSaysWhy) {
  struct Case {
    const char* what;
    int process_fd_refusal;  // 0: the kernel gives process descriptors
    bool log_folder;
    const char* note;
  } cases[] = {
      {"no process descriptors", ENOSYS, true, "cannot hold the VM's process"},
      // A container's or a service's system call filter refuses them.
      {"process descriptors refused", EPERM, true,
       "cannot hold the VM's process (no process descriptors: Operation not permitted)"},
      {"no log folder", 0, false, "The VM log's folder cannot be watched here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVBoxManage tool;
    tool.answer("showvminfo", state_output("running"));
    if (c.log_folder) write_vm_log(tool, "00:00:00.100 Process ID: 1\n");
    StandInProcess process(kVm);
    ASSERT_GT(process.pid(), 0);
    wait_until_execed(process.pid());
    std::unique_ptr<ScopedNoProcessFds> old_kernel;
    if (c.process_fd_refusal != 0)
      old_kernel = std::make_unique<ScopedNoProcessFds>(c.process_fd_refusal);
    VM_CONTROL vm;
    vm.vm_name = vm.vm_base_name = kVm;
    vm.watch_vm = true;
    vm.vm_pid = process.pid();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) vm.poll_state(true, STOP_TOKEN::never());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tool.calls_with("[showvminfo]").size(), 3u);
    EXPECT_EQ(count_of(log, c.note), 1u) << log;
    EXPECT_NE(log.find("asked for the VM's state every second"), std::string::npos) << log;
  }
}

// A process id that names no process of this VM (the slot's copy of an old
// log, or an id reused since) is never signalled or reniced.
TEST(VmProcess, OnlyTheVmsOwnProcessIsSignalledOrReniced) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.poweroff", "invalid_arg.txt");
  StandInProcess unrelated;
  ASSERT_GT(unrelated.pid(), 0);
  // No live log: the slot's copy of an earlier run's log names the process.
  tool.dir().write("VBox.log",
                   "00:00:00.000216 Process ID: " + std::to_string(unrelated.pid()) + "\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_NOT_FOUND, vm.find_vm_pid());
  EXPECT_EQ(0, vm.vm_pid);
  // The same id in the live log, but the process does not name the VM.
  write_vm_log(tool, tool.dir().read("VBox.log"));
  EXPECT_EQ(0, vm.find_vm_pid());
  EXPECT_EQ(unrelated.pid(), vm.vm_pid);
  errno = 0;
  const int priority = getpriority(PRIO_PROCESS, static_cast<id_t>(unrelated.pid()));
  vm.lower_priority();
  vm.online = true;
  EXPECT_EQ(ERR_KILL, vm.power_off_vm(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(" NOTE: Process " + std::to_string(unrelated.pid()) +
                                        " is not the process of VM " + kVm))
      << log;
  EXPECT_EQ(priority, getpriority(PRIO_PROCESS, static_cast<id_t>(unrelated.pid())));
  EXPECT_TRUE(process_exists(unrelated.pid()));
  int status = 0;
  EXPECT_EQ(0, waitpid(unrelated.pid(), &status, WNOHANG)) << "still running";
  // The VM's process is known by its UUID as well as by its name.
  tool.answer("showvminfo", state_output("running") + "UUID=\"5c9e3a41-7a6e\"\n");
  StandInProcess vm_process("5c9e3a41-7a6e");
  vm.vm_pid = vm_process.pid();
  testing::internal::CaptureStderr();
  vm.poll_state(false, STOP_TOKEN::never());
  vm.lower_priority();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(vm_process.pid())));
}

TEST(PauseResume, FlagFollowsOnlySuccessfulCommands) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.pause_vm(STOP_TOKEN::never()));
  EXPECT_TRUE(vm.suspended);
  tool.answer_file("controlvm.resume", "session_locked.txt");
  EXPECT_EQ(VBOX_E_SESSION_LOCKED, vm.resume_vm(STOP_TOKEN::never()));
  EXPECT_TRUE(vm.suspended);
  testing::internal::GetCapturedStderr();
  tool.answer("controlvm.resume", "");
  EXPECT_EQ(0, vm.resume_vm(STOP_TOKEN::never()));
  EXPECT_FALSE(vm.suspended);
}

// A pause or a resume that a signal ended may have been carried out: the VM's
// state says so, and the command is not made again (VirtualBox refuses to
// pause a paused VM).
TEST(PauseResume, ACommandThatASignalEndedIsLookedAtNotMadeAgain) {
  FakeVBoxManage tool;
  const std::string refusal =
      "VBoxManage: error: Machine in invalid state 2 -- paused\n"
      "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n";
  for (const char* key : {"controlvm.pause", "controlvm.resume"}) {
    tool.kill_call(key, 1, "PIPE");
    tool.answer_call(key, 2, refusal);
  }
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  tool.answer("showvminfo", state_output("paused"));
  EXPECT_EQ(0, vm.pause_vm(STOP_TOKEN::never()));
  EXPECT_TRUE(vm.suspended);
  tool.answer("showvminfo", state_output("running"));
  EXPECT_EQ(0, vm.resume_vm(STOP_TOKEN::never()));
  EXPECT_FALSE(vm.suspended);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, tool.calls_with("[pause]").size()) << log;
  EXPECT_EQ(1u, tool.calls_with("[resume]").size()) << log;
}

// Watching the VM, each look after an unanswered call asks VirtualBox
// afresh: the call made again may have done its work too, and a look that
// went by the state read after the first call would make it a third time.
TEST(PauseResume, EveryUnansweredCallOfAWatchedVmIsLookedAtAfresh) {
  FakeVBoxManage tool;
  write_vm_log(tool, "00:00:00.100 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
  StandInProcess process(kVm);
  ASSERT_GT(process.pid(), 0);
  wait_until_execed(process.pid());
  VM_CONTROL vm;
  vm.vm_name = vm.vm_base_name = kVm;
  vm.watch_vm = true;
  vm.vm_pid = process.pid();
  tool.answer("showvminfo", state_output("running"));
  testing::internal::CaptureStderr();
  vm.poll_state(false, STOP_TOKEN::never());  // the watch begins
  // Both pauses end by a signal; the second took effect, and VirtualBox
  // refuses any further one.
  tool.kill_call("controlvm.pause", 1, "PIPE");
  tool.kill_call("controlvm.pause", 2, "PIPE");
  tool.answer("controlvm.pause",
              "VBoxManage: error: Machine in invalid state 2 -- paused\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
  tool.answer_call("showvminfo", 3, state_output("paused"));
  const int paused = vm.pause_vm(STOP_TOKEN::never());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, paused) << log;
  EXPECT_TRUE(vm.suspended);
  EXPECT_EQ(2u, tool.calls_with("[pause]").size()) << log;
  kill(process.pid(), SIGKILL);
  process.reap();
}

// The CPU time is the VM process tree's own, and once the tree loses a busy
// process (here: all of it) the earlier, higher answer stands.
TEST(VmProcessCpuTime, IsTheTreesAndNeverFallsWhenTheTreeLosesAProcess) {
  pid_t busy = 0;
  char arg0[] = "sh", arg1[] = "-c", arg2[] = "while :; do :; done";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  ASSERT_EQ(0, posix_spawnp(&busy, "sh", nullptr, nullptr, argv, environ));
  VM_CONTROL vm;
  vm.vm_pid = busy;
  double t = 0;
  // Polls until a tenth of a second of CPU time shows, at most 400 times 20 ms, or about 8 seconds
  // of sleeping, so a slow machine gets time without the test hanging.
  for (int i = 0; i < 400 && t < 0.1; ++i) {
    usleep(20 * 1000);
    t = vm.vm_process_cpu_time();
  }
  kill(busy, SIGKILL);
  int status;
  ASSERT_EQ(busy, waitpid(busy, &status, 0));
  EXPECT_GE(t, 0.1) << "the busy process's time is measured";
  EXPECT_EQ(0, process_tree_cpu_time(busy)) << "the tree is gone";
  // Exact equality is right here: the tree now measures 0, so the earlier, higher figure must come
  // back unchanged.
  EXPECT_EQ(t, vm.vm_process_cpu_time());
}

// Where the VM process is our child (a stand-in's), its end is read: the
// signal that ended it is kept with the VM's end.
TEST(PollState, EndedChildProcessGivesItsSignal) {
  FakeVBoxManage tool;
  tool.answer("showvminfo", state_output("aborted"));
  VM_CONTROL vm;
  vm.vm_name = kVm;
  StandInProcess process;
  vm.vm_pid = process.pid();
  kill(process.pid(), SIGKILL);
  siginfo_t info = {};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOWAIT));
  testing::internal::CaptureStderr();
  vm.poll_state(false, STOP_TOKEN::never());
  testing::internal::GetCapturedStderr();
  process.forget();
  EXPECT_EQ(vm.vm_end.reason, VM_END_REASON::CRASHED);
  EXPECT_EQ(vm.vm_end.signal, SIGKILL);
  EXPECT_EQ(vm.vm_end.exit_code, 0);
}

}  // namespace
