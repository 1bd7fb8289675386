// Trickle-up files, trickle-down discovery, upload requests and the upload
// status files the client leaves.
#include "runtime/trickle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_run.h"
#include "tests/runtime/runtime_fixture.h"

using TrickleTest = RuntimeTest;

TEST_F(TrickleTest, TrickleUpFileHoldsVarietyAndBodyAsGiven) {
  ASSERT_EQ(zorva_send_trickle_up("cpu_time", ""), 0);
  EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  EXPECT_TRUE(runtime_state.have_new_trickle_up);

  // A second trickle replaces the first.
  ASSERT_EQ(zorva_send_trickle_up("v", "<a>1 & 2</a>"), 0);
  EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>v</variety>\n<a>1 & 2</a>");
}

TEST_F(TrickleTest, TrickleUpThatCannotBeWrittenIsNotAnnounced) {
  // A directory where the file should be.
  ScopedSleepHook no_wait([](double) {});  // the retrying open waits once
  ASSERT_EQ(mkdir(slot.file("trickle_up.xml").c_str(), 0755), 0);
  EXPECT_EQ(zorva_send_trickle_up("v", "x"), ERR_FOPEN);
  EXPECT_FALSE(runtime_state.have_new_trickle_up);
}

TEST_F(TrickleTest, TrickleDownIsFoundOnlyWhileAnnounced) {
  char name[64];
  EXPECT_FALSE(zorva_receive_trickle_down(name, sizeof name));
  EXPECT_TRUE(runtime_state.watch_trickle_down);
  EXPECT_FALSE(runtime_state.trickle_down_pending);  // nothing there: cleared

  slot.write("project_trickle_down_1", "<msg/>");
  EXPECT_FALSE(zorva_receive_trickle_down(name, sizeof name));  // not announced yet
  attach(RUNTIME_OPTIONS());
  channel_send(seg.trickle_down, "<have_trickle_down/>");
  ticks(1);
  char small[8];
  ASSERT_TRUE(zorva_receive_trickle_down(small, sizeof small));
  EXPECT_STREQ(small, "project");  // cut to the buffer, terminated
}

TEST_F(TrickleTest, UploadRequestCreatesEmptyRequestFile) {
  EXPECT_EQ(zorva_upload_file(nullptr), ERR_NULL);
  ASSERT_EQ(zorva_upload_file("result.dat"), 0);
  struct stat st;
  ASSERT_EQ(stat("zorva_ufr_result.dat", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(runtime_state.have_new_upload_file);
  EXPECT_TRUE(runtime_state.watch_trickle_down);
}

TEST_F(TrickleTest, UploadStatusFilesAreReadOnAnnouncement) {
  slot.write("zorva_ufs_a.dat", "<status>-161</status>\n");
  slot.write("zorva_ufs_b.dat", "<status>0x10</status>\n");
  slot.write("zorva_ufs_empty", "");
  slot.write("zorva_ufs_junk", "garbage\n");
  slot.write("other_file", "<status>5</status>\n");
  attach(RUNTIME_OPTIONS());
  runtime_state.watch_trickle_down = true;
  channel_send(seg.trickle_down, "<upload_file_status/>");
  testing::internal::CaptureStderr();
  ticks(1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(zorva_upload_status("a.dat"), -161);
  EXPECT_EQ(zorva_upload_status("b.dat"), 16);
  EXPECT_EQ(zorva_upload_status("b"), ERR_NOT_FOUND);  // whole names only
  EXPECT_EQ(zorva_upload_status("empty"), ERR_NOT_FOUND);
  EXPECT_EQ(zorva_upload_status("never.dat"), ERR_NOT_FOUND);
  EXPECT_EQ(zorva_upload_status("other_file"), ERR_NOT_FOUND);
  EXPECT_NE(log.find("handle_upload_file_status: can't parse zorva_ufs_empty\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("handle_upload_file_status: can't parse garbage\n"), std::string::npos) << log;

  // A second report of a name is kept too; the first one is what counts.
  slot.write("zorva_ufs_a.dat", "<status>0</status>\n");
  handle_upload_file_status();
  EXPECT_EQ(zorva_upload_status("a.dat"), -161);
}

TEST_F(TrickleTest, TrickleDownChannelIsIgnoredUntilWatched) {
  attach(RUNTIME_OPTIONS());
  channel_send(seg.trickle_down, "<upload_file_status/>");
  ticks(1);
  EXPECT_TRUE(channel_has_msg(seg.trickle_down));
}

// Anyone may leave files in the slot under the names the runtime opens for the
// client. A FIFO must not stop the timer thread (the exit path waits for it)
// or the application, and a link must not lead a read or a write out of the
// slot.
TEST_F(TrickleTest, FilesPlantedInTheSlotAreNeitherFollowedNorWaitedOn) {
  TempDir outside;
  std::string status = outside.write("status", "<status>5</status>\n");
  std::string victim = outside.write("victim", "the volunteer's file");
  ASSERT_EQ(symlink(status.c_str(), "zorva_ufs_linked"), 0);
  ASSERT_EQ(mkfifo("zorva_ufs_fifo", 0600), 0);
  slot.write("zorva_ufs_plain", "<status>7</status>\n");
  ASSERT_EQ(symlink(victim.c_str(), "zorva_ufr_linked"), 0);
  ASSERT_EQ(mkfifo("zorva_ufr_fifo", 0600), 0);
  int status_code = run_in_child(slot.path(), [] {
    alarm(5);  // ends a child that waits on a FIFO
    CHILD_CHECK(freopen("log", "w", stderr) != nullptr);
    handle_upload_file_status();
    CHILD_CHECK(zorva_upload_status("plain") == 7);
    CHILD_CHECK(zorva_upload_status("linked") == ERR_NOT_FOUND);
    CHILD_CHECK(zorva_upload_status("fifo") == ERR_NOT_FOUND);
    CHILD_CHECK(zorva_upload_file("linked") == ERR_FOPEN);
    CHILD_CHECK(zorva_upload_file("fifo") == ERR_FOPEN);
    fflush(stderr);
  });
  EXPECT_EQ(exit_code(status_code), 0) << slot.read("child_failed");
  std::string log = slot.read("log");
  EXPECT_NE(log.find("handle_file_upload_status: can't open zorva_ufs_linked\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("handle_file_upload_status: can't open zorva_ufs_fifo\n"), std::string::npos)
      << log;
  EXPECT_EQ(outside.read("victim"), "the volunteer's file");
}
