#include "qemu/console_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lib/process_utils.h"
#include "qemu/console_pump.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> feed(CONSOLE_LINES& lines, const std::string& bytes, size_t piece) {
  std::vector<std::string> all;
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
    EXPECT_EQ(feed(narrow, "0123456789abcdefghij\nkl", piece),
              (std::vector<std::string>{"0123456789", "abcdefghij"}))
        << "pieces of " << piece;
    EXPECT_EQ(narrow.add("m\n"), std::vector<std::string>{"klm"});
  }
  CONSOLE_LINES lines(64);
  EXPECT_EQ(lines.add("caf\xc3\xa9\t!\n"), std::vector<std::string>{"caf??\t!"});
}

TEST(ConsoleLog, TimeStampsReadLikeAVmLog) {
  EXPECT_EQ(console_time_stamp(0), "00:00:00.000000 ");
  EXPECT_EQ(console_time_stamp(62.345678), "00:01:02.345678 ");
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
  ASSERT_EQ(append_console_log(path, "dddd\n", 12), 0);
  ASSERT_EQ(append_console_log(path, "eeee\n", 12), 0);
  EXPECT_EQ(dir.read("vm_console.log"), "eeee\n");
  EXPECT_EQ(dir.read("vm_console.log.1"), "cccc\ndddd\n");
  // A text larger than the limit leaves its last whole lines that fit.
  ASSERT_EQ(append_console_log(path, "ffff\ngggg\nhhhh\n", 12), 0);
  EXPECT_EQ(dir.read("vm_console.log"), "gggg\nhhhh\n");
}

// QEMU's copy of the console is read on from where the last read stopped,
// and what was read leaves the disk, so a guest that prints without end
// fills no disk.
TEST(ConsoleFile, ReadsOnAndGivesBackTheDiskOfWhatWasRead) {
  TempDir dir;
  const std::string path = dir.write("console.raw", std::string(300000, 'a'));
  CONSOLE_FILE console;
  console.follow(path, 0);
  EXPECT_EQ(console.read_new(200000).size(), 200000u);
  EXPECT_EQ(console.read_new(200000).size(), 100000u);
  EXPECT_EQ(console.read_new(200000), "");
  {
    std::ofstream more(path, std::ios::app);
    more << "last words";
  }
  EXPECT_EQ(console.read_new(200000), "last words");
  EXPECT_EQ(console.offset(), 300010u);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 300010);  // QEMU appends at its own offset
  EXPECT_LT(info.st_blocks * 512, 16384) << "what was read still takes disk";

  // A new reader (after a crash of the controller) goes on where it is told.
  CONSOLE_FILE after_restart;
  after_restart.follow(path, 299999);
  EXPECT_EQ(after_restart.pass_over_all_but(100), 0u);
  EXPECT_EQ(after_restart.read_new(100), "alast words");
  // A backlog past what is kept is passed over but for its end.
  {
    std::ofstream more(path, std::ios::app);
    more << std::string(5000, 'b') << "end";
  }
  EXPECT_EQ(after_restart.pass_over_all_but(3), 5000u);
  EXPECT_EQ(after_restart.read_new(100), "end");
}

// The echo's minute is a minute however the host's clock is set: set back an
// hour, a guest printing a line every three seconds is not cut to 30 lines
// for the hour.
TEST(ConsolePump, TheEchosMinuteIsNotStretchedByAHostClockSetBack) {
  TempDir folder;
  ScopedFakeTime clock;
  CONSOLE_PUMP pump(1 << 20);
  pump.start(folder.path(), folder.file("vm_console.log"), wall_time());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 60; ++i) {
    if (i == 10) clock.step_wall_clock(-3600);
    {
      std::ofstream console(folder.file(CONSOLE_PUMP::kConsoleFile), std::ios::app);
      console << "Guest Log: line " << i << "\n";
    }
    pump.pump(false);
    clock.advance(3);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(60, std::count(log.begin(), log.end(), '\n')) << log;
  EXPECT_EQ(std::string::npos, log.find("left out")) << log;
}

}  // namespace
