// The VBoxManage stand-in as callers meet it: the program run with a private
// VirtualBox user home, its registry across calls, concurrent calls, the VM
// process's life, snapshots and scenario faults.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

// Runs the VBoxManage program as a child process and judges it by exit status, merged output and
// the files it leaves behind. The tests go through run(), which builds the child's environment
// from scratch around a temporary user home, so the registry lasts from call to call within a test
// but is not shared between tests. A scenario set with set_scenario() affects the calls made after
// it. Starting a VM leaves a process running beyond the call; vm_pid() finds its number in
// VBox.log and records it, and TearDown() ends what is still alive.
extern char** environ;

namespace {

// A path fixed at build time wins over the build directory, and the environment variable is
// consulted only without either. The last fallback is a bare name, which posix_spawn() takes
// relative to the working directory, because it does not search PATH.
std::string standin_path() {
#if defined(VBOXMANAGE_STANDIN_PATH)
  return VBOXMANAGE_STANDIN_PATH;
#elif defined(VMTENDER_BUILD_DIR)
  return std::string(VMTENDER_BUILD_DIR) + "/tools/vboxmanage/VBoxManage";
#else
  const char* env = getenv("VBOXMANAGE_STANDIN");
  return env ? env : "VBoxManage";
#endif
}

struct Result {
  // Stays -1 if the program could not be started; death by a signal gives 128 plus the signal
  // number.
  int status = -1;     // exit status
  std::string output;  // standard output and error, merged as VM control reads them
};

// Reads the monotonic clock, so setting the system time during a test does not distort a measured
// interval. 12 s and 500000000 ns give 12.5.
double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The stand-in writes VM processes that outlive the call; this process adopts
// them (as a subreaper) so that every one is reaped here.
void reap_orphans() {
  // With WNOHANG, waitpid() returns 0 when the remaining children still run and -1 when there are
  // none; both end the loop. It takes any finished child, so call it only when no test still wants
  // the exit status of one.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the program exits, the VM process it started is handed to the nearest subreaper among
    // its ancestors. Without this it would go to init, and the tests that call waitpid() on a VM
    // process would get an error instead of its status. It has to be set before the first VM
    // starts.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The home is only named here; the program creates it when it is first called.
    home_ = dir_.file("home");
    slot_ = dir_.file("slot");
    mkdir(slot_.c_str(), 0755);
    dir_.write("slot/vm_image.vdi", std::string(4096, 'd'));
  }

