// What vmtender inherits from the process that starts it: a parent that
// ignores SIGCHLD passes that on across exec, and with it ignored the kernel
// reaps every child at once, so no wait for a hypervisor tool or a VM process
// could see its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

TEST(InheritedSignals, AnIgnoredSigchldDoesNotHoldUpTheWaitsForChildren) {
  std::string qemu;
  if (!find_on_path("qemu-system-x86_64", qemu)) GTEST_SKIP() << "no QEMU on PATH";
  TempDir home;
  // --doctor qemu asks QEMU's programs their version, and waits for each end.
  std::vector<std::string> args = {VMTENDER_PROGRAM, "--doctor", "qemu", "--quiet"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path()};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child inherits SIGCHLD ignored; our own wait then ends with ECHILD
  // once it has ended, its status gone.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &before);
  const double start = wall_time();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (spawned == 0) waitpid(pid, nullptr, 0);
  const double seconds = wall_time() - start;
  sigaction(SIGCHLD, &before, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // A call held to its time limit takes 20 s.
  EXPECT_LT(seconds, 10) << "the doctor's calls waited for their time limits";
}

}  // namespace
