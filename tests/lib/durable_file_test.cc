#include "lib/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

// Whatever another process left where the temporary file goes (a crash's
// leftover, a FIFO, a link out of the directory, a directory) neither holds
// nor fails the write, and is not written or emptied through; a link where
// the file goes is replaced, not followed.
TEST(DurableFile, WritesOverWhateverStandsInItsWay) {
  TempDir dir, outside;
  const std::string record = dir.file("record");
  outside.write("target", "untouched\n");
  auto plant_directory = [&] {
    ASSERT_EQ(mkdir((record + ".tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((record + ".tmp/inner").c_str(), 0700), 0);
    dir.write("record.tmp/inner/file", "x");
    // Links to the file and to the directory outside: removed, never followed.
    ASSERT_EQ(symlink(outside.file("target").c_str(), (record + ".tmp/inner/to-file").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (record + ".tmp/to-dir").c_str()), 0);
  };
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"leftover temporary", [&] { dir.write("record.tmp", "half a li"); }},
      {"FIFO as temporary", [&] { ASSERT_EQ(mkfifo((record + ".tmp").c_str(), 0600), 0); }},
      {"link out as temporary",
       [&] { ASSERT_EQ(symlink(outside.file("target").c_str(), (record + ".tmp").c_str()), 0); }},
      {"link out as the file",
       [&] { ASSERT_EQ(symlink(outside.file("target").c_str(), record.c_str()), 0); }},
      {"directory as temporary", plant_directory},
  };
  for (const auto& c : cases) {
    unlink(record.c_str());
    unlink((record + ".tmp").c_str());
    testing::internal::CaptureStderr();
    c.plant();
    std::packaged_task<int()> write([&] { return write_file_durably(record, "new\n"); });
    std::future<int> result = write.get_future();
    std::thread writer(std::move(write));
    bool in_time = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A reader lets a blocked open go on; it stays open until the write is over.
    UNIQUE_FD reader(in_time ? -1 : open((record + ".tmp").c_str(), O_RDONLY | O_NONBLOCK));
    writer.join();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(in_time) << c.what;
    EXPECT_EQ(result.get(), 0) << c.what;
    EXPECT_EQ(dir.read("record"), "new\n") << c.what;
    struct stat st;
    EXPECT_TRUE(lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
    EXPECT_NE(access((record + ".tmp").c_str(), F_OK), 0) << c.what;
    EXPECT_EQ(outside.read("target"), "untouched\n") << c.what;
  }
}

}  // namespace