  void TearDown() override {
    // Power off whatever a test left running, then reap it.
    Result running = run({"list", "runningvms"});
    size_t at = 0;
    // The names stand between double quotes. For a line beginning "zorva_1" with the quote at 0,
    // the closing quote is at 8, and substr(1, 7) gives the name. The search resumes after the
    // closing quote.
    while ((at = running.output.find('"', at)) != std::string::npos) {
      size_t end = running.output.find('"', at + 1);
      if (end == std::string::npos) break;
      run({"controlvm", running.output.substr(at + 1, end - at - 1), "poweroff"});
      at = end + 1;
    }
    // Only a VM process this test has not reaped yet is signalled: the number
    // of one it reaped may be another process's by now (a test that rewinds
    // the kernel's next pid hands it out again at once), and a test that runs
    // as root would end that process.
    for (pid_t pid : started_pids_) {
      // Zero means a child that is still running. The process id means it was reaped just now, and
      // -1 that it is no longer a child of this process; neither may be signalled.
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped now, or before
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    reap_orphans();
  }

  // Runs the stand-in with these arguments (after -q) and the test's user home.
  Result run(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<std::string> argv = {"VBoxManage"};
    if (quiet) argv.push_back("-q");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // argp points into the strings held by argv, so argv must not grow from here on: a
    // reallocation would move the strings and leave the pointers dangling. The same holds for env
    // and envp below.
    for (auto& a : argv) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    // Nothing is inherited from the environment of the test run, so a VirtualBox home or scenario
    // set there cannot leak into a call.
    std::vector<std::string> env = {"VBOX_USER_HOME=" + home_, "HOME=" + dir_.path(),
                                    "PATH=/usr/bin:/bin"};
    if (!scenario_.empty()) env.push_back("VBOX_STANDIN_SCENARIO=" + scenario_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the program; only the copies made by dup2
    // as descriptors 1 and 2 survive. It also matters when two threads call run() at once: a child
    // that inherited the other call's write end would delay the end of that call's output.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    Result result;
    std::string path = standin_path();
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // This process must drop its own write end before reading, or read() would never report the
    // end of the output.
    close(fds[1]);
    // posix_spawn() returns the error number itself. No child exists in this case, so there is
    // nothing to wait for.
    if (rc != 0) {
      close(fds[0]);
      ADD_FAILURE() << "cannot start " << path << ": " << rc;
      return result;
    }
    // Read to the end, as VM control does: a VM process holding the pipe
    // would keep this waiting.
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by SIGKILL, signal 9, is reported as 137, as a shell would do.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  // The text replaces the previous scenario as a whole, so a setting that should remain has to be
  // given again.
  void set_scenario(const std::string& text) { scenario_ = dir_.write("scenario.txt", text); }

  // A registered VM with a disk attached.
  void create_vm(const std::string& name, const std::string& disk = "vm_image.vdi") {
    ASSERT_EQ(run({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26",
                   "--register"})
                  .status,
              0);
    ASSERT_EQ(run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                   "--controller", "PIIX4", "--hostiocache", "off"})
                  .status,
              0);
    Result attach =
        run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
             "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot_ + "/" + disk});
    ASSERT_EQ(attach.status, 0) << attach.output;
  }

  // Returns the text between the quotes after VMState=, or "?" if there is no such line, as for an
  // unknown VM. This costs one showvminfo call, which counts against a scenario rule matching that
  // command.
  std::string vm_state(const std::string& name) {
    std::string out = run({"showvminfo", name, "--machinereadable"}).output;
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "?";
    // The searched text VMState=" is 9 characters long, so this moves to the first letter of the
    // state.
    at += 9;
    return out.substr(at, out.find('"', at) - at);
  }

  std::string vm_log(const std::string& name) {
    return dir_.read("slot/" + name + "/Logs/VBox.log");
  }

  // The VM process id from VBox.log, waiting up to 5 s for the line.
  pid_t vm_pid(const std::string& name) {
    double deadline = now() + 5;
    while (now() < deadline) {
      std::string log = vm_log(name);
      size_t at = log.find("Process ID: ");
      if (at != std::string::npos) {
        // "Process ID: " has 12 characters, and atoi() stops at the first character after the
        // digits.
        pid_t pid = static_cast<pid_t>(atoi(log.c_str() + at + 12));
        // TearDown() force-kills only processes recorded here, which is why some tests call this
        // function and ignore its result.
        started_pids_.push_back(pid);
        return pid;
      }
      usleep(20 * 1000);
    }
    ADD_FAILURE() << "no Process ID line in VBox.log of " << name;
    return 0;
  }

  bool wait_for_state(const std::string& name, const std::string& state, double seconds) {
    double deadline = now() + seconds;
    while (now() < deadline) {
      if (vm_state(name) == state) return true;
      usleep(50 * 1000);
    }
    // One more look after the deadline, so that a state reached during the last sleep still
    // counts.
    return vm_state(name) == state;
  }

  // The state letter follows the program name, which is in parentheses and may itself contain
  // spaces or parentheses, hence the search for the last one. In "42 (VBox) S 1" the parenthesis
  // is at 8 and the state at 10. A process that is gone leaves the text empty and counts as not
  // alive, and so does a zombie, state Z.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
  }

  // Returns user plus system time, or -1 if the process has no stat file any more. The kernel
  // counts in clock ticks: 30 and 20 ticks at 100 per second make 0.5 s.
  static double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = paren + 2; i < text.size(); ++i) {
      if (text[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += text[i];
      }
    }
    // utime and stime are fields 14 and 15; fields[0] is field 3.
    return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
  }

  TempDir dir_;
  // While scenario_ is empty, run() passes no scenario to the program.
  std::string home_, slot_, scenario_;
  std::vector<pid_t> started_pids_;
};

TEST_F(StandIn, BuildsAVmThatLaterCallsSeeAndRegistersItAgainFromItsSettingsFile) {
  create_vm("zorva_1");
  ASSERT_EQ(run({"modifyvm", "zorva_1", "--cpus", "2", "--memory", "512", "--natpf1",
                 ",tcp,127.0.0.1,8080,,80"})
                .status,
            0);
  Result info = run({"showvminfo", "zorva_1", "--machinereadable"});
  EXPECT_NE(info.output.find("name=\"zorva_1\"\n"), std::string::npos);
  EXPECT_NE(info.output.find("VMState=\"poweroff\"\n"), std::string::npos);
  EXPECT_NE(info.output.find("cpus=2\n"), std::string::npos);
  EXPECT_NE(info.output.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/vm_image.vdi\""),
            std::string::npos);
  // The rule was given without a name, so one is made from the protocol, host port and guest port:
  // tcp_8080_80.
  EXPECT_NE(info.output.find("Forwarding(0)=\"tcp_8080_80,tcp,127.0.0.1,8080,,80\""),
            std::string::npos);
  Result disk = run({"showhdinfo", slot_ + "/vm_image.vdi"});
  EXPECT_EQ(disk.status, 0);
  EXPECT_NE(disk.output.find("In use by VMs:  zorva_1 (UUID: "), std::string::npos);

  // Unregistered without --delete, the settings file stays and can be registered again.
  ASSERT_EQ(run({"unregistervm", "zorva_1"}).status, 0);
  EXPECT_NE(run({"showvminfo", "zorva_1", "--machinereadable"})
                .output.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"),
            std::string::npos);
  // The CPU count set before unregistering must come back, which shows that modifyvm had saved it
  // in the settings file.
  ASSERT_EQ(run({"registervm", slot_ + "/zorva_1/zorva_1.vbox"}).status, 0);
  EXPECT_NE(run({"showvminfo", "zorva_1", "--machinereadable"}).output.find("cpus=2\n"),
            std::string::npos);
}

