#include "driver/shared_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "lib/process_utils.h"
#include "runtime/runtime_state.h"
#include "tests/runtime/child_run.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Runs each test inside a fresh slot directory with an empty "shared".
class SharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state();
    ASSERT_EQ(mkdir("shared", 0771), 0);
  }
  void TearDown() override { reset_runtime_state(); }

  // From now on a client takes the trickle-ups, one at a time.
  void attach_client() { runtime_state.segment = &seg_; }
  // The client takes trickle_up.xml once it was announced.
  std::string client_takes() {
    runtime_state.have_new_trickle_up = false;  // the timer thread announced it
    std::string text = slot_.read("trickle_up.xml");
    unlink("trickle_up.xml");
    return text;
  }

  TempDir slot_;
  ScopedWorkingDir in_slot_{slot_.path()};
  TempDir outside_;  // stands for the volunteer's files beyond the slot
  VM_CONTROL vm_;
  DRIVER_STATE state_;
  SHM_SEGMENT seg_;
};

TEST_F(SharedFiles, CopiesInputFilesOnceAndLeavesExistingOnesAlone) {
  slot_.write("input.dat", "fresh");
  slot_.write("kept.dat", "fresh");
  slot_.write("shared/kept.dat", "guest's own");
  vm_.copy_to_shared = {"input.dat", "kept.dat", "missing.dat"};
  testing::internal::CaptureStderr();
  copy_files_to_shared(vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot_.read("shared/input.dat"), "fresh");
  EXPECT_EQ(slot_.read("shared/kept.dat"), "guest's own");
  EXPECT_NE(log.find("successfully copied 'input.dat' to the shared directory."),
            std::string::npos);
  EXPECT_EQ(log.find("kept.dat"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to copy 'missing.dat' to the shared directory."), std::string::npos);
}

TEST_F(SharedFiles, CopyNeverWritesThroughALinkThatTheGuestPlanted) {
  slot_.write("input.dat", "data");
  std::string target = outside_.file("planted");
  ASSERT_EQ(symlink(target.c_str(), "shared/input.dat"), 0);  // dangling
  vm_.copy_to_shared = {"input.dat"};
  testing::internal::CaptureStderr();
  copy_files_to_shared(vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists(target));
  EXPECT_NE(log.find("refusing to copy 'input.dat'"), std::string::npos) << log;
}

// Every later start skips a name that is present, so a copy cut short (here by
// a file-size limit, as a full disk would) must leave nothing under it.
TEST_F(SharedFiles, ACopyThatFailsHalfWayLeavesNothingBehind) {
  std::string input(100000, 'x');
  slot_.write("input.dat", input);
  vm_.copy_to_shared = {"input.dat"};
  int status = run_in_child(slot_.path(), [this] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    CHILD_CHECK(freopen("log", "w", stderr) != nullptr);
    copy_files_to_shared(vm_);
    fflush(stderr);
  });
  ASSERT_EQ(exit_code(status), 0) << slot_.read("child_failed");
  EXPECT_NE(slot_.read("log").find("failed to copy 'input.dat' to the shared directory."),
            std::string::npos)
      << slot_.read("log");
  EXPECT_FALSE(exists("shared/input.dat"));
  EXPECT_FALSE(exists("shared/.vmtender-copy"));

  testing::internal::CaptureStderr();
  copy_files_to_shared(vm_);  // the next start copies it whole
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot_.read("shared/input.dat").size(), input.size());
  EXPECT_FALSE(exists("shared/.vmtender-copy"));
}

TEST_F(SharedFiles, TriggerFilesBecomeTrickleUpsAndAreDeleted) {
  slot_.write("shared/result_a", "<a>1</a>");
  vm_.trickle_trigger_files = {"result_a", "result_b"};
  testing::internal::CaptureStderr();
  check_trickle_triggers(state_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot_.read("trickle_up.xml"), "<variety>result_a</variety>\n<a>1</a>");
  EXPECT_FALSE(exists("shared/result_a"));
  EXPECT_NE(log.find("sent trickle-up of variety result_a"), std::string::npos) << log;
  EXPECT_EQ(log.find("result_b"), std::string::npos) << log;
}

// What the guest leaves under a trigger's name that is no message is refused
// and removed; a link's target is never read or touched, and a FIFO never
// stops the loop.
TEST_F(SharedFiles, TriggerThatIsNoMessageIsRefusedAndRemoved) {
  std::string secret = outside_.write("secret", "host file");
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* logged;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(symlink(secret.c_str(), "shared/trigger"), 0); },
       "refusing trickle trigger file trigger: it is a symbolic link"},
      {"fifo", [] { ASSERT_EQ(mkfifo("shared/trigger", 0600), 0); },
       "can't read trickle trigger file trigger"},
      {"too large", [&] { slot_.write("shared/trigger", std::string(65537, 'x')); },
       "refusing trickle trigger file trigger: it is larger than 65536 bytes"},
  };
  vm_.trickle_trigger_files = {"trigger"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    testing::internal::CaptureStderr();
    check_trickle_triggers(state_, vm_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("sent trickle-up"), std::string::npos) << log;
    EXPECT_FALSE(exists("trickle_up.xml"));
    EXPECT_FALSE(exists("shared/trigger"));
    EXPECT_FALSE(exists("shared/.vmtender-trickle-0"));
  }
  EXPECT_EQ(outside_.read("secret"), "host file");

  std::string largest(65536, 'y');  // at the limit it is still a message
  slot_.write("shared/trigger", largest);
  testing::internal::CaptureStderr();
  check_trickle_triggers(state_, vm_);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(slot_.read("trickle_up.xml") == "<variety>trigger</variety>\n" + largest);
}

