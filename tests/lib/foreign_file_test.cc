/*
 * Checks opening by name relative to a directory descriptor, then bounded reads at an offset
 * through a descriptor opened the same way.
 */
#include "lib/foreign_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

// Only a regular file reached without a link is opened; a FIFO with no writer
// is refused at once instead of stopping the caller.
TEST(ForeignFile, OpensOnlyARegularFileAndNeverWaits) {
  TempDir dir;
  dir.write("plain", "data");
  // The target is relative, so it resolves beside the link to a file that does open; a refusal can
  // then only be due to the link itself.
  ASSERT_EQ(symlink("plain", dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
  UNIQUE_FD base(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  const struct {
    const char* name;
    bool opens;
  } cases[] = {
      {"plain", true}, {"link", false}, {"fifo", false}, {"subdir", false}, {"absent", false}};
  for (const auto& c : cases) {
    UNIQUE_FD fd(open_foreign_file(base.get(), c.name));
    EXPECT_EQ(fd.get() >= 0, c.opens) << c.name;
  }
}

TEST(ForeignFile, ReadTakesAtMostTheLimitFromTheOffset) {
  TempDir dir;
  std::string text(100000, 'x');
  // The single 'y' makes a shifted offset visible: three bytes from 69999 must read "xyx".
  text[70000] = 'y';
  UNIQUE_FD fd(open_foreign_file(AT_FDCWD, dir.write("big", text).c_str()));
  ASSERT_GE(fd.get(), 0);
  const struct {
    off_t offset;
    size_t max;
    std::string expected;
  } cases[] = {{70000, 1, "y"},
               {69999, 3, "xyx"},
               {99998, 10, "xx"},  // the end comes first
               {200000, 10, ""},
               {0, 100001, text}};
  for (const auto& c : cases) {
    // Old content shows that the string is replaced, even by nothing when offset 200000 lies past
    // the end of the 100000 bytes.
    std::string out = "stale";
    EXPECT_TRUE(read_bounded(fd.get(), c.offset, c.max, out));
    EXPECT_EQ(out, c.expected) << c.offset << " " << c.max;
  }
  std::string out;
  EXPECT_FALSE(read_bounded(-1, 0, 10, out));
}