TEST_F(StandIn, AnswersMistakesAsVirtualBoxDoesWithACodeInParentheses) {
  create_vm("zorva_1");
  // This disk exists so that the row with port 5 fails because of the port; a missing file would
  // give the code 0x80bb0004 instead.
  dir_.write("slot/other.vdi", "x");
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {{"showvminfo", "nobody", "--machinereadable"}, "(0x80bb0001)"},
      {{"createvm", "--name", "zorva_1", "--basefolder", slot_, "--register"}, "(0x80bb0004)"},
      {{"storageattach", "zorva_1", "--storagectl", "Hard Disk Controller", "--port", "1",
        "--device", "0", "--type", "hdd", "--medium", slot_ + "/missing.vdi"},
       "(0x80bb0004)"},
      {{"storageattach", "zorva_1", "--storagectl", "Hard Disk Controller", "--port", "5",
        "--device", "0", "--type", "hdd", "--medium", slot_ + "/other.vdi"},
       "(0x80070057)"},
      {{"storagectl", "zorva_1", "--name", "Floppy Controller", "--remove"}, "(0x80bb0001)"},
      {{"closemedium", "disk", slot_ + "/vm_image.vdi"}, "(0x80bb000c)"},  // still attached
      {{"closemedium", "disk", slot_ + "/missing.vdi"}, "(0x80bb0004)"},
      {{"snapshot", "zorva_1", "restorecurrent"}, "(0x80bb0001)"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_NE(r.status, 0) << c.args[0];
    EXPECT_NE(r.output.find(c.code), std::string::npos) << c.args[0] << ":\n" << r.output;
  }
  // An empty snapshot list is told in words, unlike restorecurrent in the last row above, which
  // fails with a code.
  EXPECT_NE(run({"snapshot", "zorva_1", "list"}).output.find("does not have any snapshots"),
            std::string::npos);
}

TEST_F(StandIn, SomeMistakesHaveNoCodeAsInVirtualBox) {
  create_vm("zorva_1");
  // The table keeps a pointer into this string, so it must outlive the cases.
  const std::string not_running =
      "VBoxManage: error: Machine 'zorva_1' is not currently running.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* last_line;  // the usage text comes before a syntax error's line
  };
  const Case cases[] = {
      {{"controlvm", "zorva_1", "pause"}, 1, not_running.c_str()},
      {{"debugvm", "zorva_1", "statistics"}, 1, not_running.c_str()},
      {{"modifyvm", "zorva_1", "--no-such-option", "1"},
       2,
       "VBoxManage: error: Invalid parameter '--no-such-option'\n"},
      {{"frobnicate"}, 2, "VBoxManage: error: Invalid command 'frobnicate'\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    const std::string last(c.last_line);
    // Compares the end of the output. The size check comes first because the unsigned subtraction
    // would wrap around for output shorter than the expected line.
    EXPECT_TRUE(r.output.size() >= last.size() &&
                r.output.compare(r.output.size() - last.size(), last.size(), last) == 0)
        << c.args[0] << ":\n"
        << r.output;
    EXPECT_EQ(r.output.find("(0x"), std::string::npos) << c.args[0] << ":\n" << r.output;
    // Status 2 marks a command line that was not understood, and the usage text then opens the
    // output. Status 1 marks a valid command that failed.
    if (c.status == 2) {
      EXPECT_EQ(r.output.compare(0, 7, "Usage:\n"), 0) << r.output;
    }
  }
}

TEST_F(StandIn, ADiskHeldByAnotherVmIsRefusedAndNamesThatVm) {
  create_vm("zorva_old");
  ASSERT_EQ(run({"createvm", "--name", "zorva_new", "--basefolder", slot_, "--register"}).status,
            0);
  ASSERT_EQ(
      run({"storagectl", "zorva_new", "--name", "Hard Disk Controller", "--add", "ide"}).status, 0);
  Result attach =
      run({"storageattach", "zorva_new", "--storagectl", "Hard Disk Controller", "--port", "0",
           "--device", "0", "--type", "hdd", "--medium", slot_ + "/vm_image.vdi"});
  EXPECT_NE(attach.output.find("(0x80bb000c)"), std::string::npos) << attach.output;
  std::string info = run({"showvminfo", "zorva_old", "--machinereadable"}).output;
  // UUID=" has 6 characters and a UUID in text form has 36. The value ties the disk's owner in
  // showhdinfo to the older VM, not to the one just refused.
  std::string uuid = info.substr(info.find("UUID=\"") + 6, 36);
  EXPECT_NE(run({"showhdinfo", slot_ + "/vm_image.vdi"}).output.find("(UUID: " + uuid + ")"),
            std::string::npos);
}

