// The timer loop, one tick at a time: heartbeat watch, client-alive check,
// control messages, checkpoint countdown and the messages the task sends.
#include "runtime/timer_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "runtime/runtime.h"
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

TEST_F(TimerTest, EndOfCriticalSectionCarriesOutAPendingQuitOrAbort) {
  EXPECT_EXIT(
      {
        runtime_status.quit_requested = 1;
        zorva_begin_critical_section();
        zorva_end_critical_section();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        runtime_status.abort_requested = 1;
        zorva_end_critical_section();
      },
      ::testing::ExitedWithCode(194), "");
}

TEST_F(TimerTest, AlarmHandlerCarriesOutTheTimerThreadsExitRequest) {
  alarm_handler(SIGALRM);  // nothing requested: returns
  EXPECT_GE(process_cpu_time(), 0);
  EXPECT_EXIT(
      {
        runtime_state.exit_request_status = 194;
        runtime_state.exit_requested = true;
        alarm_handler(SIGALRM);
      },
      ::testing::ExitedWithCode(194), "");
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
  // The deepest work of a tick (a directory scan and a log line) fits the
  // thread's small stack.
  slot.write("zorva_ufs_out.dat", "<status>0</status>\n");
  slot.write("zorva_ufs_bad", "no status here\n");
  runtime_state.watch_trickle_down = true;
  channel_send(seg.trickle_down, "<upload_file_status/>");
  ASSERT_EQ(start_timer_thread(), 0);
  channel_send(seg.control_request, "<suspend/>");
  for (int i = 0; i < 100 && !runtime_status.client_suspended; i++) usleep(20000);
  for (int i = 0; i < 100 && zorva_upload_status("out.dat") != 0; i++) usleep(20000);
  stop_timer_thread();
  EXPECT_EQ(runtime_status.client_suspended, 1);
  EXPECT_EQ(zorva_upload_status("out.dat"), 0);
  EXPECT_GT(runtime_state.tick_count, 0);
}
