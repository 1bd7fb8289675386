// The timer loop, one tick at a time: heartbeat watch, client-alive check,
// control messages, checkpoint countdown and the messages the task sends.
#include "runtime/timer_thread.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "runtime/diagnostics.h"
#include "runtime/lockfile.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_run.h"
#include "tests/runtime/runtime_fixture.h"

using TimerTest = RuntimeTest;

TEST_F(TimerTest, MissingHeartbeatForThirtySecondsMeansClientLost) {
  attach(driver_options());
  runtime_state.heartbeat_deadline = 300;
  ticks(300);
  EXPECT_EQ(runtime_status.client_lost, 0);
  ticks(10);  // the next once-a-second check
  EXPECT_EQ(runtime_status.client_lost, 1);
  EXPECT_TRUE(timer_tick_result);  // the driver's options never exit by themselves
}

// An application that reads runtime_status once a second asks for a tick of
// a second: every count and timeout keeps its length in seconds.
TEST_F(TimerTest, LongerTickKeepsEveryTimeInSeconds) {
  for (double tick : {0.1, 0.5, 1.0}) {
    SCOPED_TRACE(tick);
    reset_runtime_state();
    static int calls;
    calls = 0;
    zorva_register_timer_callback([] { calls++; });
    attach(driver_options());
    runtime_state.tick_tenths = tick_tenths_for(tick);
    runtime_state.heartbeat_deadline = 300;  // as start-up sets it
    runtime_state.checkpoint_countdown = 3;
    const int per_second = static_cast<int>(1 / tick + 0.5);
    auto run_seconds = [&](int n) { ticks(n * per_second); };

    run_seconds(2);
    EXPECT_FALSE(runtime_state.ready_to_checkpoint);
    EXPECT_DOUBLE_EQ(zorva_elapsed_time(), 2);
    EXPECT_EQ(calls, 2);
    run_seconds(1);
    EXPECT_TRUE(runtime_state.ready_to_checkpoint);
    run_seconds(27);
    EXPECT_EQ(runtime_status.client_lost, 0);
    run_seconds(1);
    EXPECT_EQ(runtime_status.client_lost, 1);  // 30 s without a heartbeat
    EXPECT_DOUBLE_EQ(zorva_elapsed_time(), 31);
    EXPECT_EQ(calls, 31);
  }
  struct Case {
    double asked;
    int tenths;
  };
  const Case cases[] = {{0, 1},   {-1, 1},  {0.1, 1}, {0.15, 1}, {0.2, 2},
                        {0.3, 2}, {0.7, 5}, {1, 10},  {60, 10}};
  for (const Case& c : cases) EXPECT_EQ(tick_tenths_for(c.asked), c.tenths) << c.asked;
}

TEST_F(TimerTest, HeartbeatMovesTheDeadline) {
  attach(driver_options());
  runtime_state.heartbeat_deadline = 300;
  ticks(250);
  channel_send(seg.heartbeat, "<heartbeat/>");
  ticks(300);
  EXPECT_EQ(runtime_status.client_lost, 0);
  ticks(60);
  EXPECT_EQ(runtime_status.client_lost, 1);
}

TEST_F(TimerTest, LiveClientProcessNeedsNoHeartbeatAndADeadOneIsNoticed) {
  attach(driver_options());
  runtime_state.client_pid = getpid();
  ticks(1000);
  EXPECT_EQ(runtime_status.client_lost, 0);

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  runtime_state.client_pid = child;
  ticks(90);  // tick 1090: not a multiple of 100 yet
  EXPECT_EQ(runtime_status.client_lost, 0);
  ticks(10);
  EXPECT_EQ(runtime_status.client_lost, 1);
}

TEST_F(TimerTest, ClientLossWithActOnControlRequestsExitZero) {
  RUNTIME_OPTIONS o = zorva_default_options();
  attach(o);
  runtime_state.heartbeat_deadline = 5;
  ticks(10);
  EXPECT_FALSE(timer_tick_result);
  EXPECT_TRUE(runtime_state.exit_requested);
  EXPECT_EQ(runtime_state.exit_request_status, 0);
  EXPECT_EQ(runtime_status.client_lost, 0);
}