TEST_F(StandIn, DeletingAVmRemovesItsFilesAndLeavesNothingRegistered) {
  create_vm("zorva_1");
  ASSERT_EQ(run({"snapshot", "zorva_1", "take", "zorva_0"}).status, 0);
  // This refusal must leave the VM registered, since the next call deletes it by name.
  EXPECT_NE(run({"unregistervm", "zorva_1"}).output.find("(0x80bb0007)"), std::string::npos)
      << "a VM with snapshots is unregistered only with --delete";
  ASSERT_EQ(run({"unregistervm", "zorva_1", "--delete"}).status, 0);
  EXPECT_EQ(run({"list", "vms"}).output, "");
  EXPECT_EQ(run({"list", "hdds"}).output, "");
  struct stat info;
  EXPECT_NE(stat((slot_ + "/vm_image.vdi").c_str(), &info), 0) << "the VM's own disk is deleted";
  EXPECT_NE(stat((slot_ + "/zorva_1").c_str(), &info), 0) << "the VM folder is removed";

  // Media closed without a VM: --delete removes the file, without it the file stays.
  dir_.write("slot/floppy.img", "f");
  dir_.write("slot/image.iso", "i");
  EXPECT_EQ(run({"closemedium", "floppy", slot_ + "/floppy.img", "--delete"}).status, 0);
  EXPECT_EQ(run({"closemedium", "dvd", slot_ + "/image.iso"}).status, 0);
  EXPECT_NE(stat((slot_ + "/floppy.img").c_str(), &info), 0);
  EXPECT_EQ(stat((slot_ + "/image.iso").c_str(), &info), 0);
}

