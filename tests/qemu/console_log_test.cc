#include "qemu/console_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/process_utils.h"
#include "qemu/console_pump.h"
#include "tests/support/temp_dir.h"

namespace {

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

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

// How far the console was read is saved in place, not by a file renamed
// over the last: the file system flushes a file renamed over another, which
// woke vmtender once more each second the guest printed. A controller that
// finds the VM reads on from there, also from the shorter text of a saved
// offset of the landed version.
TEST(ConsolePump, TheReadOffsetIsSavedInPlaceAndReadOnFrom) {
  TempDir folder;
  const std::string console_file = folder.file(CONSOLE_PUMP::kConsoleFile);
  const std::string offset_file = folder.file(CONSOLE_PUMP::kOffsetFile);
  auto print = [&](const std::string& text) {
    std::ofstream console(console_file, std::ios::app);
    console << text;
  };
  auto inode = [](const std::string& path) {
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  auto log_of = [&]() {
    std::ifstream in(folder.file("vm_console.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  testing::internal::CaptureStderr();
  CONSOLE_PUMP first(1 << 20);
  first.start(folder.path(), folder.file("vm_console.log"), wall_time());
  print("Guest Log: one\n");
  first.pump(false);
  const ino_t saved = inode(offset_file);
  ASSERT_NE(0u, saved);
  print("Guest Log: two\n");
  first.pump(false);
  EXPECT_EQ(saved, inode(offset_file)) << "the offset file was replaced";

  CONSOLE_PUMP next(1 << 20);
  print("Guest Log: three\n");
  next.resume(folder.path(), folder.file("vm_console.log"), wall_time());
  next.pump(false);
  // As the landed version saved it: the offset after "one".
  std::ofstream(offset_file) << "15\n";
  CONSOLE_PUMP after_upgrade(1 << 20);
  after_upgrade.resume(folder.path(), folder.file("vm_console.log"), wall_time());
  after_upgrade.pump(false);
  testing::internal::GetCapturedStderr();
  const std::string log = log_of();
  EXPECT_EQ(1, count_of(log, "one")) << log;
  EXPECT_EQ(2, count_of(log, "two")) << log;    // read again from the landed version's offset
  EXPECT_EQ(2, count_of(log, "three")) << log;  // likewise
}

}  // namespace
