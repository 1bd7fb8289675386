// The parts of QEMU VM control that need no QEMU: the guest's exit code, the
// settings that keep a VM's ports across restarts, waits cut short by a stop
// (against a fake QMP peer and stand-ins for QEMU and qemu-img that never
// answer), and the CPU cap's duty cycle on a plain child process. The real
// guest's tests are qemu_guest_test.cc.
#include "qemu/qemu_control.h"
#include "qemu/qemu_process.h"
#include "qemu/qmp_session.h"
#include "qemu/vm_process.h"

#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "tests/qemu/fake_qmp.h"
#include "tests/support/temp_dir.h"

namespace {

// Run as the stand-in of a QEMU whose guest wrote 42 to the exit port and
// whose first thread ends before the others, as QEMU's can when a vCPU
// thread ends the process: the process then shows as a zombie before it can
// be reaped. (This test program, started again with the variable set.)
const bool kExitingQemuStandIn = [] {
  const char* go = getenv("VMTENDER_TEST_EXITING_QEMU");
  if (!go) return false;
  while (access(go, F_OK) != 0) usleep(10000);
  std::thread([] {
    usleep(300000);
    _exit(85);
  }).detach();
  syscall(SYS_exit, 0);  // this thread alone, without unwinding
  return true;
}();

int exited_with(int code) { return (code & 0xff) << 8; }

bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  for (const std::string& a : args)
    if (a == arg) return true;
  return false;
}

TEST(QemuControl, ExitCodeOfTheDebugExitDevice) {
  struct {
    int wait_status;
    int code;
  } cases[] = {
      {exited_with(0), 0},      // power-off
      {exited_with(85), 42},    // the guest wrote 42
      {exited_with(3), 1},      // the guest wrote 1
      {exited_with(255), 127},  // the guest wrote 127 (or 255)
      {exited_with(1), 1},      // QEMU's own failure, or the guest wrote 0 or 128
      {exited_with(2), 2},      // not a debug-exit status
      {SIGKILL, 128 + SIGKILL},
  };
  for (const auto& c : cases) EXPECT_EQ(qemu_exit_code(c.wait_status), c.code) << c.wait_status;
}

TEST(QemuControl, SettingsOfACreatedVmComeBackInANewController) {
  TempDir slot;
  QEMU_CONTROL created;
  created.slot_directory = slot.path();
  created.vm_base_name = "zorva_0123456789abcdef";
  // ISO mode without a cache disk copies no image, so no qemu-img is needed.
  created.enable_isocontextualization = true;
  created.iso_image_file = "boot.iso";
  created.enable_network = true;
  created.port_forwards = {{2222, 22, true}};
  created.pf_guest_port = 80;
  created.enable_remotedesktop = true;
  EXPECT_EQ(created.check_registration(), ERR_NOT_FOUND);
  ASSERT_EQ(created.create_vm(STOP_TOKEN::never()), 0);
  EXPECT_GT(created.pf_host_port, 0);  // a free port was chosen
  EXPECT_GT(created.remote_desktop_port, 0);

  QEMU_CONTROL restarted;
  restarted.slot_directory = slot.path();
  restarted.vm_base_name = created.vm_base_name;
  ASSERT_EQ(restarted.check_registration(), 0);
  ASSERT_EQ(restarted.port_forwards.size(), 2u);
  EXPECT_EQ(restarted.port_forwards[0].host_port, 2222);
  EXPECT_TRUE(restarted.port_forwards[0].is_remote);
  EXPECT_EQ(restarted.port_forwards[1].host_port, created.pf_host_port);
  EXPECT_EQ(restarted.port_forwards[1].guest_port, 80);
  EXPECT_FALSE(restarted.port_forwards[1].is_remote);
  EXPECT_EQ(restarted.remote_desktop_port, created.remote_desktop_port);

  // Settings cut short by a crash are no registration: the VM is created anew.
  std::string settings = slot.read(created.vm_base_name + "/settings");
  slot.write(created.vm_base_name + "/settings", settings.substr(0, settings.size() - 3));
  EXPECT_EQ(restarted.check_registration(), ERR_NOT_FOUND);

  EXPECT_EQ(restarted.deregister_vm(false), 0);
  EXPECT_FALSE(file_exists(restarted.vm_directory().c_str()));
}

// A job without enable_network gets no network device at all: a link set
// down by the monitor is one failed command away from the guest's network.
TEST(QemuControl, OnlyAJobWithTheNetworkGetsANetworkDevice) {
  for (bool network : {false, true}) {
    QEMU_CONTROL vm;
    vm.slot_directory = "/slot";
    vm.vm_base_name = "zorva_0123456789abcdef";
    vm.enable_network = network;
    std::string line;
    for (const std::string& arg : vm.vm_command_line()) line += arg + " ";
    EXPECT_EQ(line.find("-netdev") != std::string::npos, network) << line;
    EXPECT_EQ(line.find("virtio-net") != std::string::npos, network) << line;
  }
}

