#include "lib/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "tests/support/temp_dir.h"

namespace {

// Tries the lock from a separate process (locks belong to a process, so a
// second FILE_LOCK in this one would always succeed) and returns its result.
int lock_result_in_other_process(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    FILE_LOCK other;
    int rc = other.lock(path.c_str());
    if (write(pipe_fds[1], &rc, sizeof rc) != sizeof rc) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  int rc = 1;
  if (read(pipe_fds[0], &rc, sizeof rc) != sizeof rc) rc = 1;
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return rc;
}

// Another process that holds (or tries to hold) the lock and lets go when told.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (pipe(to_child_) != 0 || pipe(from_child_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    close(to_child_[1]);
    close(from_child_[0]);
    FILE_LOCK lock;
    int rc = lock.lock(path.c_str());
    if (write(from_child_[1], &rc, sizeof rc) != sizeof rc) _exit(2);
    char command;
    while (read(to_child_[0], &command, 1) == 1) {
      rc = command == 'u' ? lock.unlock(path.c_str()) : lock.lock(path.c_str());
      if (write(from_child_[1], &rc, sizeof rc) != sizeof rc) _exit(2);
    }
    _exit(0);
  }
  ~LockHolder() {
    close(to_child_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // The result of its first try, then of each command: 'u' unlocks, 'l' locks again.
  int result() {
    int rc = 1;
    if (read(from_child_[0], &rc, sizeof rc) != sizeof rc) rc = 1;
    return rc;
  }
  int command(char c) {
    if (write(to_child_[1], &c, 1) != 1) return 1;
    return result();
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class FileLockTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("zorva_lockfile");
};

TEST_F(FileLockTest, ExcludesAnotherProcessUntilUnlocked) {
  FILE_LOCK lock;
  EXPECT_EQ(-1, lock.fd);
  EXPECT_FALSE(lock.locked);
  ASSERT_EQ(0, lock.lock(path.c_str()));
  EXPECT_TRUE(lock.locked);
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_EQ(ERR_FCNTL, lock_result_in_other_process(path));

  EXPECT_EQ(0, lock.unlock(path.c_str()));
  EXPECT_FALSE(lock.locked);
  EXPECT_EQ(-1, lock.fd);
  EXPECT_FALSE(file_exists(path.c_str()));  // unlocking deletes the file
  EXPECT_EQ(0, lock_result_in_other_process(path));
}

TEST_F(FileLockTest, HolderExitingReleasesTheLock) {
  int ready[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(done[1]);
    FILE_LOCK lock;
    char c = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(done[0], &c, 1) < 0) _exit(2);  // until the parent closes
    _exit(0);                                // without unlocking
  }
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);

  FILE_LOCK mine;
  EXPECT_EQ(ERR_FCNTL, mine.lock(path.c_str()));
  EXPECT_FALSE(mine.locked);
  EXPECT_GE(mine.fd, 0);  // kept open for the retry

  close(done[1]);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  EXPECT_EQ(0, mine.lock(path.c_str()));
  EXPECT_TRUE(mine.locked);
}

// A waiter keeps its descriptor for the retry; meanwhile the holder lets go
// (deleting the file) and a newcomer creates and locks a fresh one. The
// waiter's retry must not succeed on the deleted file beside the newcomer.
TEST_F(FileLockTest, WaiterNeverHoldsTheLockBesideANewcomer) {
  LockHolder first(path);
  ASSERT_EQ(0, first.result());
  FILE_LOCK waiter;
  ASSERT_EQ(ERR_FCNTL, waiter.lock(path.c_str()));
  ASSERT_EQ(0, first.command('u'));
  LockHolder newcomer(path);
  ASSERT_EQ(0, newcomer.result());

  EXPECT_EQ(ERR_FCNTL, waiter.lock(path.c_str()));
  EXPECT_FALSE(waiter.locked);
  // Once the newcomer lets go, the waiter gets the lock on the file the path names.
  ASSERT_EQ(0, newcomer.command('u'));
  EXPECT_EQ(0, waiter.lock(path.c_str()));
  EXPECT_EQ(ERR_FCNTL, first.command('l'));
}

// Processes that take and release the lock as fast as they can: while one
// holds it, nobody else may.
TEST_F(FileLockTest, ContendingProcessesHoldTheLockOneAtATime) {
  const std::string inside = dir.file("inside");
  const std::string overlaps = dir.file("overlaps");
  std::vector<pid_t> workers;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      time_t end = time(nullptr) + 2;
      FILE_LOCK lock;
      while (time(nullptr) < end) {
        if (lock.lock(path.c_str()) != 0) continue;
        // A holder's mark that only one process at a time can make.
        int mark = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (mark < 0) {
          close(open(overlaps.c_str(), O_WRONLY | O_CREAT, 0644));
        } else {
          close(mark);
          unlink(inside.c_str());
        }
        lock.unlock(path.c_str());
      }
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) waitpid(pid, nullptr, 0);
  EXPECT_FALSE(file_exists(overlaps.c_str())) << "two processes held the lock at once";
}

TEST_F(FileLockTest, OpenFailureAndUnlockWithoutTheLock) {
  FILE_LOCK lock;
  EXPECT_EQ(ERR_OPEN, lock.lock(dir.file("no_dir/lock").c_str()));
  EXPECT_EQ(-1, lock.fd);

  // A process that never got the lock leaves the holder's file alone.
  FILE_LOCK holder;
  ASSERT_EQ(0, holder.lock(path.c_str()));
  FILE_LOCK stranger;
  EXPECT_EQ(0, stranger.unlock(path.c_str()));
  EXPECT_TRUE(file_exists(path.c_str()));
}

TEST_F(FileLockTest, DestructorReleasesButKeepsTheFile) {
  {
    FILE_LOCK lock;
    ASSERT_EQ(0, lock.lock(path.c_str()));
  }
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_EQ(0, lock_result_in_other_process(path));
}

}  // namespace
