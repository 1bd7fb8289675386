// Start-up, finish, temporary exit and the slot lock, each run in a child
// process in its own slot directory.
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <string>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "runtime/channel.h"
#include "runtime/diagnostics.h"
#include "runtime/lockfile.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer_thread.h"
#include "tests/runtime/child_run.h"
#include "tests/support/temp_dir.h"

namespace {

// Control requests only raise flags in runtime_status under these options, so a child started with
// them keeps running until the test ends it. The tests that need the runtime itself to end the
// task use zorva_init_defaults() instead.
RUNTIME_OPTIONS driver_start_options() {
  RUNTIME_OPTIONS o;
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.handle_control_msgs = 1;
  return o;
}

// Init data that points the task at the mapped segment.
void write_mapped_slot(const TempDir& slot, const std::string& extra = "") {
  // The key -1 sends the task to the file zorva_mmap_file in its working directory. The text in
  // extra lands inside the root element, next to the key.
  slot.write("init_data.xml",
             "<app_init_data>\n<shm_key>-1</shm_key>\n" + extra + "</app_init_data>\n");
  void* p = nullptr;
  // A failed ASSERT here returns from this helper only, not from the test that called it. The file
  // outlives the detach, and the child attaches it later by name.
  ASSERT_EQ(create_shmem_mmap(slot.file("zorva_mmap_file").c_str(), sizeof(SHM_SEGMENT), &p), 0);
  detach_shmem_mmap(p, sizeof(SHM_SEGMENT));
}

// What waits on a channel of the slot's mapped segment.
std::string channel_text(const TempDir& slot, size_t offset) {
  // The child maps the file shared, so its writes can be read from the file even after it has
  // exited. A channel takes 1024 bytes: a first byte that is nonzero while a message waits, then
  // the text up to its NUL. Offset 5120 = 5 * 1024 is where the task's status messages go.
  std::string seg = slot.read("zorva_mmap_file");
  if (seg.size() < offset + 1024 || seg[offset] == 0) return "";
  return std::string(seg.c_str() + offset + 1);
}

bool exists(const TempDir& slot, const char* name) {
  struct stat st;
  return stat(slot.file(name).c_str(), &st) == 0;
}

// A finish pause short enough for tests, long enough for the timer thread's
// last status.
void short_sleep(double seconds) {
  // The cap also keeps the timespec valid: tv_sec is fixed at 0, so tv_nsec has to stay below 1e9.
  // A pause of 10 s becomes 0.3 s, one of 0.5 s is kept.
  double s = seconds >= 1 ? 0.3 : seconds;
  struct timespec ts = {0, static_cast<long>(s * 1e9)};
  // A signal cuts nanosleep short and leaves the remaining time in ts, so the next round sleeps
  // just the rest.
  while (nanosleep(&ts, &ts) < 0) {
  }
}

// A check that fails in the child cannot fail the test directly. It leaves its trace in the file
// child_failed, which TearDown reads from the slot. Tests that make a TempDir of their own are not
// covered by this and depend on the exit status they compare.
class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(slot.read("child_failed"), ""); }
  TempDir slot;
};

}  // namespace