// Each of the eight children makes two calls that change the registry, so sixteen updates compete.
// A call that read the registry, changed it and wrote it back without excluding the others would
// drop some of them.
TEST_F(StandIn, ConcurrentCallsLoseNoRegistration) {
  // Several tasks share one VirtualBox: every createvm must survive the others.
  const int count = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string name = "zorva_" + std::to_string(i);
      Result r = run({"createvm", "--name", name, "--basefolder", slot_, "--register"});
      Result m = run({"modifyvm", name, "--cpus", std::to_string(i % 4 + 1)});
      // A failed expectation in a forked child is not seen by the parent's test run, so the
      // outcome travels in the exit code. _exit() also skips the exit handlers and the output
      // buffers copied from the parent.
      _exit(r.status == 0 && m.status == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string vms = run({"list", "vms"}).output;
  for (int i = 0; i < count; ++i)
    EXPECT_NE(vms.find("\"zorva_" + std::to_string(i) + "\" {"), std::string::npos) << vms;
}

TEST_F(StandIn, VmProcessIsDetachedLogsAndFollowsPauseResumeAndPowerOff) {
  set_scenario("[vm]\nguest_log_interval = 0.2\ncpu_share = 0.5\nlifetime = 60\n");
  create_vm("zorva_1");
  double started = now();
  Result start = run({"startvm", "zorva_1", "--type", "headless"});
  ASSERT_EQ(start.status, 0) << start.output;
  // run() reads until nobody holds the output any more. A VM process that kept it open would hold
  // this call for up to its lifetime of 60 s.
  EXPECT_LT(now() - started, 3.0) << "startvm must not wait for the VM process to end";
  EXPECT_NE(start.output.find("successfully started"), std::string::npos);
  EXPECT_EQ(vm_state("zorva_1"), "running");
  pid_t pid = vm_pid("zorva_1");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  EXPECT_NE(getsid(pid), getsid(0)) << "the VM process runs in its own session";
  EXPECT_NE(run({"startvm", "zorva_1"}).output.find("(0x80bb0007)"), std::string::npos);
  EXPECT_NE(run({"modifyvm", "zorva_1", "--cpus", "1"}).output.find("(0x80bb0007)"),
            std::string::npos)
      << "the running VM holds its session";

  // This is three times the guest log interval of 0.2 s, so at least one line should have been
  // written.
  usleep(600 * 1000);
  EXPECT_NE(vm_log("zorva_1").find(" Guest Log: "), std::string::npos);

  ASSERT_EQ(run({"controlvm", "zorva_1", "pause"}).status, 0);
  EXPECT_EQ(vm_state("zorva_1"), "paused");
  // Gives the process time to settle into the pause before its CPU time is sampled.
  usleep(300 * 1000);
  double paused_cpu = cpu_seconds(pid);
  // At a share of 0.5, a VM that ignored the pause would use about 0.35 s of CPU in this time,
  // well above the limit of 0.05. The same figures apply after the resume, where the low limit
  // leaves room for a busy host.
  usleep(700 * 1000);
  EXPECT_LT(cpu_seconds(pid) - paused_cpu, 0.05) << "a paused VM uses no CPU";
  ASSERT_EQ(run({"controlvm", "zorva_1", "resume"}).status, 0);
  usleep(700 * 1000);
  EXPECT_GT(cpu_seconds(pid) - paused_cpu, 0.05) << "a running VM uses its share";

  Result off = run({"controlvm", "zorva_1", "poweroff"});
  ASSERT_EQ(off.status, 0) << off.output;
  EXPECT_EQ(vm_state("zorva_1"), "poweroff");
  reap_orphans();
  EXPECT_FALSE(alive(pid));
  // Every change of state is in the log, in VirtualBox's words, in order.
  const std::string log = vm_log("zorva_1");
  size_t at = 0;
  for (const char* line : {"Changing the VM state from 'POWERING_ON' to 'RUNNING'\n",
                           "Console: Machine state changed to 'Running'\n",
                           "Changing the VM state from 'RUNNING' to 'SUSPENDED'\n",
                           "Console: Machine state changed to 'Paused'\n",
                           "Changing the VM state from 'SUSPENDED' to 'RUNNING'\n",
                           "Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n",
                           "Changing the VM state from 'POWERING_OFF' to 'OFF'\n",
                           "Console: Machine state changed to 'PoweredOff'\n"}) {
    // Each search starts where the previous line was found, so a line that occurs only earlier
    // fails. After a miss, at is npos and the remaining lines fail too; the first failure is the
    // one to look at.
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << log;
  }
}

// Plays four ways for a VM to stop by its own doing after 0.3 s. In three of them the process
// exits with the code from the scenario; in the guru meditation it stays until it is powered off.
TEST_F(StandIn, VmEndsByItselfAsTheScenarioSays) {
  struct Case {
    const char* end;
    int exit_code;
    const char* state;
    bool process_stays;
  };
  const Case cases[] = {
      {"poweroff", 3, "poweroff", false},
      {"aborted", 1, "aborted", false},
      {"aborted-saved", 2, "aborted-saved", false},  // as 7.0 and later name it
      {"gurumeditation", 0, "gurumeditation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    set_scenario(std::string("[vm]\nrun_seconds = 0.3\nend = ") + c.end +
                 "\nexit_code = " + std::to_string(c.exit_code) + "\nlifetime = 30\n");
    std::string name = std::string("zorva_") + c.end;
    // The earlier VMs of this loop remain registered and keep their disks, so each case brings its
    // own disk file.
    dir_.write("slot/" + name + ".vdi", "d");
    create_vm(name, name + ".vdi");
    ASSERT_EQ(run({"startvm", name}).status, 0);
    pid_t pid = vm_pid(name);
    EXPECT_TRUE(wait_for_state(name, c.state, 5)) << vm_state(name);
    if (c.process_stays) {
      EXPECT_TRUE(alive(pid));
      EXPECT_EQ(run({"controlvm", name, "poweroff"}).status, 0);
    } else {
      int status = 0;
      // Adopted by this process: its exit code is visible here.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
  }
}

TEST_F(StandIn, GuestWritesItsFilesAndProgressIntoTheSharedFolder) {
  set_scenario(
      "[vm]\nrun_seconds = 1\nguest_log_interval = 0.25\nprogress_file = progress\n"
      "share_file = 0.3 trickle_1 <trickle>payload</trickle>\nlifetime = 30\n");
  create_vm("zorva_1");
  // The folder is created and shared before the VM starts, so the guest finds it from the
  // beginning.
  mkdir((slot_ + "/shared").c_str(), 0755);
  ASSERT_EQ(
      run({"sharedfolder", "add", "zorva_1", "--name", "shared", "--hostpath", slot_ + "/shared"})
          .status,
      0);
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  vm_pid("zorva_1");
  // The files are read only after the run has ended, when progress has reached its final value of
  // 1.0000.
  ASSERT_TRUE(wait_for_state("zorva_1", "poweroff", 5));
  EXPECT_EQ(dir_.read("slot/shared/trickle_1"), "<trickle>payload</trickle>");
  EXPECT_EQ(dir_.read("slot/shared/progress"), "1.0000\n");
}

TEST_F(StandIn, AKilledVmProcessShowsAsAbortedAndTheHardLifetimeEndsAPausedVm) {
  set_scenario("[vm]\nlifetime = 1.5\n");
  create_vm("zorva_1");
  dir_.write("slot/second.vdi", "d");
  create_vm("zorva_2", "second.vdi");
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  ASSERT_EQ(run({"startvm", "zorva_2"}).status, 0);
  pid_t first = vm_pid("zorva_1");
  pid_t second = vm_pid("zorva_2");
  ASSERT_GT(first, 0);  // kill(0) would end the whole process group
  ASSERT_GT(second, 0);
  kill(first, SIGKILL);
  // Reaping removes the process entirely, so the state is asked for when not even a zombie is
  // left. SIGKILL cannot be caught, so the process had no chance to record its own end and the
  // program has to notice its absence.
  waitpid(first, nullptr, 0);
  EXPECT_EQ(vm_state("zorva_1"), "aborted");
  ASSERT_EQ(run({"controlvm", "zorva_2", "pause"}).status, 0);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second) << "the lifetime holds while paused";
  EXPECT_EQ(vm_state("zorva_2"), "aborted");
  // An aborted VM starts again.
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  EXPECT_EQ(vm_state("zorva_1"), "running");
}

TEST_F(StandIn, AVmProcessEndsWhenItsUserHomeIsGone) {
  // A test that dies leaves its directory to be removed; its VMs must not run on.
  set_scenario("[vm]\nlifetime = 60\n");
  create_vm("zorva_1");
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  pid_t pid = vm_pid("zorva_1");
  // Renaming makes the home disappear from its path in a single step, with its files intact under
  // the other name.
  ASSERT_EQ(rename(home_.c_str(), (home_ + ".gone").c_str()), 0);
  int status = 0;
  double started = now();
  // A process that missed the change would keep this waiting until its lifetime of 60 s, and the
  // limit of 5 s below would then fail.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(now() - started, 5.0);
}

TEST_F(StandIn, SnapshotsKeepOneCurrentAndRestoreTheSavedGuest) {
  set_scenario("[vm]\nlifetime = 30\n");
  create_vm("zorva_1");
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  vm_pid("zorva_1");
  usleep(1200 * 1000);  // the VM process records its guest time once a second
  Result first = run({"snapshot", "zorva_1", "take", "zorva_10"});
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(run({"snapshot", "zorva_1", "take", "zorva_20"}).status, 0);
  std::string list = run({"snapshot", "zorva_1", "list"}).output;
  size_t older = list.find("Name: zorva_10 (UUID: ");
  size_t newer = list.find("Name: zorva_20 (UUID: ");
  ASSERT_NE(older, std::string::npos) << list;
  ASSERT_NE(newer, std::string::npos) << list;
  // Finds the first asterisk in the list and requires it to be the last character of the zorva_20
  // line. A mark left on the older snapshot, listed before it, would be found first.
  EXPECT_EQ(list.find('*'), list.find('\n', newer) - 1) << "only the newest is current:\n" << list;
  // "Name: zorva_10 (UUID: " is 22 characters long, and the 36 characters of the UUID follow.
  // Deleting by UUID also shows that a snapshot need not be named.
  std::string old_id = list.substr(older + 22, 36);
  EXPECT_EQ(run({"snapshot", "zorva_1", "delete", old_id}).status, 0);
  list = run({"snapshot", "zorva_1", "list"}).output;
  EXPECT_EQ(list.find("zorva_10"), std::string::npos) << list;
  EXPECT_NE(list.find("zorva_20 (UUID: "), std::string::npos) << list;

  EXPECT_NE(run({"snapshot", "zorva_1", "restorecurrent"}).output.find("(0x80bb0007)"),
            std::string::npos)
      << "a running VM cannot be restored";
  ASSERT_EQ(run({"controlvm", "zorva_1", "poweroff"}).status, 0);
  Result restore = run({"snapshot", "zorva_1", "restorecurrent"});
  ASSERT_EQ(restore.status, 0) << restore.output;
  EXPECT_EQ(vm_state("zorva_1"), "saved");
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  vm_pid("zorva_1");
  // The line comes only with guest time saved (how much of it the VM process
  // counted before the snapshot depends on the host's load), a moment after
  // the process id.
  const std::string restored = "Guest restored from saved state at 00:00:0";
  // Waits up to about 5 s, in 100 steps of 50 ms.
  for (int i = 0; i < 100 && vm_log("zorva_1").find(restored) == std::string::npos; ++i) {
    usleep(50 * 1000);
  }
  EXPECT_NE(vm_log("zorva_1").find(restored), std::string::npos) << vm_log("zorva_1");
  EXPECT_NE(dir_.read("slot/zorva_1/Logs/VBox.log.1"), "") << "the previous run's log is kept";
}

TEST_F(StandIn, ScenarioRulesAnswerMatchingCallsTheGivenNumberOfTimes) {
  set_scenario(
      "[vm]\nlifetime = 30\n"
      "[rule]\n"
      "match = controlvm * pause\n"
      "times = 2\n"
      "output = VBoxManage: error: The machine is already locked for a session "
      "(0x80bb0007)\n"
      "[rule]\n"
      "match = showvminfo\n"
      "times = 1\n"
      "output = RPC_S_SERVER_UNAVAILABLE\n"
      "exit = 1\n"
      "[rule]\n"
      "match = startvm\n"
      "log = VERR_VMX_NO_VMX\n"
      "then = run\n"
      "[rule]\n"
      "match = debugvm\n"
      "output = VBoxManage: error: Machine 'zorva_1' is not currently running.\n");
  // Creating the VM uses none of the commands matched by the rules, so their counts are untouched.
  create_vm("zorva_1");
  // This has to be the first showvminfo call. vm_state() runs the same command and would otherwise
  // use up the rule and return "?".
  Result rpc = run({"showvminfo", "zorva_1", "--machinereadable"});
  EXPECT_EQ(rpc.output, "RPC_S_SERVER_UNAVAILABLE\n");
  EXPECT_EQ(rpc.status, 1);
  // The rule gives no exit value; the error line in its output is enough to make the status 1.
  EXPECT_EQ(run({"debugvm", "zorva_1", "statistics"}).status, 1) << "an error line fails the call";
  EXPECT_EQ(vm_state("zorva_1"), "poweroff") << "the rule was used up";
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0) << "then = run carries out the command";
  vm_pid("zorva_1");
  EXPECT_NE(vm_log("zorva_1").find("VERR_VMX_NO_VMX"), std::string::npos);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result locked = run({"controlvm", "zorva_1", "pause"});
    EXPECT_NE(locked.output.find("(0x80bb0007)"), std::string::npos);
    EXPECT_EQ(locked.status, 1);
    // The rule answered in place of the command, so the VM was not paused. The third call finds
    // the rule used up and reaches the real command.
    EXPECT_EQ(vm_state("zorva_1"), "running");
  }
  EXPECT_EQ(run({"controlvm", "zorva_1", "pause"}).status, 0);
  EXPECT_EQ(vm_state("zorva_1"), "paused");
}

