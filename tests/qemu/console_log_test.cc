/*
 * Checks how console bytes become log lines, how a number of seconds is printed as a stamp, and
 * how a log file is moved aside as it grows. The line test feeds the same text in several piece
 * sizes and expects the same lines each time, so what the splitter keeps between calls is under
 * test. The file test's appends build on one another in a temporary directory, so their order
 * matters.
 */
#include "qemu/console_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> feed(CONSOLE_LINES& lines, const std::string& bytes, size_t piece) {
  std::vector<std::string> all;
  // A piece of zero would never advance; substr shortens the last piece by itself.
  for (size_t i = 0; i < bytes.size(); i += piece) {
    for (const std::string& line : lines.add(bytes.substr(i, piece))) all.push_back(line);
  }
  return all;
}

TEST(ConsoleLog, LinesAcrossPiecesCleanedAndBounded) {
  // Fed in pieces of 1, 3, 7 and 64 bytes, so that line feeds and escape
  // sequences straddle the borders.
  for (size_t piece : {1, 3, 7, 64}) {
    CONSOLE_LINES wide(1024);
    EXPECT_EQ(feed(wide, "Guest Log: one\r\nescape \x1b[2J here\n", piece),
              (std::vector<std::string>{"Guest Log: one", "escape ?[2J here"}))
        << "pieces of " << piece;
    // Cut at ten characters; the unfinished "kl" waits for its line feed.
    CONSOLE_LINES narrow(10);
    // The line feed right after the twentieth character ends the second full line and adds no
    // empty third one.
    EXPECT_EQ(feed(narrow, "0123456789abcdefghij\nkl", piece),
              (std::vector<std::string>{"0123456789", "abcdefghij"}))
        << "pieces of " << piece;
    EXPECT_EQ(narrow.add("m\n"), std::vector<std::string>{"klm"});
  }
  CONSOLE_LINES lines(64);
  // Each of the two UTF-8 bytes of the accented letter becomes its own question mark, while the
  // tab is kept.
  EXPECT_EQ(lines.add("caf\xc3\xa9\t!\n"), std::vector<std::string>{"caf??\t!"});
}

TEST(ConsoleLog, TimeStampsReadLikeAVmLog) {
  EXPECT_EQ(console_time_stamp(0), "00:00:00.000000 ");
  EXPECT_EQ(console_time_stamp(62.345678), "00:01:02.345678 ");
  // Hours are not wrapped into days and grow past two digits.
  EXPECT_EQ(console_time_stamp(100 * 3600 + 1.5), "100:00:01.500000 ");
  EXPECT_EQ(console_time_stamp(-3), "00:00:00.000000 ");
}

TEST(ConsoleLog, FileMovesAsideAtItsLimit) {
  TempDir dir;
  std::string path = dir.file("vm_console.log");
  ASSERT_EQ(append_console_log(path, "aaaa\n", 12), 0);
  ASSERT_EQ(append_console_log(path, "bbbb\n", 12), 0);
  ASSERT_EQ(append_console_log(path, "cccc\n", 12), 0);  // 15 bytes would pass the limit
  EXPECT_EQ(dir.read("vm_console.log"), "cccc\n");
  EXPECT_EQ(dir.read("vm_console.log.1"), "aaaa\nbbbb\n");
  // The file goes from 5 to 10 bytes here, so the next append would make 15 and moves it over the
  // older .1, dropping the first two lines.
  ASSERT_EQ(append_console_log(path, "dddd\n", 12), 0);
  ASSERT_EQ(append_console_log(path, "eeee\n", 12), 0);
  EXPECT_EQ(dir.read("vm_console.log"), "eeee\n");
  EXPECT_EQ(dir.read("vm_console.log.1"), "cccc\ndddd\n");
}

}  // namespace