TEST_F(StartupTest, WithoutInitDataTheTaskRunsStandaloneButStillTakesTheLock) {
  int status = run_in_child(slot.path(), [] {
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    CHILD_CHECK(zorva_is_standalone());
    // The options asked for the heartbeat watch, but standalone there is no client to send one.
    // Left on, the watch would report the client lost after its timeout.
    CHILD_CHECK(!runtime_state.options.watch_heartbeat);
    CHILD_CHECK(runtime_state.segment == nullptr);
    CHILD_CHECK(zorva_report_app_status(1, 1, 0.5) == 0);
    struct stat st;
    CHILD_CHECK(stat("zorva_lockfile", &st) == 0);
    stop_timer_thread();
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_NE(
      slot.read("stderr.txt").find("Can't open init data file - running in standalone mode\n"),
      std::string::npos);
}

TEST_F(StartupTest, UnparsableInitDataMeansStandalone) {
  slot.write("init_data.xml", "<not_init_data/>\n");
  int status = run_in_child(slot.path(), [] {
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    CHILD_CHECK(zorva_is_standalone());
    stop_timer_thread();
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_NE(slot.read("stderr.txt").find("Can't parse init data file - running in standalone mode"),
            std::string::npos);
}

TEST_F(StartupTest, MappedSegmentIsAttachedAndUnusableOnesMeanStandalone) {
  struct Case {
    const char* name;
    int mapping_size;  // -1: no mapping file
    bool standalone;
  };
  const Case cases[] = {
      {"full segment", 8192, false},
      {"no mapping file", -1, true},
      {"empty mapping file", 0, true},
      {"mapping shorter than the channels", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("init_data.xml", "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
    // The zero bytes make all channels of the full segment start out empty. Size 0 still creates
    // the file, which is a different case from having none.
    if (c.mapping_size >= 0) dir.write("zorva_mmap_file", std::string(c.mapping_size, '\0'));
    bool standalone = c.standalone;
    int status = run_in_child(dir.path(), [standalone] {
      CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
      CHILD_CHECK(zorva_is_standalone() == standalone);
      // Standalone mode and a null segment go together, and a mapping that is too short must not
      // stay attached.
      CHILD_CHECK((runtime_state.segment != nullptr) == !standalone);
      CHILD_CHECK(runtime_state.options.watch_heartbeat == !standalone);
      stop_timer_thread();
    });
    EXPECT_EQ(exit_code(status), 0) << dir.read("child_failed");
    if (c.standalone) {
      EXPECT_NE(
          dir.read("stderr.txt").find("Can't set up shared mem: -1. Will run in standalone mode."),
          std::string::npos);
    }
  }
}

TEST_F(StartupTest, ReadsCountersFromInitDataAndAnswersTheClient) {
  write_mapped_slot(
      slot, "<wu_cpu_time>120.5</wu_cpu_time>\n<checkpoint_period>60</checkpoint_period>\n");
  int status = run_in_child(slot.path(), [] {
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    CHILD_CHECK(!zorva_is_standalone());
    // The countdown starts at the period from the init data and drops once a second, so this check
    // has to follow start-up directly.
    CHILD_CHECK(runtime_state.checkpoint_countdown == 60);
    double cpu = 0;
    zorva_wu_cpu_time(cpu);
    CHILD_CHECK(cpu == 120.5);
    // -1 means that the application has not reported a fraction yet.
    CHILD_CHECK(zorva_get_fraction_done() == -1);
    APP_INIT_DATA* none = nullptr;
    (void)none;
    // A suspend request reaches runtime_status through the running thread.
    CHILD_CHECK(channel_send(runtime_state.segment.load()->control_request, "<suspend/>"));
    // The timer thread takes the message on its own tick, so the test polls for up to 100 * 10 ms
    // = 1 s.
    for (int i = 0; i < 100 && !runtime_status.client_suspended; i++) usleep(10000);
    CHILD_CHECK(runtime_status.client_suspended == 1);
    CHILD_CHECK(zorva_report_app_status_ex(5, 4, 0.25, 77, 0, 0) == 0);
    stop_timer_thread();
  });
  EXPECT_EQ(exit_code(status), 0);
  // No client empties the channel, so the status sent by the child is still waiting there after
  // its exit.
  EXPECT_NE(channel_text(slot, 5120).find("<other_pid>77</other_pid>"), std::string::npos);
}

TEST_F(StartupTest, RereadFlagSurvivesASecondStartUpAndTheOthersAreCleared) {
  int status = run_in_child(slot.path(), [] {
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    // The flags are set by hand here, as control messages would set them, so that the second
    // start-up finds all three raised.
    runtime_status.reread_init_data = 1;
    runtime_status.quit_requested = 1;
    runtime_status.client_suspended = 1;
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    CHILD_CHECK(runtime_status.reread_init_data == 1);
    CHILD_CHECK(runtime_status.quit_requested == 0);
    CHILD_CHECK(runtime_status.client_suspended == 0);
    stop_timer_thread();
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST_F(StartupTest, FinishZeroLeavesEmptyMarkerAndLastStatus) {
  write_mapped_slot(slot);
  int status = run_in_child(slot.path(), [] {
    // An empty hook would not do here: the pause inside zorva_finish is the time in which the
    // timer thread sends the last status checked below.
    set_sleep_hook(short_sleep);
    CHILD_CHECK(zorva_init_defaults() == 0);
    zorva_finish(0);
  });
  EXPECT_EQ(exit_code(status), 0);
  // Reading a missing file gives "" as well, so the empty content proves nothing without this
  // check.
  EXPECT_TRUE(exists(slot, "zorva_finish_called"));
  EXPECT_EQ(slot.read("zorva_finish_called"), "");
  EXPECT_FALSE(exists(slot, "zorva_lockfile"));  // released and removed
  EXPECT_NE(slot.read("stderr.txt").find("called zorva_finish(0)\n"), std::string::npos);
  // The timer thread's last status reports the task as done.
  EXPECT_NE(channel_text(slot, 5120).find("<fraction_done>1.000000e+00</fraction_done>"),
            std::string::npos)
      << channel_text(slot, 5120);
}

TEST_F(StartupTest, FinishWithFailureExitsWithItAndLeavesNoMarker) {
  int status = run_in_child(slot.path(), [] {
    set_sleep_hook([](double) {});
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    zorva_finish(1);
  });
  // The status passes through unchanged, and the marker is kept for a finish with status 0.
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_FALSE(exists(slot, "zorva_finish_called"));
}

TEST_F(StartupTest, TemporaryExitWritesDelayReasonAndNotice) {
  struct Case {
    const char* reason;
    bool notice;
    const char* file;
  };
  // The lines are told apart by position: delay in seconds, reason, then the word notice. Without
  // a reason, a notice line would stand in the reason's place.
  const Case cases[] = {
      {nullptr, true, "86400\n"},  // the notice line needs a reason
      {"VM job unmanageable", false, "86400\nVM job unmanageable\n"},
      {"VM job unmanageable", true, "86400\nVM job unmanageable\nnotice\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int status = run_in_child(dir.path(), [&c] {
      CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
      zorva_temporary_exit(86400, c.reason, c.notice);
      // Reached only if the call returned. The odd status then fails the check for 0, which the
      // temporary exit itself uses.
      _exit(98);
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_EQ(dir.read("zorva_temporary_exit"), c.file);
  }
}

TEST_F(StartupTest, TemporaryExitThatCannotWriteItsFileReturns) {
  // The text goes to a .tmp file first and is then renamed. A directory under the final name lets
  // the write succeed and makes the rename fail, hence ERR_RENAME.
  ASSERT_EQ(mkdir(slot.file("zorva_temporary_exit").c_str(), 0755), 0);
  int status = run_in_child(slot.path(), [] {
    set_sleep_hook([](double) {});
    CHILD_CHECK(zorva_temporary_exit(600, "x", false) == ERR_RENAME);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_FALSE(exists(slot, "zorva_temporary_exit.tmp"));
}

// On a full disk (here a file-size limit) the temporary exit file is there
// whole or not at all: a failed try leaves nothing, a later try that finds
// room writes it, and when none does the call returns and the task goes on.
TEST_F(StartupTest, TemporaryExitOnAFullDiskIsWrittenWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool room_later;
    int status;  // 42: the call returned
  };
  const Case cases[] = {{"room again after a pause", true, 0}, {"no room", false, 42}};
  const std::string reason(1000, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The sleep hook captures nothing, so it reads its case from a static. A static is initialised
    // once, not per round, so it is assigned anew before each fork.
    static bool room_later;
    room_later = c.room_later;
    int status = run_in_child(dir.path(), [&reason] {
      CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
      // By default SIGXFSZ would kill the child at the limit. Ignored, the write fails with "File
      // too large" instead.
      signal(SIGXFSZ, SIG_IGN);
      // The file needs 6 + 1000 + 1 = 1007 bytes, so 600 lets a part of it through before the
      // write fails. The hard limit stays infinite so that the hook can raise the soft one again.
      // The limit holds for stderr.txt too, so the log lines checked below have to fit in it.
      struct rlimit small = {600, RLIM_INFINITY};
      CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &small) == 0);
      set_sleep_hook([](double) {
        struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
        if (room_later) setrlimit(RLIMIT_FSIZE, &none);
      });
      // With room later, the second try succeeds and the call ends the process with 0, so the
      // comparison is never reached. Without room it returns ERR_FWRITE and the child goes on to
      // 42.
      CHILD_CHECK(zorva_temporary_exit(86400, reason.c_str(), false) == ERR_FWRITE);
      _exit(42);
    });
    EXPECT_EQ(exit_code(status), c.status) << dir.read("child_failed");
    EXPECT_EQ(dir.read("zorva_temporary_exit"), c.room_later ? "86400\n" + reason + "\n" : "");
    EXPECT_FALSE(exists(dir, "zorva_temporary_exit.tmp"));
    std::string log = dir.read("stderr.txt");
    EXPECT_NE(log.find("Can't write zorva_temporary_exit (try 1 of 3): File too large\n"),
              std::string::npos)
        << log;
    // The hook makes room in the pause after try 1, so a third try is logged only in the case
    // without room.
    EXPECT_EQ(log.find("(try 3 of 3)") != std::string::npos, !c.room_later) << log;
  }
}

// A finish marker that cannot be written: zorva_finish says so and exits all
// the same; zorva_try_finish tells the caller, and the task runs on as before.
TEST_F(StartupTest, FinishMarkerThatCannotBeWrittenIsReported) {
  ASSERT_EQ(mkdir(slot.file("zorva_finish_called").c_str(), 0755), 0);  // in the way
  int status = run_in_child(slot.path(), [] {
    set_sleep_hook([](double) {});
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    zorva_finish(0);
  });
  EXPECT_EQ(exit_code(status), 0);
  std::string log = slot.read("stderr.txt");
  EXPECT_NE(log.find("Can't write zorva_finish_called (try 3 of 3): Is a directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Exiting without zorva_finish_called\n"), std::string::npos) << log;

  status = run_in_child(slot.path(), [] {
    set_sleep_hook([](double) {});
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    zorva_fraction_done(0.25);
    CHILD_CHECK(zorva_try_finish(0) == ERR_RENAME);
    // A finish that succeeds reports the fraction as 1. After a failed one the application's own
    // value has to be in place.
    CHILD_CHECK(zorva_get_fraction_done() == 0.25);
    // Either flag left set would silence the timer thread: finishing makes it send one last status
    // and then disable itself.
    CHILD_CHECK(!runtime_state.finishing && !runtime_state.timer_disabled);
    CHILD_CHECK(slot_lock_held());
    // A full exit through the runtime shows that it still works after the failed finish.
    zorva_temporary_exit(86400);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(slot.read("zorva_temporary_exit"), "86400\n");
  EXPECT_FALSE(exists(slot, "zorva_finish_called.tmp"));
}

TEST_F(StartupTest, SlotLockHeldElsewhereWaitsOnceThenExitsTemporarily) {
  FILE_LOCK other;
  // The test process holds the lock while the child runs, so the child's second try fails like the
  // first.
  ASSERT_EQ(other.lock(slot.file("zorva_lockfile").c_str()), 0);
  int status = run_in_child(slot.path(), [] {
    static double slept;
    // The hook returns at once, so the 35 s wait costs the test no time.
    set_sleep_hook([](double s) { slept += s; });
    zorva_init_with_options(driver_start_options());
    _exit(98);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(slot.read("zorva_temporary_exit"), "600\nWaiting to acquire lock\n");
  std::string log = slot.read("stderr.txt");
  EXPECT_NE(log.find("Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
  EXPECT_TRUE(exists(slot, "zorva_lockfile"));  // still the other holder's
}

TEST_F(StartupTest, SlotLockFreedDuringTheWaitIsTaken) {
  // The holder is a child that lets go while the task waits.
  int status = run_in_child(slot.path(), [] {
    // Over ready the holder says that it has the lock; over go the task tells it to let go.
    int ready[2], go[2];
    CHILD_CHECK(pipe(ready) == 0 && pipe(go) == 0);
    pid_t holder = fork();
    if (holder == 0) {
      FILE_LOCK lock;
      lock.lock("zorva_lockfile");
      char c = 0;
      (void)!write(ready[1], &c, 1);
      (void)!read(go[0], &c, 1);  // ends once told to
      _exit(0);
    }
    char c;
    // Blocks until the lock is held. Without this, start-up could win the lock and never enter the
    // wait under test.
    CHILD_CHECK(read(ready[0], &c, 1) == 1);
    static int release_fd;
    static pid_t holder_pid;
    release_fd = go[1];
    holder_pid = holder;
    set_sleep_hook([](double) {
      char byte = 0;
      (void)!write(release_fd, &byte, 1);
      // Once the holder has been reaped its lock is gone, so the retry after this pause cannot
      // come too early.
      waitpid(holder_pid, nullptr, 0);
    });
    CHILD_CHECK(zorva_init_with_options(driver_start_options()) == 0);
    stop_timer_thread();
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_NE(slot.read("stderr.txt").find("waiting 35s"), std::string::npos);
  EXPECT_FALSE(exists(slot, "zorva_temporary_exit"));
}

// With act_on_control the runtime ends the task on a quit while the
// application is anywhere, here holding a lock that its own at-exit work
// needs: ending the process must wait for nothing the application holds.
TEST_F(StartupTest, QuitCarriedOutByTheRuntimeWaitsForNoLockOfTheApplication) {
  write_mapped_slot(slot);
  int status = run_in_child(
      slot.path(),
      [] {
        static std::mutex app_mutex;
        // Handlers registered with atexit run on exit() but not on _exit(). If the timer thread
        // ended the task through exit(), this one would block on the mutex that the main thread
        // holds below, and the process would hang.
        atexit([] { std::lock_guard<std::mutex> guard(app_mutex); });
        CHILD_CHECK(zorva_init_defaults() == 0);
        std::lock_guard<std::mutex> guard(app_mutex);
        CHILD_CHECK(channel_send(runtime_state.segment.load()->control_request, "<quit/>"));
        // Keeps the mutex held for up to 100 * 0.1 s = 10 s, far longer than the thread needs to
        // see the quit.
        for (int i = 0; i < 100; i++) usleep(100000);
        _exit(98);  // the quit was never carried out
      },
      20);
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_FALSE(exists(slot, "zorva_lockfile"));  // released on the way out
}

TEST_F(StartupTest, SupervisorFinishesWithTheChildsExitStatus) {
  // The argument is a raw wait status: a normal exit keeps its code in the second byte, so 3 << 8
  // = 768 gives 3. A bare signal number means death by that signal, which maps to 193.
  EXPECT_EQ(supervisor_finish_status(3 << 8), 3);
  EXPECT_EQ(supervisor_finish_status(SIGKILL), 193);
  write_mapped_slot(slot);
  int status = run_in_child(slot.path(), [] {
    set_sleep_hook([](double) {});
    // The call forks. The supervisor stays inside it and later exits with the task's status, so
    // the 7 below reaches the test through two processes.
    int rc = zorva_init_supervised();
    // Only the supervised child gets here.
    CHILD_CHECK(rc == 0);
    CHILD_CHECK(!runtime_state.options.primary_process);
    zorva_finish(7);
  });
  EXPECT_EQ(exit_code(status), 7);
  EXPECT_FALSE(exists(slot, "zorva_finish_called"));
}

TEST_F(StartupTest, SupervisorRelaysQuitAndAbortByEndingTheTask) {
  struct Case {
    const char* msg;
    int status;
  };
  const Case cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    TempDir dir;
    write_mapped_slot(dir);
    // Buffered output would be copied by the fork and could be written twice.
    fflush(nullptr);
    // A plain fork leaves the test free to play the client while the supervisor runs.
    pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      set_sleep_hook([](double) {});
      if (zorva_init_supervised() != 0) _exit(97);
      // The supervised task: say who it is, then work for ever.
      if (FILE* f = fopen("task_pid.tmp", "w")) {
        // Written under another name and then renamed, so the polling test never reads half a
        // number.
        fprintf(f, "%d", static_cast<int>(getpid()));
        fclose(f);
        rename("task_pid.tmp", "task_pid");
      }
      for (;;) pause();
    }
    std::string task;
    // Waits up to 500 * 10 ms = 5 s. The pid also shows that the supervised task has started
    // before the request is sent.
    for (int i = 0; i < 500 && task.empty(); i++) {
      usleep(10000);
      task = dir.read("task_pid");
    }
    ASSERT_FALSE(task.empty());
    void* p = nullptr;
    ASSERT_EQ(attach_shmem_mmap(dir.file("zorva_mmap_file").c_str(), &p), 0);
    auto* seg = static_cast<SHM_SEGMENT*>(p);
    channel_send(seg->heartbeat, "<heartbeat/>");
    channel_send(seg->control_request, c.msg);
    int status = 0;
    waitpid(supervisor, &status, 0);
    EXPECT_EQ(exit_code(status), c.status);
    // The supervisor has ended by now, and the task must not outlive it.
    EXPECT_FALSE(process_exists(std::stoi(task)));  // the task was killed
    detach_shmem_mmap(p, sizeof(SHM_SEGMENT));
  }
}

TEST_F(StartupTest, ProgramEndingWithoutTheRuntimeStopsTheTimerThreadFirst) {
  write_mapped_slot(slot);
  int status = run_in_child(slot.path(), [] {
    RUNTIME_OPTIONS o = driver_start_options();
    // Status reports give the timer thread work that uses the runtime's globals up to the very
    // end.
    o.auto_status_reports = 1;
    CHILD_CHECK(zorva_init_with_options(o) == 0);
    usleep(300000);
    // exit() runs the at-exit handlers and destroys static objects while other threads still run.
    // A timer thread not stopped before that could touch destroyed state, and a crash would show
    // as a status other than 197.
    exit(197);  // as main() returning on its own
  });
  EXPECT_EQ(exit_code(status), 197);
}
