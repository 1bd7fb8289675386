// The one-message channel protocol and the two kinds of shared segment.
#include "runtime/channel.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "runtime/shmem.h"
#include "tests/support/temp_dir.h"

// Both sides address the segment through this layout, so a shifted member would make them use
// different channels. Channels are 1024 bytes apart; 3072 for graphics_info leaves room for three
// before it.
TEST(Channel, SegmentLayoutPutsEachChannelAtItsOffset) {
  EXPECT_EQ(offsetof(SHM_SEGMENT, control_request), 0u);
  EXPECT_EQ(offsetof(SHM_SEGMENT, graphics_info), 3072u);
  EXPECT_EQ(offsetof(SHM_SEGMENT, heartbeat), 4096u);
  EXPECT_EQ(offsetof(SHM_SEGMENT, app_status), 5120u);
  EXPECT_EQ(offsetof(SHM_SEGMENT, trickle_up), 6144u);
  EXPECT_EQ(offsetof(SHM_SEGMENT, trickle_down), 7168u);
}

TEST(Channel, SendThenReceiveHandsOverOneMessage) {
  SHM_SEGMENT seg;
  segment_clear(seg);
  EXPECT_TRUE(channel_send(seg.app_status, "<a/>"));
  // The first byte is the full flag: 1 while a message waits, 0 after it has been received. The
  // text starts behind it.
  EXPECT_EQ(seg.app_status.buf[0], 1);
  char buf[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(seg.app_status, buf));
  EXPECT_STREQ(buf, "<a/>");
  EXPECT_EQ(seg.app_status.buf[0], 0);
}

TEST(Channel, FullChannelKeepsWaitingMessageAndEmptyOneLeavesBuffer) {
  SHM_SEGMENT seg;
  segment_clear(seg);
  ASSERT_TRUE(channel_send(seg.trickle_up, "first"));
  EXPECT_FALSE(channel_send(seg.trickle_up, "second"));
  char buf[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(seg.trickle_up, buf));
  EXPECT_STREQ(buf, "first");

  // A marker that shows whether a receive on an empty channel writes to the caller's buffer.
  strcpy(buf, "untouched");
  EXPECT_FALSE(channel_receive(seg.trickle_up, buf));
  EXPECT_STREQ(buf, "untouched");

  // The channel is empty here, so "old" goes in. The forced send then replaces it, where a plain
  // send would be refused.
  channel_send(seg.trickle_up, "old");
  channel_send_force(seg.trickle_up, "forced");
  ASSERT_TRUE(channel_receive(seg.trickle_up, buf));
  EXPECT_STREQ(buf, "forced");
}

// Of the 1024 bytes one is the flag and one the closing NUL, which leaves 1022 for text. heartbeat
// lies directly before app_status, so an overrun would hit the latter's flag first.
TEST(Channel, LongTextIsCutTo1022Characters) {
  SHM_SEGMENT seg;
  segment_clear(seg);
  std::string text(2000, 'x');
  ASSERT_TRUE(channel_send(seg.heartbeat, text.c_str()));
  // The send never spills into the next channel.
  EXPECT_EQ(seg.app_status.buf[0], 0);
  char buf[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(seg.heartbeat, buf));
  EXPECT_EQ(std::string(buf), std::string(1022, 'x'));
}

TEST(Channel, PeerMessageWithoutNulIsReadBoundedAndTerminated) {
  SHM_SEGMENT seg;
  segment_clear(seg);
  // A peer that filled all 1023 text bytes and left no NUL; the next channel
  // starts with non-NUL bytes too.
  memset(seg.heartbeat.buf, 'y', sizeof seg.heartbeat.buf);
  memset(seg.app_status.buf, 'z', sizeof seg.app_status.buf);
  // Eight bytes more than a message needs, filled with a marker to catch a write past the end.
  char buf[CHANNEL_MSG_SIZE + 8];
  memset(buf, '#', sizeof buf);
  ASSERT_TRUE(channel_receive(seg.heartbeat, buf));
  // The whole text area, 1024 bytes less the flag, is copied, and the NUL goes into the last byte
  // of the buffer. The flag byte is 'y' here, so a value other than 1 also counts as full.
  EXPECT_EQ(strlen(buf), 1023u);
  EXPECT_EQ(buf[1023], '\0');
  EXPECT_EQ(buf[1024], '#');  // nothing written past the 1024-byte buffer
}

TEST(Shmem, MappedSegmentIsCreatedZeroedAndSharedBetweenMappings) {
  TempDir dir;
  std::string path = dir.file("zorva_mmap_file");
  void* created = nullptr;
  ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(SHM_SEGMENT), &created), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  // Zero bytes mean that all flags are 0, so the channels of a new segment start out empty.
  EXPECT_EQ(dir.read("zorva_mmap_file"), std::string(8192, '\0'));

  void* attached = nullptr;
  ASSERT_EQ(attach_shmem_mmap(path.c_str(), &attached), 0);
  auto* a = static_cast<SHM_SEGMENT*>(created);
  auto* b = static_cast<SHM_SEGMENT*>(attached);
  // Sent through one mapping and received through the other, which works only if both show the
  // same file.
  ASSERT_TRUE(channel_send(a->control_request, "<quit/>"));
  char buf[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(b->control_request, buf));
  EXPECT_STREQ(buf, "<quit/>");
  EXPECT_EQ(detach_shmem_mmap(attached, 8192), 0);
  EXPECT_EQ(detach_shmem_mmap(created, 8192), 0);
}

TEST(Shmem, MappingFailuresReturnShmgetAndLeaveNoPointer) {
  TempDir dir;
  dir.write("empty", "");
  // Points at itself merely to be non-null, so that the null check below proves the function wrote
  // to it. It is set again before each call for the same reason.
  void* p = &p;
  EXPECT_EQ(attach_shmem_mmap(dir.file("empty").c_str(), &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  p = &p;
  EXPECT_EQ(attach_shmem_mmap(dir.file("missing").c_str(), &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  p = &p;
  EXPECT_EQ(create_shmem_mmap(dir.file("zero").c_str(), 0, &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
}

TEST(Shmem, SystemVSegmentCreateAttachDestroy) {
  // The process id goes into the low 24 bits, so that test runs going on side by side do not share
  // a segment.
  key_t key = 0x7a000000 | (getpid() & 0xffffff);
  // System V segments outlive the process that made them, so one left under this key by an aborted
  // run is removed first.
  destroy_shmem(key);
  void* created = nullptr;
  ASSERT_EQ(create_shmem(key, sizeof(SHM_SEGMENT), 0, &created), 0);
  void* attached = nullptr;
  ASSERT_EQ(attach_shmem(key, &attached), 0);
  auto* a = static_cast<SHM_SEGMENT*>(created);
  auto* b = static_cast<SHM_SEGMENT*>(attached);
  channel_send(a->heartbeat, "<heartbeat/>");
  char buf[CHANNEL_MSG_SIZE];
  ASSERT_TRUE(channel_receive(b->heartbeat, buf));
  EXPECT_STREQ(buf, "<heartbeat/>");
  EXPECT_EQ(print_shmem_info(key), 0);
  // Both attachments are given up before the removal, because a System V segment marked for
  // removal lives on until its last detach.
  EXPECT_EQ(detach_shmem(attached), 0);
  EXPECT_EQ(detach_shmem(created), 0);
  EXPECT_EQ(destroy_shmem(key), 0);
  // Gone now: a second removal finds nothing and is fine; attaching fails.
  EXPECT_EQ(destroy_shmem(key), 0);
  EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
  EXPECT_EQ(attach_shmem(key, &attached), ERR_SHMGET);
}
