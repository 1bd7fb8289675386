// QEMU's own output from its pipe into a bounded, rotated qemu.log, and the
// same pipe opened again through the process of a VM that another controller
// started. That a child is never held up by a pipe nobody reads:
// tests/lib/child_process_test.cc.
#include "qemu/qemu_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/child_process.h"
#include "lib/fd_io.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

namespace {

// A pipe as the VM process gets it, its read end attached to a log.
struct LOG_PIPE {
  UNIQUE_FD write_end;
  QEMU_LOG log;
  explicit LOG_PIPE(size_t limit) : log(limit) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UNIQUE_FD read_end(fds[0]);
    write_end.reset(fds[1]);
    log.attach(read_end);
  }
  void write(const std::string& text) {
    EXPECT_TRUE(write_all(write_end.get(), text.data(), text.size()));
  }
};

std::string lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(QemuLog, NeitherFilePassesTheLimitAndTheNewestOutputIsKept) {
  TempDir dir;
  const std::string path = dir.file("qemu.log");
  LOG_PIPE pipe(600);
  pipe.write(lines(1, 50));  // 391 bytes
  ASSERT_EQ(pipe.log.drain(path), 0);
  EXPECT_EQ(dir.read("qemu.log"), lines(1, 50));
  pipe.write(lines(51, 100));  // 401 more: past the limit, so the first part moves aside
  ASSERT_EQ(pipe.log.drain(path), 0);
  EXPECT_EQ(dir.read("qemu.log.1"), lines(1, 50));
  EXPECT_EQ(dir.read("qemu.log"), lines(51, 100));
  // More than the limit in one drain: cut into pieces, the newest stays.
  std::string flood(2500, 'x');
  flood += "end\n";
  pipe.write(flood);
  ASSERT_EQ(pipe.log.drain(path), 0);
  EXPECT_EQ(dir.read("qemu.log"), flood.substr(2400));
  EXPECT_EQ(dir.read("qemu.log.1"), flood.substr(1800, 600));
  EXPECT_TRUE(pipe.log.attached());
}

TEST(QemuLog, ThePipesEndClosesItAfterItsLastOutput) {
  TempDir dir;
  LOG_PIPE pipe(1 << 20);
  pipe.write("terminating on signal 15\n");
  pipe.write_end.reset();  // QEMU has ended
  ASSERT_EQ(pipe.log.drain(dir.file("qemu.log")), 0);
  EXPECT_EQ(dir.read("qemu.log"), "terminating on signal 15\n");
  EXPECT_FALSE(pipe.log.attached());
  EXPECT_EQ(pipe.log.drain(dir.file("qemu.log")), 0);
}

TEST(QemuLog, APipeLeftByAGoneControllerIsReadThroughTheVmProcess) {
  TempDir dir;
  UNIQUE_FD first_reader;
  pid_t pid = 0;
  // The controller that started it goes at once; the VM prints later.
  ASSERT_EQ(spawn_detached({"sh", "-c", "sleep 0.3; echo 'printed later' >&2; exec sleep 30"},
                           first_reader, pid),
            0);
  first_reader.reset();
  QEMU_LOG log(1 << 20);
  ASSERT_TRUE(log.attach_to_process(pid));
  const double deadline = wall_time() + 10;
  while (dir.read("qemu.log").empty() && wall_time() < deadline) {
    log.drain(dir.file("qemu.log"));
    usleep(20000);
  }
  EXPECT_EQ(dir.read("qemu.log"), "printed later\n");
  int status = 0;
  kill_and_reap(pid, status);

  // A VM whose output goes to a file (as an older controller set it up) or
  // no process at all gives nothing to read.
  UNIQUE_FD unused;
  ASSERT_EQ(spawn_detached({"sh", "-c", "exec 2>\"$0\"; exec sleep 30", dir.file("file.log")},
                           unused, pid),
            0);
  const double redirected = wall_time() + 10;
  while (!file_exists(dir.file("file.log").c_str()) && wall_time() < redirected) usleep(10000);
  usleep(50000);  // the shell has made it its standard error
  EXPECT_FALSE(log.attach_to_process(pid));
  EXPECT_FALSE(log.attached());
  kill_and_reap(pid, status);
  EXPECT_FALSE(log.attach_to_process(pid)) << "gone";
  EXPECT_FALSE(log.attach_to_process(0));
}

}  // namespace
