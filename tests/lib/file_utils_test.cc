#include "lib/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FileUtils : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const char* name) const { return dir.file(name); }
};

TEST_F(FileUtils, EntryTypesFollowOrNotFollowLinks) {
  dir.write("file", "x");
  mkdir(path("dir").c_str(), 0700);
  symlink(path("dir").c_str(), path("link_to_dir").c_str());
  symlink(path("nowhere").c_str(), path("dangling").c_str());
  struct Case {
    const char* name;
    bool exists, dir, link;
  } cases[] = {
      {"file", true, false, false},       {"dir", true, true, false},
      {"link_to_dir", true, false, true}, {"dangling", false, false, true},
      {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    std::string p = path(c.name);
    EXPECT_EQ(c.exists, file_exists(p.c_str())) << c.name;
    EXPECT_EQ(c.dir, is_dir(p.c_str())) << c.name;
    EXPECT_EQ(c.link, is_symlink(p.c_str())) << c.name;
  }
}

TEST_F(FileUtils, FileSize) {
  double size = -1;
  EXPECT_EQ(0, file_size(dir.write("five", "12345").c_str(), size));
  EXPECT_DOUBLE_EQ(5, size);
  EXPECT_EQ(ERR_NOT_FOUND, file_size(path("missing").c_str(), size));
}

TEST_F(FileUtils, FopenRetryOpensAndWaitsOnlyOnFailure) {
  ScopedFakeTime fake;
  FILE* f = fopen_retry(path("new").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  EXPECT_EQ(0, fake.sleeps());

  // A missing input file: null at once, no wait.
  EXPECT_EQ(nullptr, fopen_retry(path("missing").c_str(), "r"));
  EXPECT_EQ(0, fake.sleeps());

  // A permanent failure: one random wait of at most a second, then null.
  EXPECT_EQ(nullptr, fopen_retry(path("no_dir/out").c_str(), "w"));
  EXPECT_EQ(1, fake.sleeps());
  EXPECT_LE(fake.slept(), 1.0);
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(FileUtils, FopenRetryDescriptorIsNotInherited) {
  FILE* f = fopen_retry(dir.write("data", "x").c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_NE(0, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  // The child program checks whether the descriptor is open in it.
  std::string script = "test -e /proc/self/fd/" + std::to_string(fileno(f));
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  fclose(f);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status)) << "the child program inherited the descriptor";
}

TEST_F(FileUtils, CopyFileCopiesBytesAndMode) {
  // More than two blocks, so block boundaries are crossed.
  std::string content;
  for (int i = 0; i < 2 * 65536 + 5; i++) content += static_cast<char>(i * 31);
  std::string src = dir.write("src", content);
  chmod(src.c_str(), 0640);
  ASSERT_EQ(0, copy_file(src.c_str(), path("dst").c_str()));
  EXPECT_EQ(content, dir.read("dst"));
  EXPECT_EQ(0640u, mode_of(path("dst")));

  // An empty file, over an existing longer destination.
  std::string empty = dir.write("empty", "");
  chmod(empty.c_str(), 0604);
  ASSERT_EQ(0, copy_file(empty.c_str(), path("dst").c_str()));
  EXPECT_EQ("", dir.read("dst"));
  EXPECT_EQ(0604u, mode_of(path("dst")));
}

TEST_F(FileUtils, CopyFileThroughLinkTakesTargetMode) {
  std::string target = dir.write("target", "secret");
  chmod(target.c_str(), 0600);
  symlink(target.c_str(), path("link").c_str());
  ASSERT_EQ(0, copy_file(path("link").c_str(), path("dst").c_str()));
  EXPECT_EQ("secret", dir.read("dst"));
  EXPECT_EQ(0600u, mode_of(path("dst")));  // not the link's own 0777
}

TEST_F(FileUtils, CopyFileOntoItselfKeepsTheFile) {
  std::string src = dir.write("same", "keep me");
  EXPECT_EQ(0, copy_file(src.c_str(), src.c_str()));
  EXPECT_EQ("keep me", dir.read("same"));
}

TEST_F(FileUtils, CopyFileErrors) {
  ScopedFakeTime fake;
  std::string src = dir.write("src", "x");
  EXPECT_EQ(ERR_FOPEN, copy_file(path("missing").c_str(), path("dst").c_str()));
  EXPECT_EQ(ERR_FOPEN, copy_file(src.c_str(), path("no_dir/dst").c_str()));
  // A source that is not a regular file is not opened, let alone reported as copied.
  EXPECT_EQ(ERR_FOPEN, copy_file(dir.path().c_str(), path("dst").c_str()));
}

TEST_F(FileUtils, CopyFileToFullDiskFails) {
  // /dev/full takes the place of a full disk. The source gets the device's
  // owner and mode, so that applying them to it changes nothing.
  struct stat full;
  if (stat("/dev/full", &full) != 0) GTEST_SKIP() << "no /dev/full";
  std::string src = dir.write("src", std::string(100000, 'z'));
  ASSERT_EQ(0, chmod(src.c_str(), full.st_mode & 07777));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(src.c_str(), full.st_uid, full.st_gid));
  }
  EXPECT_EQ(ERR_FWRITE, copy_file(src.c_str(), "/dev/full"));
  // Small enough to sit in the stream's buffer until it is flushed.
  std::string small = dir.write("small", "abc");
  ASSERT_EQ(0, chmod(small.c_str(), full.st_mode & 07777));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(small.c_str(), full.st_uid, full.st_gid));
  }
  EXPECT_EQ(ERR_FWRITE, copy_file(small.c_str(), "/dev/full"));
}