TEST_F(StandIn, ADelayedRuleAnswersLateWithoutHoldingUpOtherCalls) {
  // The pattern includes --description, so only the slow call below is delayed.
  set_scenario("[rule]\nmatch = modifyvm * --description\ndelay = 1.5\nthen = run\n");
  create_vm("zorva_1");
  double start = now();
  Result slow;
  std::thread late([&] { slow = run({"modifyvm", "zorva_1", "--description", "late"}); });
  // Lets the thread's call get under way, so that the quick one really overlaps with it.
  usleep(300 * 1000);
  Result quick = run({"showvminfo", "zorva_1", "--machinereadable"});
  double quick_done = now() - start;
  // slow is written by the thread and may be read only after this join.
  late.join();
  double slow_done = now() - start;
  EXPECT_EQ(quick.status, 0) << quick.output;
  // The clock started before the thread, so a call held up until the delay of 1.5 s had passed
  // could not finish below 1.4.
  EXPECT_LT(quick_done, 1.4) << "the other call waited for the delayed one";
  EXPECT_GE(slow_done, 1.5);
  EXPECT_EQ(slow.status, 0) << slow.output;
  EXPECT_NE(run({"showvminfo", "zorva_1", "--machinereadable"}).output.find("description=\"late\""),
            std::string::npos)
      << "then = run carried the command out";
}