// QEMU applies no network cap: the log says so for a cap, and never uses
// VirtualBox's words for what is not done ("(1024GB)", its "no cap").
TEST(QemuControl, NetworkThrottleIsNeverSaidToBeSet) {
  struct {
    int kilobytes;
    const char* log;
  } cases[] = {
      {0, ""},
      {500,
       "NOTE: QEMU's user-mode network has no bandwidth limit; the network throttle (500KB) is not "
       "applied.\n"},
  };
  for (const auto& c : cases) {
    QEMU_CONTROL vm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.set_network_throttle(c.kilobytes, STOP_TOKEN::never()), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Setting network throttle"), std::string::npos) << log;
    if (*c.log == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

// A process whose command line names the VM's pid file, as the VM's does,
// and the pid file naming it: a VM left by a controller that is gone. It
// answers no QMP itself. End it with kill(-pid) and reap it.
pid_t running_vm_stand_in(const QEMU_CONTROL& vm) {
  pid_t stand_in = fork();
  if (stand_in == 0) {
    setpgid(0, 0);  // its sleep is ended with it, at the end of the test
    execl("/bin/sh", "sh", "-c", "sleep 60; exit 0", vm.pid_file_path().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  FILE* pid_file = fopen(vm.pid_file_path().c_str(), "w");
  fprintf(pid_file, "%d\n", stand_in);
  fclose(pid_file);
  double deadline = wall_time() + 5;
  while (!process_command_line_contains(stand_in, vm.pid_file_path()) && wall_time() < deadline)
    usleep(10000);
  return stand_in;
}

TEST(QemuControl, VmLeftRunningByAGoneControllerIsFoundKeptAndKilledWhenItDoesNotAnswer) {
  TempDir slot;
  QEMU_CONTROL vm;
  vm.slot_directory = slot.path();
  vm.vm_base_name = "zorva_0123456789abcdef";
  ASSERT_EQ(make_dir(vm.vm_directory().c_str()), 0);
  pid_t stand_in = running_vm_stand_in(vm);
  ASSERT_GT(stand_in, 0);

  EXPECT_EQ(vm.start_vm(STOP_TOKEN::never()), ERR_PROCESS_DIDNT_EXIT);
  EXPECT_TRUE(file_exists(vm.pid_file_path().c_str())) << "the way to find it again was lost";
  vm.poll_state(false, STOP_TOKEN::never());
  EXPECT_EQ(vm.vm_pid, stand_in);
  EXPECT_EQ(vm.power_off_vm(STOP_TOKEN::never()), 0);
  EXPECT_FALSE(process_running(stand_in));
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);

  // A pid file naming a process that is not this VM's is left alone.
  QEMU_CONTROL other;
  other.slot_directory = slot.path();
  other.vm_base_name = vm.vm_base_name;
  slot.write(vm.vm_base_name + "/qemu.pid", std::to_string(getpid()) + "\n");
  other.poll_state(false, STOP_TOKEN::never());
  EXPECT_EQ(other.vm_pid, 0);
  EXPECT_EQ(other.power_off_vm(STOP_TOKEN::never()), 0);
}

// A VM left running whose monitor cannot be reached (its socket gone, as
// here, or held by another client) is still running: the restart ends it
// and starts the VM again, and never takes it for a VM it must not touch.
TEST(QemuControl, RestartEndsAFoundVmWhoseMonitorDoesNotAnswer) {
  TempDir slot;
  QEMU_CONTROL vm;
  vm.slot_directory = slot.path();
  vm.vm_base_name = "zorva_0123456789abcdef";
  ASSERT_EQ(make_dir(vm.vm_directory().c_str()), 0);
  slot.write(vm.vm_base_name + "/settings", "remote_desktop_port=0\n");
  pid_t stand_in = running_vm_stand_in(vm);
  ASSERT_GT(stand_in, 0);
  // The new start fails at once, which is all this needs of it.
  vm.qemu_program = slot.write("qemu", "#!/bin/sh\nexit 1\n");
  chmod(vm.qemu_program.c_str(), 0755);
  testing::internal::CaptureStderr();
  int rc = vm.run_vm(false, APP_INIT_DATA(), STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  bool ended = !process_running(stand_in);
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  EXPECT_TRUE(ended) << log;
  EXPECT_EQ(rc, ERR_EXEC) << "the VM was not started again\n" << log;
  EXPECT_NE(log.find("Found the running VM."), std::string::npos) << log;
  EXPECT_NE(log.find("VM was successfully terminated."), std::string::npos) << log;
}

// A VM that cannot be ended (here another user's process, which the
// controller may not signal) keeps its folder at the clean-up: its pid file
// and socket are how a later run finds it and ends it.
TEST(QemuControl, CleanUpKeepsTheFolderOfAVmThatCannotBeEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the controller as another user";
  TempDir slot;
  QEMU_CONTROL vm;
  vm.slot_directory = slot.path();
  vm.vm_base_name = "zorva_0123456789abcdef";
  ASSERT_EQ(make_dir(vm.vm_directory().c_str()), 0);
  chmod(slot.path().c_str(), 0777);
  chmod(vm.vm_directory().c_str(), 0777);
  pid_t stand_in = running_vm_stand_in(vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  pid_t controller = fork();
  if (controller == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    vm.poll_state(false, STOP_TOKEN::never());
    _exit(vm.vm_pid == stand_in && vm.clean_up_vm(STOP_TOKEN::never()) == ERR_KILL ? 0 : 1);
  }
  int status = 0;
  waitpid(controller, &status, 0);
  std::string log = testing::internal::GetCapturedStderr();
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_TRUE(file_exists(vm.pid_file_path().c_str())) << "the way to find it again was lost\n"
                                                        << log;
}

// A slot with a controller for its VM, whose folder exists.
struct TEST_SLOT {
  TempDir dir;
  QEMU_CONTROL vm;
  TEST_SLOT() {
    vm.slot_directory = dir.path();
    vm.vm_base_name = "zorva_0123456789abcdef";
    EXPECT_EQ(make_dir(vm.vm_directory().c_str()), 0);
  }
  // An executable stand-in that writes its pid to <name>.pid and then runs
  // the shell commands given.
  std::string program(const std::string& name, const std::string& commands) const {
    std::string path =
        dir.write(name, "#!/bin/sh\necho $$ > '" + dir.file(name + ".pid") + "'\n" + commands);
    chmod(path.c_str(), 0755);
    return path;
  }
  pid_t pid_of(const std::string& name) const { return atoi(dir.read(name + ".pid").c_str()); }

  // Starts the VM as a stand-in QEMU (our child, in the VM folder) that
  // runs the shell commands once go() is called. Its fake monitor comes up
  // once it runs (the start removes an old socket first) and answers the
  // start's handshake and the command that lets the VM run (followed by the
  // events given), and then the answers given, all on the one session.
  // start_vm's code.
  int start_stand_in(const std::string& commands, const std::string& events = "",
                     const FAKE_QMP::SCRIPT& then = {}) {
    FAKE_QMP::SCRIPT script{kQmpOk, std::string(kQmpOk) + events};
    script.insert(script.end(), then.begin(), then.end());
    return start_with_monitor(commands, script);
  }
  // The same with the monitor's whole script given (its greeting aside).
  int start_with_monitor(const std::string& commands, const FAKE_QMP::SCRIPT& script) {
    vm.qemu_program =
        program("qemu", "while [ ! -e '" + dir.file("go") + "' ]; do sleep 0.01; done\n" + commands);
    std::thread up([this, script] {
      while (!file_exists(dir.file("qemu.pid").c_str())) usleep(5000);
      monitor = std::make_unique<FAKE_QMP>(vm.qmp_socket_path(), std::vector<FAKE_QMP::SCRIPT>{script});
    });
    int rc = vm.start_vm(STOP_TOKEN::never());
    up.join();
    return rc;
  }
  void go() const { dir.write("go", ""); }
  // Until the stand-in has ended, leaving it for the controller to reap.
  void wait_for_end() const {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(vm.vm_pid), &info, WEXITED | WNOWAIT);
  }

  std::unique_ptr<FAKE_QMP> monitor;
};

// A child of ours at the given pid (the kernel's next pid set just below
// it), or 0 when another process took the pid first.
pid_t child_at(pid_t wanted) {
  UNIQUE_FD last(open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  if (last.get() < 0) return 0;
  const std::string below = std::to_string(wanted - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (pwrite(last.get(), below.data(), below.size(), 0) < 0) return 0;
    pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child == wanted) return child;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return 0;
}

// The VM found after a crash of vmtender ends, and an unrelated process
// takes its pid over: the CPU cap never stops that process, and the poll
// sees the VM's end.
TEST(QemuControl, AFoundVmIsHeldByItsProcessNotByItsPid) {
  FILE* writable = fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (!writable) GTEST_SKIP() << "needs root to place a process at a given pid";
  fclose(writable);
  TEST_SLOT slot;
  FAKE_QMP peer(slot.vm.qmp_socket_path(),
                {{kQmpOk, "{\"return\": {\"status\": \"running\", \"running\": true}}\n"}});
  pid_t stand_in = running_vm_stand_in(slot.vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  slot.vm.poll_state(false, STOP_TOKEN::never());
  ASSERT_TRUE(slot.vm.online) << testing::internal::GetCapturedStderr();
  ASSERT_EQ(slot.vm.set_cpu_throttle(10, STOP_TOKEN::never()), 0);
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  // Its id is free once no process of its group is left.
  for (int i = 0; i < 200 && kill(-stand_in, 0) == 0; ++i) usleep(10000);
  pid_t impostor = child_at(stand_in);
  if (impostor == 0) {
    testing::internal::GetCapturedStderr();
    GTEST_SKIP() << "another process took the pid first";
  }
  int stopped = 0;
  for (int i = 0; i < 50; ++i) {
    if (process_state(impostor) == 'T') ++stopped;
    usleep(5000);
  }
  slot.vm.poll_state(false, STOP_TOKEN::never());
  slot.vm.set_cpu_throttle(100, STOP_TOKEN::never());
  testing::internal::GetCapturedStderr();
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  EXPECT_EQ(stopped, 0) << "the cap stopped the process that took the VM's pid";
  EXPECT_EQ(slot.vm.vm_end.reason, VM_END_REASON::UNKNOWN) << "the VM's end was not seen";
}

TEST(QemuControl, EveryWaitEndsWhenAStopIsRequested) {
  const std::string kHang = "exec sleep 1000\n";
  struct {
    const char* what;
    std::vector<FAKE_QMP::SCRIPT> qmp;  // the peer's clients in turn; none: no peer
    std::function<int(TEST_SLOT&, const STOP_TOKEN&)> call;
    const char* hung_program;  // a stand-in that must not be left running, or null
  } cases[] = {
      {"a QMP answer",
       {{kQmpOk}},
       [](TEST_SLOT& s, const STOP_TOKEN& stop) { return s.vm.pause_vm(stop); },
       nullptr},
      {"a snapshot",
       {{kQmpOk, kQmpOk}, {kQmpOk}},  // stop answered, the snapshot's first look not
       [](TEST_SLOT& s, const STOP_TOKEN& stop) { return s.vm.take_snapshot(5, stop); },
       nullptr},
      {"the socket closing after quit",
       {{kQmpOk, kQmpOk}},
       [](TEST_SLOT& s, const STOP_TOKEN& stop) {
         s.vm.online = true;
         return s.vm.power_off_vm(stop);
       },
       nullptr},
      {"QEMU's start",
       {},
       [&](TEST_SLOT& s, const STOP_TOKEN& stop) {
         s.vm.qemu_program = s.program("qemu", kHang);
         return s.vm.start_vm(stop);
       },
       "qemu"},
      {"QEMU's version query, before the task's VM is made",
       {},
       [&](TEST_SLOT& s, const STOP_TOKEN& stop) {
         setenv("VMTENDER_QEMU", s.program("qemu", kHang).c_str(), 1);
         setenv("VMTENDER_QEMU_IMG", s.program("qemu-img", kHang).c_str(), 1);
         const int rc = s.vm.prepare_environment(stop);
         unsetenv("VMTENDER_QEMU");
         unsetenv("VMTENDER_QEMU_IMG");
         return rc;
       },
       "qemu"},
      {"qemu-img convert",
       {},
       [&](TEST_SLOT& s, const STOP_TOKEN& stop) {
         s.vm.qemu_img_program = s.program("qemu-img", kHang);
         s.dir.write("vm_image.vdi", "disk");
         return s.vm.create_vm(stop);
       },
       "qemu-img"},
  };
  for (const auto& c : cases) {
    TEST_SLOT slot;
    std::unique_ptr<FAKE_QMP> peer;
    if (!c.qmp.empty()) peer = std::make_unique<FAKE_QMP>(slot.vm.qmp_socket_path(), c.qmp);
    const double start = wall_time();
    // The stop comes while the wait goes on.
    const STOP_TOKEN stop([start] { return wall_time() - start > 0.3; });
    testing::internal::CaptureStderr();
    int rc = c.call(slot, stop);
    std::string log = testing::internal::GetCapturedStderr();
    double took = wall_time() - start;
    EXPECT_EQ(rc, ERR_ABORTED_ON_EXIT) << c.what << "\n" << log;
    EXPECT_LT(took, 1.5) << c.what;
    EXPECT_NE(log.find("the task is ending"), std::string::npos) << c.what << "\n" << log;
    if (c.hung_program) {
      pid_t pid = slot.pid_of(c.hung_program);
      ASSERT_GT(pid, 0) << c.what;
      EXPECT_FALSE(process_exists(pid)) << c.what << ": left running";
      kill_process(pid);
    }
    EXPECT_FALSE(file_exists((slot.vm.vm_directory() + "/disk.qcow2.tmp").c_str())) << c.what;
  }
}

// How the VM process ended is what the task's end is decided from: only a
// guest's exit code through the debug-exit device is a code; a signal is a
// crash; QEMU's status 1 (the guest's code 0, or QEMU's own failure) and a
// VM that a run before a crash of vmtender started end in a way that cannot
// be read. None of them is a clean power-off.
TEST(QemuControl, TheVmProcessesEndIsReadFromItsProcess) {
  struct {
    const char* what;
    const char* commands;  // the stand-in QEMU's, after it has started
    VM_END_REASON reason;
    int exit_code;
    int signal;
  } cases[] = {
      {"the guest wrote 42 to the exit port", "exit 85\n", VM_END_REASON::GUEST_EXIT_CODE, 42, 0},
      {"QEMU's status 1", "exit 1\n", VM_END_REASON::UNKNOWN, 0, 0},
      {"QEMU quit by another without a power-off", "exit 0\n", VM_END_REASON::UNKNOWN, 0, 0},
      {"the out-of-memory killer", "kill -KILL $$\n", VM_END_REASON::CRASHED, 0, SIGKILL},
      {"a segmentation fault", "kill -SEGV $$\n", VM_END_REASON::CRASHED, 0, SIGSEGV},
  };
  for (const auto& c : cases) {
    TEST_SLOT slot;
    testing::internal::CaptureStderr();
    ASSERT_EQ(slot.start_stand_in(c.commands), 0) << c.what << testing::internal::GetCapturedStderr();
    slot.go();
    slot.wait_for_end();
    slot.vm.poll_state(false, STOP_TOKEN::never());
    slot.vm.report_hypervisor_logs(false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(slot.vm.online) << c.what;
    EXPECT_EQ(slot.vm.vm_end.reason, c.reason) << c.what << ": " << slot.vm.vm_end.detail;
    EXPECT_EQ(slot.vm.vm_end.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(slot.vm.vm_end.signal, c.signal) << c.what;
    if (c.exit_code) {
      EXPECT_NE(log.find("VM Exit Code: 42 (0x2a)"), std::string::npos) << c.what << "\n" << log;
    }
    if (c.signal) {
      EXPECT_NE(log.find(c.signal == SIGKILL ? "SIGKILL" : "SIGSEGV"), std::string::npos)
          << c.what << "\n" << log;
    }
  }

  // A VM found running that then ends: not our child, so its end cannot be read.
  TEST_SLOT slot;
  pid_t stand_in = running_vm_stand_in(slot.vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  slot.vm.poll_state(false, STOP_TOKEN::never());
  ASSERT_EQ(slot.vm.vm_pid, stand_in);
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  slot.vm.poll_state(false, STOP_TOKEN::never());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot.vm.vm_end.reason, VM_END_REASON::UNKNOWN) << slot.vm.vm_end.detail;
}

// The exit code is read even when the poll comes while QEMU's threads
// still end: a zombie first thread is not yet an ended process.
TEST(QemuControl, TheExitCodeIsReadWhileQemusLastThreadsEnd) {
  TEST_SLOT slot;
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(slot.start_stand_in("VMTENDER_TEST_EXITING_QEMU='" + slot.dir.file("go") + "' exec '" +
                                self + "'\n"),
            0)
      << testing::internal::GetCapturedStderr();
  slot.go();
  const double deadline = wall_time() + 10;
  while (process_state(slot.vm.vm_pid) != 'Z' && wall_time() < deadline) usleep(2000);
  ASSERT_EQ(process_state(slot.vm.vm_pid), 'Z') << "the stand-in's first thread did not end first";
  while (!slot.vm.vm_end.ended() && wall_time() < deadline) {
    slot.vm.poll_state(false, STOP_TOKEN::never());
    usleep(20000);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot.vm.vm_end.reason, VM_END_REASON::GUEST_EXIT_CODE) << slot.vm.vm_end.detail;
  EXPECT_EQ(slot.vm.vm_end.exit_code, 42);
}

// A guest that prints its last lines and ends at once through the exit
// port: QEMU is gone before any poll, and the lines that explain the end
// reach the console log and the task's log all the same, the last one
// without its line feed too.
TEST(QemuControl, TheGuestsLastWordsReachTheLogAfterQemuHasEnded) {
  TEST_SLOT slot;
  testing::internal::CaptureStderr();
  int started = slot.start_stand_in(
      "printf 'Guest Log: result written\\nGuest Log: exiting with code 42' >> console.raw\n"
      "exit 85\n");
  slot.go();
  slot.wait_for_end();
  slot.vm.poll_state(false, STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(started, 0) << log;
  EXPECT_EQ(slot.vm.vm_end.reason, VM_END_REASON::GUEST_EXIT_CODE);
  std::string console;
  ASSERT_EQ(slot.vm.read_vm_log(console, false), 0);
  EXPECT_NE(console.find("Guest Log: result written\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Guest Log: exiting with code 42\n"), std::string::npos) << console;
  EXPECT_NE(log.find("Guest Log: exiting with code 42"), std::string::npos) << log;
}

size_t file_size_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

TEST(QemuControl, QemusOwnOutputIsKeptBoundedWhileItRuns) {
  TEST_SLOT slot;
  // A QEMU that prints three times what the log keeps while it is being
  // started, then its last words, and never answers.
  slot.vm.qemu_program =
      slot.program("qemu",
                   "i=0; while [ $i -lt 48 ]; do\n"
                   "  head -c 262144 /dev/zero | tr '\\0' x >&2; sleep 0.02; i=$((i+1))\n"
                   "done\n"
                   "sleep 0.3; echo 'last words' >&2; touch '" +
                       slot.dir.file("printed") + "'\nexec sleep 1000\n");
  const std::string printed = slot.dir.file("printed");
  const double start = wall_time();
  const STOP_TOKEN stop([&] { return file_exists(printed.c_str()) || wall_time() - start > 30; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(slot.vm.start_vm(stop), ERR_ABORTED_ON_EXIT);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file_exists(printed.c_str()));
  const std::string log = slot.vm.qemu_log_path();
  EXPECT_LE(file_size_of(log), QEMU_CONTROL::kLogFileLimit);
  EXPECT_LE(file_size_of(log + ".1"), QEMU_CONTROL::kLogFileLimit);
  std::string tail;
  read_file_string(log.c_str(), tail, 64, true);
  EXPECT_EQ(tail.substr(tail.size() - 11), "last words\n") << "the newest output is kept";
}

// A guest that floods its console: every line reaches the console log, but
// the task's log gets the echo's share of a minute only.
TEST(QemuControl, GuestLogEchoKeepsToItsShareOfAMinute) {
  TEST_SLOT slot;
  std::string flood;
  for (int i = 1; i <= 40; ++i) flood += "Guest Log: flood " + std::to_string(i) + "\n";
  FAKE_QMP peer(slot.vm.qmp_socket_path(),
                {{kQmpOk, "{\"return\": {\"status\": \"running\", \"running\": true}}\n"}});
  slot.dir.write(slot.vm.vm_base_name + "/console.raw", flood);  // as QEMU writes it
  pid_t stand_in = running_vm_stand_in(slot.vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  slot.vm.poll_state(false, STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  EXPECT_TRUE(slot.vm.online);
  EXPECT_NE(log.find("Guest Log: flood 30\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Guest Log: flood 31\n"), std::string::npos) << log;
  std::string console;
  ASSERT_EQ(slot.vm.read_vm_log(console, false), 0);
  EXPECT_NE(console.find("Guest Log: flood 40\n"), std::string::npos) << console;
}

// What the guest printed since the last poll is in the logs that a
// diagnosis shows, even while the VM still runs.
TEST(QemuControl, TheLogsOfADiagnosisHoldWhatTheGuestPrintedSinceTheLastPoll) {
  TEST_SLOT slot;
  FAKE_QMP peer(slot.vm.qmp_socket_path(),
                {{kQmpOk, "{\"return\": {\"status\": \"running\", \"running\": true}}\n"}});
  const std::string raw = slot.dir.write(slot.vm.vm_base_name + "/console.raw", "booted\n");
  pid_t stand_in = running_vm_stand_in(slot.vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  slot.vm.poll_state(false, STOP_TOKEN::never());
  FILE* console = fopen(raw.c_str(), "a");  // as QEMU writes it
  ASSERT_NE(console, nullptr);
  fputs("kernel: the last words before the stop\n", console);
  fclose(console);
  slot.vm.report_hypervisor_logs(true);
  std::string log = testing::internal::GetCapturedStderr();
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  EXPECT_NE(log.find("kernel: the last words before the stop"), std::string::npos) << log;
}

// A console backlog that no controller read (the guest printed while
// vmtender was gone, or faster than the polls read) is read to its end once
// the VM has ended: the console log keeps to its size all the same.
TEST(QemuControl, AConsoleBacklogKeepsTheConsoleLogToItsSize) {
  TEST_SLOT slot;
  FAKE_QMP peer(slot.vm.qmp_socket_path(),
                {{kQmpOk, "{\"return\": {\"status\": \"running\", \"running\": true}}\n"}});
  const std::string raw = slot.dir.write(slot.vm.vm_base_name + "/console.raw", "");
  ASSERT_EQ(truncate(raw.c_str(), 64 << 20), 0);  // 64 MiB the guest printed, unread
  pid_t stand_in = running_vm_stand_in(slot.vm);
  ASSERT_GT(stand_in, 0);
  testing::internal::CaptureStderr();
  slot.vm.poll_state(false, STOP_TOKEN::never());  // found, running: one poll's share is read
  kill(-stand_in, SIGKILL);
  waitpid(stand_in, nullptr, 0);
  slot.vm.poll_state(false, STOP_TOKEN::never());  // ended: the rest is read to its end
  testing::internal::GetCapturedStderr();
  const std::string log = slot.vm.console_log_path();
  EXPECT_LE(file_size_of(log), QEMU_CONTROL::kLogFileLimit);
  EXPECT_LE(file_size_of(log + ".1"), QEMU_CONTROL::kLogFileLimit);
}

// A client that keeps its slots deep in the file system: the monitor's
// socket path is longer than a socket address holds, and the VM is started
// and answers all the same.
TEST(QemuControl, ADeepSlotPathDoesNotKeepTheVmFromItsMonitor) {
  TempDir top;
  std::string deep = top.path();
  while (deep.size() < 150) {
    deep += "/slots-of-a-client-with-a-long-data-directory";
    ASSERT_EQ(make_dir(deep.c_str()), 0);
  }
  QEMU_CONTROL vm;
  vm.slot_directory = deep;
  vm.vm_base_name = "zorva_0123456789abcdef";
  ASSERT_EQ(make_dir(vm.vm_directory().c_str()), 0);
  ASSERT_GT(vm.qmp_socket_path().size(), 108u);
  // The stand-in QEMU notes where it started; the fake monitor comes up once it runs.
  const std::string started_in = top.file("started_in");
  vm.qemu_program = top.write("qemu", "#!/bin/sh\npwd > '" + started_in + "'\nexec sleep 30\n");
  chmod(vm.qemu_program.c_str(), 0755);
  std::unique_ptr<FAKE_QMP> peer;
  std::thread monitor([&] {
    while (!file_exists(started_in.c_str())) usleep(5000);
    peer = std::make_unique<FAKE_QMP>(
        vm.qmp_socket_path(), std::vector<FAKE_QMP::SCRIPT>{{kQmpOk, kQmpOk, kQmpOk}});
  });
  testing::internal::CaptureStderr();
  int started = vm.start_vm(STOP_TOKEN::never());
  monitor.join();
  int paused = vm.pause_vm(STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  kill_process(vm.vm_pid);
  int status = 0;
  kill_and_reap(vm.vm_pid, status);
  EXPECT_EQ(started, 0) << log;
  EXPECT_EQ(paused, 0) << log;
  EXPECT_EQ(top.read("started_in"), vm.vm_directory() + "\n") << "QEMU binds its socket there by name";
  EXPECT_TRUE(has_arg(vm.vm_command_line(), "unix:qmp.sock,server=on,wait=off"));
}

// The VM's monitor is reached once, at the start, and kept. Watched, the VM
// is asked nothing while nothing changes, and an event (here QEMU pausing
// the guest for a disk error, after it let it run) is what has it asked;
// with --poll-every-second it is asked at every poll all the same, on that
// one session.
TEST(QemuControl, TheVmsStateFollowsItsEventsOnTheOneSession) {
  const std::string paused_status = "{\"return\": {\"status\": \"io-error\", \"running\": false}}\n";
  const struct {
    const char* mode;
    bool watch_vm;
    long asked_later;  // in the five polls after the first
  } modes[] = {
      {"watching", true, 0},
      {"--poll-every-second", false, 5},
  };
  for (const auto& m : modes) {
    TEST_SLOT slot;
    slot.vm.watch_vm = m.watch_vm;
    ASSERT_EQ(slot.start_stand_in("exec sleep 30\n",
                                  "{\"event\": \"BLOCK_IO_ERROR\", \"data\": {\"action\": \"stop\"}}\n"
                                  "{\"event\": \"STOP\"}\n",
                                  FAKE_QMP::SCRIPT(6, paused_status)),
              0)
        << m.mode;
    testing::internal::CaptureStderr();
    const long before = qmp_round_trips();
    slot.vm.poll_state(false, STOP_TOKEN::never());
    const bool paused = slot.vm.suspended && slot.vm.online;
    const long asked = qmp_round_trips() - before;
    bool stayed_paused = true;
    for (int i = 0; i < 5; ++i) {
      slot.vm.poll_state(false, STOP_TOKEN::never());
      stayed_paused = stayed_paused && slot.vm.suspended && slot.vm.online;
    }
    const long asked_later = qmp_round_trips() - before - asked;
    std::string log = testing::internal::GetCapturedStderr();
    kill_process(slot.vm.vm_pid);
    int status = 0;
    kill_and_reap(slot.vm.vm_pid, status);
    EXPECT_TRUE(paused) << m.mode << ": the pause for the disk error was not seen\n" << log;
    EXPECT_TRUE(stayed_paused) << m.mode << "\n" << log;
    EXPECT_EQ(asked, 1) << m.mode << "\n" << log;
    EXPECT_EQ(asked_later, m.asked_later) << m.mode << "\n" << log;
  }
}

// The network filter's relay is vmtender's own machinery: a relay that
// cannot connect at the start (here QEMU's socket of the guest's frames is
// not there) powers the VM off and postpones the task, saying so, instead of
// losing it as a failure nobody knows. A QEMU that refuses its
// configuration still loses the task (AFailedStartReportsQemusReason).
TEST(QemuControl, ARelayThatCannotConnectAtTheStartPostponesTheTask) {
  TEST_SLOT slot;
  slot.vm.enable_network = true;
  slot.go();  // the stand-in ends a while after the start, as QEMU does after quit
  testing::internal::CaptureStderr();
  const int rc = slot.start_with_monitor("sleep 2\n", {kQmpOk, "quit"});
  const START_FAILURE_VERDICT verdict = slot.vm.start_failure_verdict(rc);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(slot.vm.online);
  EXPECT_FALSE(slot.vm.vm_folder().running_vm()) << "the VM was left running";
  EXPECT_FALSE(verdict.fatal) << "the task is lost with " << verdict.status << "\n" << log;
  EXPECT_NE(log.find("VM failed to start: its network filter could not be connected."),
            std::string::npos)
      << log;
  EXPECT_NE(verdict.message.find("will be rescheduled"), std::string::npos) << verdict.message;
  EXPECT_FALSE(verdict.reason.empty());
}

TEST(QemuControl, AFailedStartReportsQemusReason) {
  TEST_SLOT slot;
  slot.vm.qemu_program =
      slot.program("qemu", "echo 'qemu-system-x86_64: -bogus: invalid option' >&2\nexit 1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(slot.vm.start_vm(STOP_TOKEN::never()), ERR_EXEC);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("VM failed to start. QEMU ended with status 1:"), std::string::npos) << log;
  EXPECT_NE(log.find("qemu-system-x86_64: -bogus: invalid option"), std::string::npos) << log;
  EXPECT_FALSE(slot.vm.online);
  EXPECT_TRUE(slot.vm.start_failure_verdict(ERR_EXEC).fatal);
}

TEST(CpuDutyCycle, StopsTheProcessPartOfEveryPeriodAndLeavesItRunning) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
    }
  }
  VM_PROCESS process;
  ASSERT_TRUE(process.hold(child, [] { return true; }));
  CPU_DUTY_CYCLE cap;
  cap.start(process, 30);
  EXPECT_TRUE(cap.active());
  int stopped = 0;
  for (int i = 0; i < 100; ++i) {
    if (process_state(child) == 'T') ++stopped;
    usleep(7000);
  }
  // About seven in ten samples find it stopped; loose bounds for a busy host.
  EXPECT_GT(stopped, 30);
  EXPECT_LT(stopped, 95);
  cap.stop();
  EXPECT_FALSE(cap.active());
  usleep(20000);
  EXPECT_EQ(process_state(child), 'R');
  cap.start(process, 100);  // no cap at all
  EXPECT_FALSE(cap.active());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A signal to the task's process group (SIGPIPE, which the task itself only
// reports) reaches qemu-img too: a tool that a signal ended without our doing
// gave no answer, and is run again (every call of it can be), instead of its
// end failing the task as a disk image that cannot be read.
TEST(QemuControl, AToolThatASignalEndedIsRunAgain) {
  TEST_SLOT slot;
  const std::string runs = slot.dir.file("runs");
  const std::string count = "n=$(cat '" + runs + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                            runs + "'\n";
  const struct {
    const char* what;
    std::string commands;
    int code;
    const char* output;
    const char* runs;
  } cases[] = {
      {"ended once", count + "[ $n = 1 ] && kill -s PIPE $$\necho answer\n", 0, "answer\n", "2\n"},
      {"ended every time", count + "kill -s PIPE $$\n", 128 + SIGPIPE, "", "3\n"},
      {"exits by itself with a failure", count + "echo no; exit 1\n", 1, "no\n", "1\n"},
  };
  for (const auto& c : cases) {
    unlink(runs.c_str());
    const std::string tool = slot.program("qemu-img", c.commands);
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_tool({tool, "info"}, 30, output, STOP_TOKEN::never()), c.code) << c.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, c.output) << c.what;
    EXPECT_EQ(slot.dir.read("runs"), c.runs) << c.what;
  }
}

}  // namespace
