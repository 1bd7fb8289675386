/*
 * Exercises copying and writing through raw descriptors on real files in a temporary directory:
 * one test compares the copied bytes and the running count, the other expects false from writes
 * into a descriptor opened only for reading.
 */
#include "lib/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

// More than one 64 KiB read, from an offset, appended after what out holds.
TEST(FdIo, CopyRestTakesEverythingAfterTheOffsetAndCountsIt) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 150000; i++) text += std::to_string(i) + ",";
  std::string in_path = dir.write("in", text);
  std::string out_path = dir.write("out", "kept:");
  UNIQUE_FD in(open(in_path.c_str(), O_RDONLY));
  UNIQUE_FD out(open(out_path.c_str(), O_WRONLY | O_APPEND));
  ASSERT_GE(in.get(), 0);
  ASSERT_GE(out.get(), 0);
  ASSERT_EQ(10, lseek(in.get(), 10, SEEK_SET));
  // Starting at 7 shows that the count is added to rather than overwritten: the result is 7 plus
  // the text's size less the 10 bytes skipped.
  off_t copied = 7;
  EXPECT_TRUE(copy_rest(in.get(), out.get(), copied));
  EXPECT_EQ(static_cast<off_t>(7 + text.size() - 10), copied);
  EXPECT_EQ("kept:" + text.substr(10), dir.read("out"));
}

TEST(FdIo, FailedWritesAreReported) {
  TempDir dir;
  std::string path = dir.write("in", "data");
  UNIQUE_FD read_only(open(path.c_str(), O_RDONLY));
  ASSERT_GE(read_only.get(), 0);
  EXPECT_FALSE(write_all(read_only.get(), "x", 1));
  off_t copied = 0;
  EXPECT_FALSE(copy_rest(read_only.get(), read_only.get(), copied));
  EXPECT_EQ(0, copied);
  EXPECT_TRUE(write_all(read_only.get(), "", 0));  // nothing to write
}