TEST_F(SharedFiles, TriggerBehindALinkedDirectoryIsNeitherReadNorDeleted) {
  outside_.write("result_a", "host file");
  ASSERT_EQ(symlink(outside_.path().c_str(), "shared/sub"), 0);
  vm_.trickle_trigger_files = {"sub/result_a"};
  testing::internal::CaptureStderr();
  check_trickle_triggers(state_, vm_);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists("trickle_up.xml"));
  EXPECT_EQ(outside_.read("result_a"), "host file");
}

// The client takes one trickle_up.xml at a time. Each trickle-up waits until
// it has taken the last one, so none replaces another unseen, and a trigger
// and the periodic trickle-up take turns.
TEST_F(SharedFiles, EachTrickleUpWaitsUntilTheClientTookTheLastOne) {
  attach_client();
  slot_.write("shared/a", "A");
  slot_.write("shared/b", "B");
  vm_.trickle_trigger_files = {"a", "b"};
  state_.trickle_period = 100;
  state_.elapsed_time = 100;
  testing::internal::CaptureStderr();

  check_trickle_triggers(state_, vm_);  // a goes, b waits
  send_periodic_trickle(state_);        // due, but waits as well
  EXPECT_EQ(state_.last_trickle_time, 0);
  EXPECT_EQ(client_takes(), "<variety>a</variety>\nA");
  EXPECT_TRUE(exists("shared/b"));

  state_.elapsed_time = 101;
  send_periodic_trickle(state_);  // its turn comes before b's
  EXPECT_EQ(state_.last_trickle_time, 101);
  check_trickle_triggers(state_, vm_);  // b waits for the periodic one
  EXPECT_TRUE(state_.trickle_trigger_waiting);
  EXPECT_EQ(client_takes(), "<variety>cpu_time</variety>\n<cpu_time>101.000000</cpu_time>");

  state_.elapsed_time = 201;
  send_periodic_trickle(state_);  // due again, but b goes first
  EXPECT_EQ(state_.last_trickle_time, 101);
  check_trickle_triggers(state_, vm_);
  EXPECT_EQ(client_takes(), "<variety>b</variety>\nB");
  EXPECT_FALSE(exists("shared/b"));
  send_periodic_trickle(state_);
  EXPECT_EQ(client_takes(), "<variety>cpu_time</variety>\n<cpu_time>201.000000</cpu_time>");

  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "sent trickle-up of variety"), 2) << log;
  EXPECT_EQ(count(log, "Status Report: Trickle-Up Event."), 2) << log;
}

// A trigger is claimed (renamed to a name of the driver's own) before it is
// read and deleted only once its trickle-up is written: a failed send keeps it
// for the next check, and what the guest writes under the trigger's name
// meanwhile is a new trigger that follows it.
TEST_F(SharedFiles, TriggerStaysUntilItsTrickleUpIsWritten) {
  slot_.write("shared/result", "first");
  vm_.trickle_trigger_files = {"result"};
  ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);  // the send fails
  testing::internal::CaptureStderr();
  check_trickle_triggers(state_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("zorva_send_trickle_up() failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("sent trickle-up"), std::string::npos) << log;

  slot_.write("shared/result", "second");  // the guest writes the next one
  ASSERT_EQ(rmdir("trickle_up.xml"), 0);
  testing::internal::CaptureStderr();
  check_trickle_triggers(state_, vm_);
  EXPECT_EQ(client_takes(), "<variety>result</variety>\nfirst");
  check_trickle_triggers(state_, vm_);
  EXPECT_EQ(client_takes(), "<variety>result</variety>\nsecond");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists("shared/result"));
  EXPECT_FALSE(exists("shared/.vmtender-trickle-0"));
}