TEST_F(FileUtils, MakeDirModeIgnoresUmask) {
  mode_t old = umask(077);
  int rc = make_dir(path("new").c_str());
  mode_t after = umask(old);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(077u, after);  // the caller's umask is left as it was
  EXPECT_TRUE(is_dir(path("new").c_str()));
  EXPECT_EQ(0771u, mode_of(path("new")));
}

TEST_F(FileUtils, MakeDirExistingAndBlockedPaths) {
  mkdir(path("old").c_str(), 0700);
  dir.write("plain", "x");
  symlink(path("old").c_str(), path("link").c_str());
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"old", 0},                   // left as it is
      {"plain", ERR_MKDIR},         // a file stands there
      {"link", ERR_MKDIR},          // a link to a directory is not one
      {"no_dir/child", ERR_MKDIR},  // no parent
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, make_dir(path(c.name).c_str())) << c.name;
  EXPECT_EQ(0700u, mode_of(path("old")));
}

TEST_F(FileUtils, DeleteFile) {
  ScopedFakeTime fake;
  EXPECT_EQ(0, delete_file(dir.write("f", "x").c_str()));
  EXPECT_FALSE(file_exists(path("f").c_str()));
  EXPECT_EQ(0, delete_file(path("missing").c_str()));
  symlink(path("nowhere").c_str(), path("dangling").c_str());
  EXPECT_EQ(0, delete_file(path("dangling").c_str()));
  EXPECT_FALSE(is_symlink(path("dangling").c_str()));
  EXPECT_EQ(0, fake.sleeps());
}

TEST_F(FileUtils, DeleteFileGivesUpAfterFiveSecondsAndNamesTheFile) {
  // unlink() refuses a directory, for root as well.
  ScopedFakeTime fake(100.0);
  zorva_failed_file[0] = '\0';
  std::string stuck = path("stuck");
  mkdir(stuck.c_str(), 0700);
  EXPECT_EQ(ERR_UNLINK, delete_file(stuck.c_str()));
  EXPECT_GE(wall_time() - 100.0, 5.0);
  EXPECT_LT(wall_time() - 100.0, 7.0);  // the last wait is at most 2 s
  EXPECT_GE(fake.sleeps(), 3);          // waits of up to 2 s each
  EXPECT_STREQ(stuck.c_str(), zorva_failed_file);
}

// ScopedFakeTime's sleep, after which the host's clock is set once by
// g_clock_set_by (a time service's step).
ScopedFakeTime* g_fake_time = nullptr;
SleepHook g_fake_sleep = nullptr;
double g_clock_set_by = 0;

void sleep_then_set_clock(double seconds) {
  g_fake_sleep(seconds);
  g_fake_time->step_wall_clock(g_clock_set_by);
  g_clock_set_by = 0;
}

// Set back an hour, the retries do not go on (and hold the task) for the
// hour; set forward a day, they still last their five seconds.
TEST_F(FileUtils, DeleteFileRetriesForFiveSecondsHoweverTheHostsClockIsSet) {
  std::string stuck = path("stuck");
  mkdir(stuck.c_str(), 0700);
  for (double set_by : {-3600.0, 86400.0}) {
    SCOPED_TRACE(set_by);
    ScopedFakeTime fake;
    g_fake_time = &fake;
    g_clock_set_by = set_by;
    g_fake_sleep = set_sleep_hook(sleep_then_set_clock);
    EXPECT_EQ(ERR_UNLINK, delete_file(stuck.c_str()));
    set_sleep_hook(g_fake_sleep);
    EXPECT_GE(fake.slept(), 5.0);
    EXPECT_LT(fake.slept(), 7.0);
  }
}

TEST_F(FileUtils, AbsolutePath) {
  char cwd[4096];
  ASSERT_NE(nullptr, get_current_dir(cwd));
  char buffer[4096];
  absolute_path("", buffer);
  EXPECT_STREQ(cwd, buffer);
  absolute_path("shared/out.txt", buffer);
  EXPECT_EQ(std::string(cwd) + "/shared/out.txt", buffer);
  // A result that does not fit is left empty rather than cut to another path.
  std::string too_long(4096 - strlen(cwd) - 1, 'x');
  absolute_path(too_long.c_str(), buffer);
  EXPECT_STREQ("", buffer);
  too_long.pop_back();
  absolute_path(too_long.c_str(), buffer);
  EXPECT_EQ(4095u, strlen(buffer));
}

}  // namespace
