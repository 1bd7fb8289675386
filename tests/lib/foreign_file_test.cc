#include "lib/foreign_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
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

// Every reader of the slot's files, with what another process may leave where
// a file of ours should be. A FIFO must not hold the reader: each read runs on
// a thread of its own and must end within seconds; one that hangs is let go
// by a writer opening the FIFO, so that the test itself ends.
class SlotFileReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("record", "1.000000 0.500000 0 0\n");
    outside.write("secret", "the volunteer's file\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(outside.file("secret").c_str(), dir.file("link_out").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
    // A terabyte of hole: reading it whole would take the memory and the time.
    UNIQUE_FD fd(open(dir.file("sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(ftruncate(fd.get(), off_t{1} << 40), 0);
  }

  // Runs read, giving up on it after 5 s; false when it hung.
  bool ends_in_time(const std::function<void()>& read) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread reader([&] {
      read();
      done.set_value();
    });
    bool in_time = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
      // A writer lets a blocked open of the FIFO go on, and its close ends the read.
      UNIQUE_FD writer(open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK));
    }
    reader.join();
    return in_time;
  }

  TempDir dir;
  TempDir outside;
};

TEST_F(SlotFileReaders, ReadOnlyARegularFileReachedWithoutALinkAndNeverWait) {
  const struct {
    const char* name;
    int whole;    // read_file_string with no limit
    int bounded;  // read_file_string with a limit of 4096 bytes
    bool stream;  // fopen_retry(name, "r") gives a stream
  } cases[] = {
      {"record", 0, 0, true},
      {"fifo", ERR_FOPEN, ERR_FOPEN, false},
      {"link_out", ERR_FOPEN, ERR_FOPEN, true},  // a stream may follow a link
      {"directory", ERR_FOPEN, ERR_FOPEN, false},
      {"sparse", ERR_FILE_TOO_BIG, 0, true},
      {"missing", ERR_NOT_FOUND, ERR_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    int whole = 1, bounded = 1;
    std::string text = "stale", head = "stale";
    EXPECT_TRUE(ends_in_time([&] { whole = read_file_string(path.c_str(), text); })) << c.name;
    EXPECT_TRUE(ends_in_time([&] { bounded = read_file_string(path.c_str(), head, 4096); }))
        << c.name;
    EXPECT_EQ(whole, c.whole) << c.name;
    EXPECT_EQ(bounded, c.bounded) << c.name;
    if (c.whole != 0) {
      EXPECT_EQ(text, "") << c.name;
    }
    FILE* stream = nullptr;
    EXPECT_TRUE(ends_in_time([&] { stream = fopen_retry(path.c_str(), "r"); })) << c.name;
    EXPECT_EQ(stream != nullptr, c.stream) << c.name;
    if (stream) fclose(stream);
  }
  std::string text;
  ASSERT_EQ(read_file_string(dir.file("record").c_str(), text), 0);
  EXPECT_EQ(text, "1.000000 0.500000 0 0\n");
}

// A record of the task's own is small: a longer file that begins like one
// (a huge sparse file, say) is not one it wrote.
TEST_F(SlotFileReaders, ARecordLongerThanItsLimitIsNotOneOfOurs) {
  const std::string record = "zorva_0123456789abcdef\n";
  const std::string path = dir.write("mark", record);
  std::string text;
  EXPECT_EQ(read_record_file(path.c_str(), text, record.size()), 0);
  EXPECT_EQ(text, record);
  EXPECT_EQ(read_record_file(path.c_str(), text, record.size() - 1), ERR_FILE_TOO_BIG);
  EXPECT_EQ(text, "");
  UNIQUE_FD fd(open(path.c_str(), O_WRONLY));
  ASSERT_EQ(ftruncate(fd.get(), off_t{1} << 40), 0);
  EXPECT_EQ(read_record_file(path.c_str(), text, 4096), ERR_FILE_TOO_BIG);
  EXPECT_EQ(read_record_file(dir.file("fifo").c_str(), text, 4096), ERR_FOPEN);
}