TEST_F(SharedFiles, PeriodicTrickleCarriesTheElapsedTimeOncePerPeriod) {
  state_.trickle_period = 3600;
  state_.elapsed_time = 3599;
  testing::internal::CaptureStderr();
  send_periodic_trickle(state_);
  EXPECT_FALSE(exists("trickle_up.xml"));
  state_.elapsed_time = 3600;
  send_periodic_trickle(state_);
  EXPECT_EQ(slot_.read("trickle_up.xml"),
            "<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>");
  EXPECT_EQ(state_.last_trickle_time, 3600);
  unlink("trickle_up.xml");
  state_.elapsed_time = 7199;
  send_periodic_trickle(state_);
  EXPECT_FALSE(exists("trickle_up.xml"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Status Report: Trickle-Up Event."), std::string::npos);
}

// The first sight is noted and logged once, with the file and the moment
// the task will end; the job ends only once the grace has passed.
TEST_F(SharedFiles, CompletionTriggerIsNotedAndLoggedAtFirstSight) {
  setenv("TZ", "UTC0", 1);
  tzset();
  ScopedFakeTime clock(1700000000);  // 2023-11-14 22:13:20 UTC
  vm_.completion_trigger_file = "done";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_completion_trigger(state_, vm_));
  EXPECT_EQ(state_.completion_seen_time, 0);
  slot_.write("shared/done", "");
  EXPECT_FALSE(check_completion_trigger(state_, vm_));
  EXPECT_EQ(state_.completion_seen_time, 1700000000);
  // The grace's clock also runs on with the real one, a little past each step.
  clock.advance(59.5);
  EXPECT_FALSE(check_completion_trigger(state_, vm_));
  clock.advance(1);
  EXPECT_TRUE(check_completion_trigger(state_, vm_));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log,
                  "Completion trigger file shared/done seen: the job is done; the task "
                  "ends in about 60 seconds (at 2023-11-14 22:14:20)."),
            1)
      << log;
  EXPECT_TRUE(exists("shared/done"));
}

// The grace runs on the clock that only moves forward: a host clock set
// meanwhile (by its time service, or by a wake from sleep) neither cuts it
// short while the guest may still be writing its output, nor stretches it
// with the VM running on for the whole step.
TEST_F(SharedFiles, CompletionGraceIsNeitherCutNorStretchedByASetClock) {
  struct {
    double step;         // the host's clock is set by this much after the first sight
    double then;         // seconds that pass after it
    bool ended;
    const char* what;
  } const cases[] = {
      {3600, 0, false, "set forward an hour at once"},
      {-3600, 61, true, "set back an hour, then a minute passes"},
  };
  vm_.completion_trigger_file = "done";
  slot_.write("shared/done", "");
  for (const auto& c : cases) {
    ScopedFakeTime clock;
    DRIVER_STATE state;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(check_completion_trigger(state, vm_)) << c.what << ": first sight";
    clock.step_wall_clock(c.step);
    clock.advance(c.then);
    EXPECT_EQ(check_completion_trigger(state, vm_), c.ended) << c.what;
    testing::internal::GetCapturedStderr();
  }
}

class FractionDoneFile : public ::testing::Test {
 protected:
  double read(const std::string& content, double before = 0.25) {
    vm_.fraction_done_filename = dir_.write("progress", content);
    double fraction = before;
    read_fraction_done_file(fraction, vm_);
    return fraction;
  }
  TempDir dir_;
  VM_CONTROL vm_;
};

TEST_F(FractionDoneFile, LastNumberAtALineStartInTheLast32BytesWins) {
  EXPECT_DOUBLE_EQ(read("0.1\n0.2\n 0.3\n"), 0.3);
  EXPECT_DOUBLE_EQ(read("0.4\nprogress\n"), 0.4);
  // Only the tail is read: 0.9 lies more than 32 bytes before the end.
  EXPECT_DOUBLE_EQ(read("0.9\n" + std::string(40, '#') + "\n"), 0);
}

TEST_F(FractionDoneFile, ValuesAreClampedAndNanIsNoFigure) {
  EXPECT_DOUBLE_EQ(read("1.5\n"), 1);
  EXPECT_DOUBLE_EQ(read("-3\n"), 0);
  EXPECT_DOUBLE_EQ(read("0.5\nnan\n"), 0.5);
}

TEST_F(FractionDoneFile, MissingFileKeepsThePreviousValue) {
  vm_.fraction_done_filename = dir_.file("absent");
  double fraction = 0.42;
  read_fraction_done_file(fraction, vm_);
  EXPECT_DOUBLE_EQ(fraction, 0.42);
}

// The guest writes the progress file, so what stands under its name may be
// anything: a FIFO must not stop the loop, and no link is followed to a file
// beyond the slot. Each keeps the previous value.
TEST_F(FractionDoneFile, OnlyARegularFileReachedWithoutALinkIsRead) {
  TempDir outside;
  std::string host_file = outside.write("progress", "0.9\n");
  ASSERT_EQ(mkdir(dir_.file("shared").c_str(), 0771), 0);
  ASSERT_EQ(mkfifo(dir_.file("shared/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(host_file.c_str(), dir_.file("shared/link").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("shared/dir").c_str(), 0771), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), dir_.file("shared/linked_dir").c_str()), 0);
  int status = run_in_child(dir_.path(), [this] {
    alarm(5);  // ends a child that waits on the FIFO
    for (const char* name :
         {"shared/fifo", "shared/link", "shared/dir", "shared/linked_dir/progress"}) {
      vm_.fraction_done_filename = name;  // relative to the slot directory
      double fraction = 0.25;
      read_fraction_done_file(fraction, vm_);
      if (fraction == 0.25) continue;
      if (FILE* f = fopen("child_failed", "a")) {
        fprintf(f, "%s gave %f\n", name, fraction);
        fclose(f);
      }
    }
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(dir_.read("child_failed"), "");
}

}  // namespace