TEST_F(StandIn, ALingeringRuleLeavesTheOutputOpenAfterTheCall) {
  set_scenario("[rule]\nmatch = showvminfo\nlinger = 1.5\nthen = run\n");
  create_vm("zorva_1");
  double start = now();
  // The status belongs to the program itself, while the duration includes whatever still holds its
  // output. That is why the call can succeed and yet take at least 1.5 s.
  Result r = run({"showvminfo", "zorva_1", "--machinereadable"});
  EXPECT_GE(now() - start, 1.5) << "reading to the end waits for the process left behind";
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("VMState=\"poweroff\""), std::string::npos) << r.output;
}

TEST_F(StandIn, HostSettingsShapeTheQueries) {
  set_scenario(
      "[host]\nversion = 4.2.18r88780\nvboxdrv = missing\nextpack = oracle\n"
      "guest_additions = /opt/VBoxGuestAdditions.iso\nprocessors = 3\n"
      "[vm]\nrefuse_poweroff = error\n");
  // VirtualBox's wrapper warns before every command's own output.
  std::string version = run({"--version"}).output;
  EXPECT_EQ(version.find("WARNING: The vboxdrv kernel module is not loaded."), 0u) << version;
  EXPECT_NE(version.find("sudo /etc/init.d/vboxdrv setup"), std::string::npos) << version;
  // The expected text is 14 characters with both newlines, so the version must stand alone on the
  // last line, after the warning.
  EXPECT_EQ(version.substr(version.size() - 14), "\n4.2.18r88780\n");
  std::string host = run({"list", "hostinfo"}).output;
  EXPECT_NE(host.find("Processor count: 3\n"), std::string::npos);
  EXPECT_EQ(host.find("WARNING: The vboxdrv kernel module is not loaded."), 0u);
  std::string packs = run({"list", "extpacks"}).output;
  EXPECT_NE(packs.find("Oracle VM VirtualBox Extension Pack"), std::string::npos);
  EXPECT_NE(packs.find("VBoxVRDP"), std::string::npos);
  EXPECT_NE(run({"list", "systemproperties"})
                .output.find("Default Guest Additions ISO:     /opt/VBoxGuestAdditions.iso\n"),
            std::string::npos);
  create_vm("zorva_1");
  Result start = run({"startvm", "zorva_1"});
  EXPECT_NE(start.output.find("(0x80004005)"), std::string::npos) << "no kernel driver, no VM";
  // The failed start still leaves a log that names the cause.
  EXPECT_NE(vm_log("zorva_1").find("VERR_VM_DRIVER_NOT_INSTALLED"), std::string::npos);

  // The new text has no [host] section, so the driver counts as loaded again and the same VM can
  // start.
  set_scenario("[vm]\nrefuse_poweroff = error\nlifetime = 30\n");
  ASSERT_EQ(run({"startvm", "zorva_1"}).status, 0);
  // Recording the process matters here: the scenario still refuses poweroff during TearDown(), so
  // only the kill ends it.
  pid_t pid = vm_pid("zorva_1");
  EXPECT_NE(run({"controlvm", "zorva_1", "poweroff"}).output.find("(0x80004005)"),
            std::string::npos);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(vm_state("zorva_1"), "running");
}

