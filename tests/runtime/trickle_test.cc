// Trickle-up files, trickle-down discovery, upload requests and the upload
// status files the client leaves.
#include "runtime/trickle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/unique_fd.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_run.h"
#include "tests/runtime/runtime_fixture.h"

using TrickleTest = RuntimeTest;

TEST_F(TrickleTest, TrickleUpFileHoldsVarietyAndBodyAsGiven) {
  ASSERT_EQ(zorva_send_trickle_up("cpu_time", ""), 0);
  EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  EXPECT_TRUE(runtime_state.have_new_trickle_up);

  // A second trickle replaces the first, as a new file: a client that opened
  // the first one still reads it whole, never a mix of the two.
  UNIQUE_FD first(open("trickle_up.xml", O_RDONLY));
  ASSERT_EQ(zorva_send_trickle_up("v", "<a>1 & 2</a>"), 0);
  EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>v</variety>\n<a>1 & 2</a>");
  char buf[64] = "";
  ASSERT_GT(read(first.get(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "<variety>cpu_time</variety>\n");
  EXPECT_EQ(access("trickle_up.xml.tmp", F_OK), -1);
}

TEST_F(TrickleTest, TrickleUpThatCannotBeWrittenIsNotAnnounced) {
  const struct {
    const char* blocked;  // a directory stands where a file must go
    int expected;
  } cases[] = {{"trickle_up.xml.tmp", ERR_FOPEN}, {"trickle_up.xml", ERR_RENAME}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    ASSERT_EQ(mkdir(c.blocked, 0755), 0);
    EXPECT_EQ(zorva_send_trickle_up("v", "x"), c.expected);
    EXPECT_FALSE(runtime_state.have_new_trickle_up);
    ASSERT_EQ(rmdir(c.blocked), 0);  // and no temporary file is left behind
  }
}

// The client takes one trickle_up.xml at a time; until it has, another one
// would replace it unseen.
TEST_F(TrickleTest, TrickleUpIsPendingUntilTheClientTookIt) {
  slot.write("trickle_up.xml", "<variety>x</variety>\n");
  EXPECT_FALSE(zorva_trickle_up_pending());  // standalone: nobody takes it
  ASSERT_EQ(unlink("trickle_up.xml"), 0);
  attach(driver_options());
  EXPECT_FALSE(zorva_trickle_up_pending());
  ASSERT_EQ(zorva_send_trickle_up("a", "1"), 0);
  EXPECT_TRUE(zorva_trickle_up_pending());  // not announced yet
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "<have_new_trickle_up/>\n");
  EXPECT_TRUE(zorva_trickle_up_pending());  // announced, not taken yet
  ASSERT_EQ(unlink("trickle_up.xml"), 0);   // the client takes it
  EXPECT_FALSE(zorva_trickle_up_pending());
}

// A task that exited before the client took its trickle-up finds the file in
// the next run; it is announced again instead of blocking every later one.
TEST_F(TrickleTest, AnEarlierRunsUntakenTrickleUpIsAnnouncedAgain) {
  slot.write("trickle_up.xml", "<variety>old</variety>\n");
  attach(driver_options());
  EXPECT_TRUE(zorva_trickle_up_pending());
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "<have_new_trickle_up/>\n");
  EXPECT_TRUE(zorva_trickle_up_pending());
  ticks(10);
  EXPECT_EQ(take(seg.trickle_up), "");  // once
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

// Anyone may leave files in the slot under the names the runtime opens or
// writes for the client. A FIFO must not stop the timer thread (the exit path
// waits for it) or the application, and a link must not lead a read or a
// write out of the slot.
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

  ASSERT_EQ(symlink(victim.c_str(), "trickle_up.xml"), 0);
  ASSERT_EQ(symlink(victim.c_str(), "trickle_up.xml.tmp"), 0);
  ASSERT_EQ(zorva_send_trickle_up("v", "x"), 0);
  EXPECT_EQ(slot.read("trickle_up.xml"), "<variety>v</variety>\nx");
  EXPECT_EQ(outside.read("victim"), "the volunteer's file");
}
