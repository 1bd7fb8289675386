// The VM watch: the state lines of VirtualBox's log, the log's new lines read
// once (from the start of a log that replaced it), and the VM's process held
// until it ends.
#include "vm/vm_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

TEST(VmWatch, LogLinesShowAStateChangeOrAGuruMeditation) {
  struct Case {
    const char* line;
    bool change;
  } cases[] = {
      {"00:00:05.123 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n", true},
      {"00:00:05.123 Changing the VM state from 'RUNNING' to 'SUSPENDED'.\n", true},  // older
      {"00:00:05.200 Console: Machine state changed to 'Paused'\n", true},
      {"00:00:09.000 !!         VCPU0: Guru Meditation -2701 (VERR_PAGE_TABLE_NOT_PRESENT)\n",
       true},
      {"00:00:06.000 VMMDev: Guest Log: stand-in guest: 5 s of work done\n", false},
      {"00:00:06.000 VMMDev: Guest Log: the VM state is fine\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_lines_show_state_change(c.line), c.change) << c.line;
  }
}

void append(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "a");
  ASSERT_TRUE(f);
  fputs(text.c_str(), f);
  fclose(f);
}

// Each look reads only what was added since the last one; a line shows once
// it is whole; a log that VirtualBox replaced (the VM started again) is read
// from its start.
TEST(VmWatch, NewLinesAreReadOnceAndAReplacedLogFromItsStart) {
  TempDir folder;
  const std::string log = folder.file("VBox.log");
  append(log, "00:00:00.1 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
  VM_WATCH watch;
  ASSERT_TRUE(watch.watch_log(folder.path(), "VBox.log"));
  bool touched = false;
  EXPECT_TRUE(watch.log_shows_change(touched)) << "the first look reads the log as it stands";
  EXPECT_TRUE(touched);
  EXPECT_FALSE(watch.log_shows_change(touched)) << "nothing since";
  EXPECT_FALSE(touched);
  append(log, "00:00:01.0 Guest Log: work\n");
  EXPECT_FALSE(watch.log_shows_change(touched)) << "a line that is no state change";
  EXPECT_TRUE(touched);

  append(log, "00:00:03.0 Changing the VM state from 'RUNNING' to 'SUSP");
  EXPECT_FALSE(watch.log_shows_change(touched)) << "half a line";
  append(log, "ENDED'\n");
  EXPECT_TRUE(watch.log_shows_change(touched)) << "the line completed";
  append(log, "00:00:04.0 Guest Log: work\n");
  EXPECT_FALSE(watch.log_shows_change(touched)) << "a state line is seen once";

  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, "00:00:00.1 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
  EXPECT_TRUE(watch.log_shows_change(touched)) << "the new log's first lines";
}

TEST(VmWatch, AMissingFolderCannotBeWatched) {
  TempDir folder;
  VM_WATCH watch;
  EXPECT_FALSE(watch.watch_log(folder.file("Logs"), "VBox.log"));
  bool touched = false;
  EXPECT_TRUE(watch.log_shows_change(touched)) << "unwatched: every look may show a change";
}

double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST(VmWatch, AHeldProcessIsSeenToEndAsItEnds) {
  char arg0[] = "sleep";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  VM_WATCH watch;
  EXPECT_FALSE(watch.hold_process(pid, [] { return false; })) << "not confirmed";
  EXPECT_FALSE(watch.holding_process());
  {
    ScopedNoProcessFds old_kernel;
    EXPECT_FALSE(watch.hold_process(pid, [] { return true; }));
  }
  ASSERT_TRUE(watch.hold_process(pid, [] { return true; }));
  EXPECT_GE(watch.process_fd(), 0);
  EXPECT_FALSE(watch.process_ended());
  EXPECT_FALSE(watch.wait_for_process_end(0.05));
  kill(pid, SIGKILL);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_TRUE(watch.wait_for_process_end(10));
  EXPECT_LT(seconds_since(start), 1);
  EXPECT_TRUE(watch.process_ended());
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