// What each VirtualBox version and package prints where vmtender reads it:
// the missing driver's warning and the remote desktop pack's name.
TEST_F(StandIn, WordingFollowsTheVersionAndPackagePlayed) {
  struct Case {
    const char* host;
    const char* warning;  // the warning's first line
    const char* setup;    // what it tells to run, or null
    const char* extpack;  // the pack's name line
  } cases[] = {
      {"version = 5.0.40r115130\n", "WARNING: The vboxdrv kernel module is not loaded.",
       "sudo /sbin/rcvboxdrv setup", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"version = 7.0.14r161095\n", "WARNING: The vboxdrv kernel module is not loaded.",
       "sudo /sbin/vboxconfig", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"version = 7.1.4r165100\n", "WARNING: The vboxdrv kernel module is not loaded.",
       "sudo /sbin/vboxconfig", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
      {"version = 6.1.16_Ubuntur140961\npackage = distribution\n",
       "WARNING: The character device /dev/vboxdrv does not exist.", nullptr,
       "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The row's text goes last so that its lines still belong to the [host] section.
    set_scenario(std::string("[host]\nvboxdrv = missing\nextpack = oracle\n") + c.host);
    std::string version = run({"--version"}).output;
    EXPECT_EQ(version.find(c.warning), 0u) << version;
    // The distribution's package has no setup command to look for, so its row carries a null
    // pointer.
    if (c.setup) {
      EXPECT_NE(version.find(c.setup), std::string::npos) << version;
    }
    std::string packs = run({"list", "extpacks"}).output;
    EXPECT_NE(packs.find(c.extpack), std::string::npos) << packs;
    EXPECT_EQ(packs.find(c.warning), 0u);
  }
  // Without "vboxdrv = missing" the output must be the version and nothing else. The extension
  // pack splits the same string at the r: 7.1.4 becomes its version and 165100 its revision.
  set_scenario("[host]\nversion = 7.1.4r165100\nextpack = oracle\n");
  EXPECT_EQ(run({"--version"}).output, "7.1.4r165100\n") << "no warning with the driver";
  EXPECT_NE(
      run({"list", "extpacks"}).output.find("Version:        7.1.4\nRevision:       165100\n"),
      std::string::npos);
}

// Calls that name an unknown VM or lack arguments are logged too. An argument that is empty or
// contains a space or an asterisk appears in quotes, the others bare. The last call is made
// without -q, and its line shows none.
TEST_F(StandIn, CallLogHasOneLinePerCallWithItsArgumentsAsGiven) {
  run({"--version"});
  run({"debugvm", "some vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
  run({"storageattach", "x", "--setuuid", ""}, false);
  EXPECT_EQ(dir_.read("home/calls.log"),
            "-q --version\n"
            "-q debugvm \"some vm\" statistics --pattern \"/Devices/*/ReceiveBytes\"\n"
            "storageattach x --setuuid \"\"\n");
}

}  // namespace