// A lost client is heard inside a critical section too (the driver's
// checkpoint is one), so that the stop hook can break off a snapshot call
// that hangs; a runtime that exits by itself still waits for the section's end.
TEST_F(TimerTest, ClientLossIsHeardInsideACriticalSectionAndExitsOnlyAfterIt) {
  attach(driver_options());
  runtime_state.heartbeat_deadline = 300;
  runtime_state.critical_depth = 1;
  ticks(310);
  EXPECT_EQ(runtime_status.client_lost, 1);

  reset_runtime_state();
  attach(zorva_default_options());
  runtime_state.heartbeat_deadline = 5;
  runtime_state.critical_depth = 1;
  ticks(20);
  EXPECT_TRUE(timer_tick_result);
  EXPECT_FALSE(runtime_state.exit_requested);
  runtime_state.critical_depth = 0;
  ticks(10);
  EXPECT_FALSE(timer_tick_result);
  EXPECT_EQ(runtime_state.exit_request_status, 0);
}

TEST_F(TimerTest, HeartbeatCarriesWorkingSetAndNetworkSuspension) {
  attach(driver_options());
  channel_send(seg.heartbeat,
               "<heartbeat/><wss>2048</wss><max_wss>4096</max_wss><suspend_network/>");
  ticks(1);
  EXPECT_EQ(runtime_status.wss, 2048);
  EXPECT_EQ(runtime_status.max_wss, 4096);
  EXPECT_EQ(runtime_status.suspend_network, 1);
  // Unreadable values keep the old ones; every heartbeat restates the network flag.
  channel_send(seg.heartbeat, "<heartbeat/><wss>inf</wss><max_wss>1e999</max_wss>");
  ticks(1);
  EXPECT_EQ(runtime_status.wss, 2048);
  EXPECT_EQ(runtime_status.max_wss, 4096);
  EXPECT_EQ(runtime_status.suspend_network, 0);
}

TEST_F(TimerTest, ControlMessagesRaiseFlagsForTheApplication) {
  attach(driver_options());
  channel_send(seg.control_request, "<suspend/>");
  ticks(1);
  EXPECT_EQ(runtime_status.client_suspended, 1);
  ticks(5);
  EXPECT_EQ(runtime_state.elapsed_ticks, 1);  // no elapsed time while suspended
  channel_send(seg.control_request, "<resume/>");
  ticks(2);
  EXPECT_EQ(runtime_status.client_suspended, 0);
  EXPECT_EQ(runtime_state.elapsed_ticks, 2);

  channel_send(seg.control_request, "<suspend/><resume/>");
  ticks(1);
  EXPECT_EQ(runtime_status.client_suspended, 0);

  zorva_need_network();
  EXPECT_EQ(zorva_network_poll(), 1);
  channel_send(seg.control_request, "<reread_app_info/><network_available/>");
  ticks(1);
  EXPECT_EQ(runtime_status.reread_init_data, 1);
  EXPECT_EQ(zorva_network_poll(), 0);

  channel_send(seg.control_request, "<quit/>");
  ticks(1);
  EXPECT_EQ(runtime_status.quit_requested, 1);
  channel_send(seg.control_request, "<resume/>");
  ticks(1);
  EXPECT_EQ(runtime_status.quit_requested, 1);  // never cleared
  channel_send(seg.control_request, "<abort/>");
  ticks(1);
  EXPECT_EQ(runtime_status.abort_requested, 1);
  EXPECT_FALSE(runtime_state.exit_requested);
}

