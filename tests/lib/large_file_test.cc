// Files past 4 GiB and time stamps past January 2038, which a 32-bit build
// sees only with 64-bit file offsets and time: a file it cannot stat() is one
// it takes for missing, and VM disk images are routinely larger than 2 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/dir_lister.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/foreign_file.h"
#include "lib/process_utils.h"
#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

// A sparse disk image: a hole past both 2^31 and 2^32 bytes, then a tail.
constexpr int64_t kTailOffset = (int64_t{4} << 30) + 4096;
constexpr char kTail[] = "the end\n";
constexpr int64_t kTailBytes = sizeof kTail - 1;
constexpr int64_t kSize = kTailOffset + kTailBytes;

class LargeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 64-bit calls by name: the file is made whatever the build's off_t.
    UNIQUE_FD fd(open64(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    ASSERT_EQ(kTailBytes, pwrite64(fd.get(), kTail, kTailBytes, kTailOffset)) << strerror(errno);
  }

  TempDir dir;
  std::string image = dir.file("vm_image.vdi");
};

TEST_F(LargeFile, ExistsWithItsSizeAndIsListed) {
  EXPECT_TRUE(file_exists(image.c_str()));
  double size = 0;
  EXPECT_EQ(0, file_size(image.c_str(), size));
  EXPECT_EQ(static_cast<double>(kSize), size);
  DIR_LISTER lister(dir.path().c_str());
  std::string name;
  ASSERT_TRUE(lister.next(name));
  EXPECT_EQ("vm_image.vdi", name);
}

// The log copies go on from where they stopped, and the log's tail is read.
TEST_F(LargeFile, IsReadAndCopiedFromAnOffsetPast4GiB) {
  UNIQUE_FD in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(in.get(), 0) << strerror(errno);
  std::string text;
  EXPECT_TRUE(read_bounded(in.get(), static_cast<off_t>(kTailOffset), 64, text));
  EXPECT_EQ(kTail, text);

  off_t copied = static_cast<off_t>(kTailOffset);
  ASSERT_EQ(copied, lseek(in.get(), copied, SEEK_SET));
  std::string copy = dir.file("copy");
  UNIQUE_FD out(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(out.get(), 0);
  EXPECT_TRUE(copy_rest(in.get(), out.get(), copied));
  EXPECT_EQ(kSize, copied);
  EXPECT_EQ(kTail, dir.read("copy"));

  EXPECT_EQ(0, read_file_string(image.c_str(), text, kTailBytes, true));
  EXPECT_EQ(kTail, text);
}

TEST_F(LargeFile, IsDeleted) {
  ScopedFakeTime no_waits;
  EXPECT_EQ(0, delete_file(image.c_str()));
  EXPECT_NE(0, access(image.c_str(), F_OK));
  EXPECT_EQ(ENOENT, errno);
}

// A file dated after January 2038 (a clock set wrong, a copied archive) is
// still a file.
TEST(LateTimeStamp, FileDatedAfter2038Exists) {
  constexpr int64_t k2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
  TempDir dir;
  std::string path = dir.write("dated", "12345");
  const timespec times[2] = {{static_cast<time_t>(k2040), 0}, {static_cast<time_t>(k2040), 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  // statx() has 64-bit times in every build: the date is set as meant.
  struct statx st;
  ASSERT_EQ(0, statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &st));
  ASSERT_EQ(k2040, st.stx_mtime.tv_sec) << "time_t cannot hold a date after 2038";

  EXPECT_TRUE(file_exists(path.c_str()));
  double size = 0;
  EXPECT_EQ(0, file_size(path.c_str(), size));
  EXPECT_EQ(5, size);
}

}  // namespace