// Seconds a wait for a client request took.
double timed_wait(double seconds, int other_fd = -1) {
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  wait_for_client_request(seconds, other_fd);
  clock_gettime(CLOCK_MONOTONIC, &after);
  return (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
}

// The driver waits for a request between its passes: each request the timer
// thread records ends that wait at once, whether it came before the wait or
// during it; nothing recorded lets the wait run its time.
TEST_F(TimerTest, ARecordedRequestEndsTheApplicationsWaitAtOnce) {
  attach(driver_options());
  wait_for_client_request(0);  // what an earlier test left
  for (const char* request : {"<suspend/>", "<resume/>", "<quit/>", "<abort/>",
                              "<reread_app_info/>", "<network_available/>"}) {
    channel_send(seg.control_request, request);
    ticks(1);
    EXPECT_LT(timed_wait(10), 1) << request;
  }
  EXPECT_GT(timed_wait(0.2), 0.15) << "no request, yet the wait ended early";

  // The client's loss, heard by the timer during the wait.
  runtime_state.heartbeat_deadline = 0;
  std::thread timer([this] {
    usleep(50000);
    ticks(10);
  });
  EXPECT_LT(timed_wait(10), 1) << "the client's loss";
  timer.join();
  EXPECT_EQ(runtime_status.client_lost, 1);

  // The caller's own descriptor ends it too (the VM's process ending).
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_LT(timed_wait(10, pipe_fds[0]), 1) << "a readable descriptor";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The wait ends only once the request is recorded: an application woken
// before would find nothing to act on and sleep its whole next wait.
TEST_F(TimerTest, TheApplicationsWaitEndsOnlyOnceTheRequestIsRecorded) {
  attach(driver_options());
  wait_for_client_request(0);  // what an earlier test left
  std::thread timer;
  {
    // Held, the control mutex keeps the timer thread from recording.
    std::lock_guard<std::mutex> recording_held(runtime_state.control_mutex);
    timer = std::thread([] { handle_control_msg("<suspend/>"); });
    EXPECT_FALSE(wait_for_client_request(0.2)) << "woken before the suspend was recorded";
  }
  timer.join();
  EXPECT_TRUE(wait_for_client_request(0));
  EXPECT_EQ(runtime_status.client_suspended, 1);
}

TEST_F(TimerTest, ActOnControlExitsOnAbortOutsideCriticalSectionsOnly) {
  attach(zorva_default_options());
  zorva_begin_critical_section();
  channel_send(seg.control_request, "<abort/>");
  ticks(1);
  EXPECT_TRUE(timer_tick_result);
  EXPECT_EQ(runtime_status.abort_requested, 1);
  EXPECT_FALSE(runtime_state.exit_requested);
  // A suspend inside the section waits for its end.
  channel_send(seg.control_request, "<suspend/>");
  ticks(1);
  EXPECT_TRUE(runtime_state.suspend_pending);
  EXPECT_EQ(runtime_status.client_suspended, 0);
  // Any later message carries the abort out once the section is left.
  runtime_state.critical_depth = 0;
  channel_send(seg.control_request, "<reread_app_info/>");
  ticks(1);
  EXPECT_FALSE(timer_tick_result);
  EXPECT_TRUE(runtime_state.exit_requested);
  EXPECT_EQ(runtime_state.exit_request_status, 194);
}

TEST_F(TimerTest, CheckpointIsDueAfterTheCountdownAndCompletingRestartsIt) {
  attach(driver_options());
  runtime_state.checkpoint_countdown = 3;
  runtime_state.init_checkpoint_period = 60.7;
  ticks(29);
  EXPECT_FALSE(zorva_time_to_checkpoint());
  ticks(1);
  ASSERT_TRUE(zorva_time_to_checkpoint());
  EXPECT_EQ(runtime_state.critical_depth, 1);
  ticks(20);  // no countdown while a checkpoint is due
  EXPECT_EQ(zorva_checkpoint_completed(), 0);
  EXPECT_EQ(runtime_state.critical_depth, 0);
  EXPECT_FALSE(zorva_time_to_checkpoint());
  EXPECT_EQ(runtime_state.checkpoint_countdown, 60);
  // The minimum period raises the countdown.
  EXPECT_EQ(zorva_set_min_checkpoint_period(90), 0);
  EXPECT_EQ(runtime_state.checkpoint_countdown, 90);
  EXPECT_EQ(checkpoint_period_seconds(0.5, 0), 300);
  EXPECT_EQ(checkpoint_period_seconds(1e300, 0), 300);
  EXPECT_EQ(checkpoint_period_seconds(60, 120), 120);
}

TEST_F(TimerTest, CriticalSectionDepthNeverGoesBelowZero) {
  zorva_end_critical_section();
  EXPECT_EQ(runtime_state.critical_depth, 0);
  zorva_begin_critical_section();
  zorva_begin_critical_section();
  zorva_end_critical_section();
  EXPECT_EQ(runtime_state.critical_depth, 1);
}

TEST_F(TimerTest, EndOfCriticalSectionCarriesOutQuitOrAbortOnlyWithActOnControl) {
  struct Case {
    const char* request;
    bool act_on_control;
    int status;  // 42: the application went on
  };
  const Case cases[] = {{"quit", true, 0},
                        {"abort", true, 194},
                        // The driver carries them out itself: it powers off or
                        // removes its VM first.
                        {"quit", false, 42},
                        {"abort", false, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + (c.act_on_control ? " with" : " without"));
    int status = run_in_child(slot.path(), [&c, this] {
      attach(c.act_on_control ? zorva_default_options() : driver_options());
      std::atomic<int>& flag =
          c.request[0] == 'q' ? runtime_status.quit_requested : runtime_status.abort_requested;
      flag = 1;
      zorva_begin_critical_section();
      zorva_end_critical_section();
      CHILD_CHECK(flag == 1 && runtime_state.critical_depth == 0);
      _exit(42);
    });
    EXPECT_EQ(exit_code(status), c.status);
  }
}

// With act_on_control the application's thread is held at its runtime calls
// while the task is suspended, outside critical sections only.
TEST_F(TimerTest, SuspendedTaskIsHeldAtTheApplicationsRuntimeCalls) {
  static int sleeps;
  sleeps = 0;
  ScopedSleepHook resumed_at_third_sleep([](double) {
    if (++sleeps == 3) runtime_status.client_suspended = 0;
  });
  attach(zorva_default_options());
  channel_send(seg.control_request, "<suspend/>");
  ticks(1);
  ASSERT_EQ(runtime_status.client_suspended, 1);
  zorva_fraction_done(0.5);
  EXPECT_EQ(sleeps, 3);

  // A suspension inside a critical section waits for its end.
  sleeps = 0;
  zorva_begin_critical_section();
  channel_send(seg.control_request, "<suspend/>");
  ticks(1);
  EXPECT_EQ(runtime_status.client_suspended, 0);
  zorva_end_critical_section();
  EXPECT_EQ(sleeps, 3);

  // The driver's options never hold it.
  attach(driver_options());
  sleeps = 0;
  runtime_status.client_suspended = 1;
  zorva_fraction_done(0.6);
  EXPECT_FALSE(zorva_time_to_checkpoint());
  EXPECT_EQ(sleeps, 0);
}

TEST_F(TimerTest, ProcessCpuTimeIsReadWhenAsked) {
  double before = process_cpu_time();
  // Half a tenth of a second of work, by the clock of the process itself.
  struct timespec start, now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile double x = 0;
  do {
    for (int i = 0; i < 10000; i++) x = x + 1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < 0.05);
  EXPECT_GE(process_cpu_time() - before, 0.04);
}

TEST_F(TimerTest, TimerStatusMapsFractionDoneAndApplicationStatusDoesNot) {
  RUNTIME_OPTIONS o = driver_options();
  o.auto_status_reports = 1;
  attach(o);
  runtime_state.fraction_done_start = 0.5;
  runtime_state.fraction_done_end = 1.0;
  zorva_fraction_done(0.5);
  ticks(10);
  std::string msg = take(seg.app_status);
  EXPECT_NE(msg.find("<fraction_done>7.500000e-01</fraction_done>"), std::string::npos) << msg;

  EXPECT_EQ(zorva_report_app_status(1, 1, 0.5), 0);
  EXPECT_EQ(zorva_report_app_status(1, 1, 0.6), ERR_WRITE);  // not taken yet: dropped
  msg = take(seg.app_status);
  EXPECT_NE(msg.find("<fraction_done>5.000000e-01</fraction_done>"), std::string::npos) << msg;
  // No timer status while suspended.
  runtime_status.client_suspended = 1;
  ticks(10);
  EXPECT_EQ(take(seg.app_status), "");
}

TEST_F(TimerTest, StandaloneStatusReportsDoNothing) {
  runtime_state.standalone = true;
  EXPECT_EQ(zorva_report_app_status(1, 1, 0.5), 0);
  zorva_set_web_graphics_url("http://x");
  EXPECT_FALSE(runtime_state.web_graphics_url_pending);
  ticks(10);  // the once-a-second part runs without a segment too
  EXPECT_EQ(runtime_state.checkpoint_countdown, -1);
}

TEST_F(TimerTest, GraphicsUrlAndRemoteDesktopGoInSeparateMessages) {
  attach(driver_options());
  zorva_set_web_graphics_url("http://localhost:8080/");
  zorva_set_remote_desktop_addr("localhost:5901");
  ticks(10);
  EXPECT_EQ(take(seg.graphics_info), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
  ticks(10);
  EXPECT_EQ(take(seg.graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  ticks(10);
  EXPECT_EQ(take(seg.graphics_info), "");
}

TEST_F(TimerTest, TrickleAnnouncementWaitsForAFreeChannel) {
  attach(driver_options());
  channel_send(seg.trickle_up, "not yet taken");
  runtime_state.have_new_trickle_up = true;
  ticks(10);
  runtime_state.have_new_upload_file = true;
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "not yet taken");
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "");  // told once
}

TEST_F(TimerTest, FinishingSendsOneLastStatusThenIdles) {
  RUNTIME_OPTIONS o = driver_options();
  o.auto_status_reports = 1;
  attach(o);
  runtime_state.finishing = true;
  ticks(1);
  EXPECT_NE(take(seg.app_status).find("<current_cpu_time>"), std::string::npos);
  EXPECT_TRUE(runtime_state.timer_disabled);
  ticks(30);
  EXPECT_EQ(take(seg.app_status), "");
  EXPECT_EQ(runtime_state.tick_count, 0);
}

TEST_F(TimerTest, TimerCallbackRunsOnceASecond) {
  static int calls;
  calls = 0;
  zorva_register_timer_callback([] { calls++; });
  ticks(25);
  EXPECT_EQ(calls, 2);
}

TEST_F(TimerTest, ThreadTicksAndStops) {
  attach(driver_options());
  runtime_state.tick_tenths = tick_tenths_for(1.0);
  ASSERT_EQ(start_timer_thread(), 0);
  channel_send(seg.control_request, "<suspend/>");
  for (int i = 0; i < 300 && !runtime_status.client_suspended; i++) usleep(10000);
  EXPECT_EQ(runtime_status.client_suspended, 1);
  // Stopping cuts the thread's second-long sleep short.
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  stop_timer_thread();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_LT((after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9, 0.5);
  EXPECT_EQ(runtime_state.tick_count, 10);
}

// The process's threads by their ids.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return ids;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  closedir(tasks);
  return ids;
}

// Voluntary and involuntary context switches of one of the process's threads.
long context_switches(const std::string& thread_id) {
  long total = 0;
  std::ifstream status("/proc/self/task/" + thread_id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// Tenth-of-a-second ticks with the thread running, as the program has them
// at a tenth of the length.
class TickingTimerTest : public RuntimeTest {
 protected:
  void start(const RUNTIME_OPTIONS& options) {
    attach(options);
    runtime_state.tick_tenths = tick_tenths_for(0.1);
    const std::set<std::string> before = thread_ids();
    ASSERT_EQ(start_timer_thread(), 0);
    for (const std::string& id : thread_ids()) {
      if (!before.count(id)) timer_thread_id = id;
    }
  }
  void TearDown() override {
    stop_timer_thread();
    RuntimeTest::TearDown();
  }
  std::string timer_thread_id;  // the one start_timer_thread() added
};

extern "C" void count_signal(int) {}

// While the application waits for requests, the wait runs the ticks and the
// timer thread sleeps; signals that break into the wait cost no tick, and
// the wait lasts what it was asked (the control loop counts a second for
// each paced pass). Once the application is busy elsewhere, the thread ticks
// again by itself.
TEST_F(TickingTimerTest, TheApplicationsWaitRunsTheTicksAndABusyOneStillGetsThem) {
  start(driver_options());
  wait_for_client_request(0.05);  // from here on the application runs the ticks
  struct sigaction handler = {}, old;
  handler.sa_handler = count_signal;  // no SA_RESTART: each breaks into the wait
  sigaction(SIGUSR2, &handler, &old);
  const pthread_t application = pthread_self();
  std::atomic<bool> waiting{true};
  std::thread signaller([&] {
    while (waiting) {
      pthread_kill(application, SIGUSR2);
      usleep(20000);
    }
  });
  const int ticks_before = runtime_state.tick_count;
  for (int i = 0; i < 2; i++) wait_for_client_request(0.3);
  const int ticked = runtime_state.tick_count - ticks_before;
  waiting = false;
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GE(ticked, 5) << "ticks lost while the application waited";
  EXPECT_LE(ticked, 8);

  // The same without the signaller: the timer thread slept through the
  // ticks, and each wait lasted what it was asked, neither cut short nor
  // stretched to meet a tick.
  ASSERT_FALSE(timer_thread_id.empty());
  const long quiet = context_switches(timer_thread_id);
  const int quiet_ticks = runtime_state.tick_count;
  for (double asked : {0.27, 0.33}) {
    const double lasted = timed_wait(asked);
    EXPECT_GE(lasted, asked) << "the wait ended before its time";
    EXPECT_LT(lasted, asked + 0.5) << "the wait ran past its time";
  }
  const long timer_woken = context_switches(timer_thread_id) - quiet;
  EXPECT_GE(runtime_state.tick_count - quiet_ticks, 5);
  EXPECT_LE(timer_woken, 2) << "the timer thread woke for ticks the application ran";

  // Busy elsewhere, the application leaves the ticks to the thread.
  const int busy_ticks = runtime_state.tick_count;
  usleep(500000);
  EXPECT_GE(runtime_state.tick_count - busy_ticks, 3) << "no ticks while the application is busy";
}

// Voluntary context switches of the calling thread: the times it slept.
long own_sleeps() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
  }
  return -1;
}

// Works (without sleeping) for that many seconds, as a pass of the loop does.
void work_for(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// The application's steps and the ticks come to share one wake-up whatever
// the phase of the steps against the ticks: here the steps begin most of a
// tick after one, as the control loop's first pass or one that the VM's
// sign brought forward may.
TEST_F(TickingTimerTest, TheTicksJoinTheApplicationsStepsWhateverTheirPhase) {
  start(driver_options());
  wait_for_client_request(0.1);  // ends with a tick
  work_for(0.07);
  const long slept = own_sleeps();
  const int ticks_before = runtime_state.tick_count;
  for (int step = 0; step < 10; step++) {
    work_for(0.01);
    wait_for_client_request(0.09);
  }
  EXPECT_GE(runtime_state.tick_count - ticks_before, 8);
  // One sleep a step once they share it; two while the tick wakes apart.
  EXPECT_LE(own_sleeps() - slept, 13) << "the ticks woke the application apart from its steps";
}

// With the thread running, a request the client sends while the application
// waits ends the wait at the tick that reads it; an exit the tick requests
// (act_on_control) is carried out by the timer thread, not by the waiting
// application.
TEST_F(TickingTimerTest, ARequestReadByTheWaitsTickEndsItAndAnExitIsCarriedOut) {
  start(driver_options());
  wait_for_client_request(0);  // what an earlier test left
  std::thread client([this] {
    usleep(100000);
    channel_send(seg.control_request, "<suspend/>");
  });
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_TRUE(wait_for_client_request(10));
  clock_gettime(CLOCK_MONOTONIC, &after);
  client.join();
  EXPECT_EQ(runtime_status.client_suspended, 1);
  EXPECT_LT((after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9, 2);
  stop_timer_thread();

  int status = run_in_child(
      slot.path(),
      [this] {
        CHILD_CHECK(diagnostics_init_app(RUNTIME_DIAG_FLAGS) == 0);
        start(zorva_default_options());
        wait_for_client_request(0.05);
        channel_send(seg.control_request, "<quit/>");
        for (int i = 0; i < 50; i++) wait_for_client_request(0.1);
        _exit(97);  // nobody carried the quit out
      },
      30);
  EXPECT_EQ(exit_code(status), 0) << slot.read("stderr.txt");
}

// The timer thread's deepest work (a directory scan with log lines, a walk
// of the process tree, down to the exit it carries out), measured on a
// painted stack of its size: what it used must leave a margin. (The
// application's timer callback is not counted.)
TEST_F(TimerTest, DeepestPathLeavesAMarginOfTheThreadsStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps its own large thread state on a stack it is given.
  GTEST_SKIP() << "a given stack holds ThreadSanitizer's thread state";
#endif
  const unsigned char kPaint = 0xa5;
  void* memory =
      mmap(nullptr, TIMER_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* stack = static_cast<unsigned char*>(memory);
  memset(stack, kPaint, TIMER_STACK_SIZE);
  int status = run_in_child(
      slot.path(),
      [stack, this] {
        CHILD_CHECK(diagnostics_init_app(RUNTIME_DIAG_FLAGS) == 0);
        RUNTIME_OPTIONS o = zorva_default_options();
        o.has_child_processes = 1;
        attach(o);
        CHILD_CHECK(slot_lock_acquire() == 0);
        pid_t descendant = fork();
        if (descendant == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          sleep(30);
          _exit(0);
        }
        // A tick with every channel busy, then the resume, then at the first
        // second the client is found gone and the thread ends the task.
        runtime_state.heartbeat_deadline = 5;
        runtime_state.watch_trickle_down = true;
        runtime_state.have_new_trickle_up = true;
        zorva_set_web_graphics_url("http://localhost:8080/");
        slot.write("zorva_ufs_out.dat", "<status>0</status>\n");
        slot.write("zorva_ufs_bad", "no status here\n");
        channel_send(seg.heartbeat, "<wss>2048</wss><max_wss>4096</max_wss><suspend_network/>");
        channel_send(seg.trickle_down, "<upload_file_status/><have_trickle_down/>");
        channel_send(seg.control_request, "<suspend/><reread_app_info/>");
        CHILD_CHECK(start_timer_thread(stack) == 0);
        for (int i = 0; i < 300 && !runtime_status.client_suspended; i++) usleep(10000);
        channel_send(seg.control_request, "<resume/>");
        sleep(10);
        _exit(97);  // the thread never ended the task
      },
      30);
  EXPECT_EQ(exit_code(status), 0) << slot.read("stderr.txt");
  EXPECT_NE(slot.read("stderr.txt").find("timer handler: client dead, exiting"), std::string::npos);
  size_t untouched = 0;
  while (untouched < TIMER_STACK_SIZE && stack[untouched] == kPaint) untouched++;
  size_t used = TIMER_STACK_SIZE - untouched;
  RecordProperty("stack_used_bytes", static_cast<int>(used));
  // A quarter of it stays free (the crash handler runs on a stack of its own).
  EXPECT_LE(used + TIMER_STACK_SIZE / 4, TIMER_STACK_SIZE)
      << "the timer thread used " << used << " of its " << TIMER_STACK_SIZE << " bytes of stack";
  munmap(memory, TIMER_STACK_SIZE);
}
