// VM and service logs: slot copies kept equal to the live files (by appending
// when they only grew), tails, warnings, guest line echo and the dump.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

const char kVm[] = "zorva_0123456789abcdef";
const std::string kLive = std::string(kVm) + "/Logs/VBox.log";

void make_log_dir(const FakeVBoxManage& tool) {
  mkdir(tool.dir().file(kVm).c_str(), 0755);
  mkdir(tool.dir().file(std::string(kVm) + "/Logs").c_str(), 0755);
}

void append(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "a");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReadVmLog, WarningsWhenFilesAreMissing) {
  struct Case {
    bool live, copy;
    int result;
    const char* text;
    bool stale_warning, missing_warning;
  } cases[] = {
      {true, false, 0, "live\n", false, false},
      {true, true, 0, "live\n", false, false},
      {false, true, 0, "old copy\n", true, false},
      {false, false, ERR_NOT_FOUND, "unchanged", true, true},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    make_log_dir(tool);
    if (c.live) tool.dir().write(kLive, "live\n");
    if (c.copy) tool.dir().write("VBox.log", "old copy\n");
    VM_CONTROL vm;
    vm.vm_base_name = kVm;
    std::string text = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, vm.read_vm_log(text, true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(c.stale_warning,
              log.find(" WARNING: Stale VirtualBox VM Log used.\n") != std::string::npos);
    EXPECT_EQ(c.missing_warning,
              log.find(" WARNING: Stale VirtualBox VM Log Not Found.\n") != std::string::npos);
    if (c.live) {
      EXPECT_EQ("live\n", tool.dir().read("VBox.log"));
    }
  }
}

TEST(ReadVmLog, ServiceLogLivesInTheUserHome) {
  FakeVBoxManage tool;
  mkdir(tool.dir().file("home").c_str(), 0755);
  tool.dir().write("home/VBoxSVC.log", "svc\n");
  VM_CONTROL vm;
  std::string text;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_NOT_FOUND, vm.read_service_log(text, true));  // no user home known yet
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox System Log Not Found.\n"));
  vm.vbox_user_home = tool.dir().file("home");
  EXPECT_EQ(0, vm.read_service_log(text, true));
  EXPECT_EQ("svc\n", text);
  EXPECT_EQ("svc\n", tool.dir().read("VBoxSVC.log"));
}

TEST(ReadVmLog, TailBeginsWithAWholeLine) {
  struct Case {
    size_t size;
    size_t expected;
  } cases[] = {
      {7999, 7999},        // returned whole
      {8000, 8000 - 100},  // all 8000 read, first line (100 bytes) dropped
      {20000, 8192 - 10},  // last 8192 bytes, cut to the next line start
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    make_log_dir(tool);
    // Lines of 100 bytes; for the long log the tail starts 10 bytes before a line end.
    std::string content;
    if (c.size == 20000) {
      content = std::string(20000 - 8182 - 1, 'a') + "\n" + std::string(8181, 'b') + "\n";
    } else {
      while (content.size() < c.size) content += std::string(99, 'x') + "\n";
      content.resize(c.size);
    }
    ASSERT_EQ(c.size, content.size());
    tool.dir().write(kLive, content);
    VM_CONTROL vm;
    vm.vm_base_name = kVm;
    std::string text;
    EXPECT_EQ(0, vm.read_vm_log(text, true));
    if (c.size == 20000) {
      EXPECT_EQ(std::string(8181, 'b') + "\n", text);
    } else {
      EXPECT_EQ(c.expected, text.size()) << c.size;
      EXPECT_EQ(content.substr(c.size - c.expected), text);
    }
    // The whole log when no tail is asked for.
    EXPECT_EQ(0, vm.read_vm_log(text, false));
    EXPECT_EQ(content, text);
  }
}

TEST(ReadVmLog, LogWithoutLineFeedsOrWithBinaryBytesStaysBounded) {
  FakeVBoxManage tool;
  make_log_dir(tool);
  std::string content(3 << 20, 'z');
  content[100] = '\0';
  content[5000] = '\xff';
  tool.dir().write(kLive, content);
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  std::string text;
  testing::internal::CaptureStderr();
  vm.poll_state(true, STOP_TOKEN::never());
  testing::internal::GetCapturedStderr();
  EXPECT_LE(vm.vm_log.size(), 8192u);
  EXPECT_EQ(content, tool.dir().read("VBox.log"));
}

TEST(LogCopy, GrowingLogIsAppendedAndStaysEqual) {
  FakeVBoxManage tool;
  make_log_dir(tool);
  const std::string live = tool.dir().file(kLive);
  tool.dir().write(kLive, "line 1\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  std::string text;
  ASSERT_EQ(0, vm.read_vm_log(text, true));
  const std::string copy = tool.dir().file("VBox.log");
  ino_t copy_inode = inode_of(copy);
  for (int i = 2; i < 50; ++i) {
    append(live, "line " + std::to_string(i) + "\n");
    ASSERT_EQ(0, vm.read_vm_log(text, true));
    ASSERT_EQ(tool.dir().read(kLive), tool.dir().read("VBox.log")) << i;
  }
  EXPECT_EQ(copy_inode, inode_of(copy));
  // Only the new bytes are written: a byte of the copy's old part changed
  // behind the controller's back stays as it is.
  std::string tampered = tool.dir().read("VBox.log");
  tampered[0] = 'L';
  tool.dir().write("VBox.log", tampered);
  append(live, "line 50\n");
  ASSERT_EQ(0, vm.read_vm_log(text, true));
  EXPECT_EQ('L', tool.dir().read("VBox.log")[0]);
}

// The copy equals the live file after every read, whatever happened to
// either in between; a log rewritten in place (on the same inode) would
// otherwise leave a copy spliced from two logs.
TEST(LogCopy, ReplacedRewrittenShrunkOrDamagedCopyIsCopiedAfresh) {
  enum Change { REPLACED, REWRITTEN_SAME_SIZE, REWRITTEN_LONGER, SHRUNK, COPY_DELETED, COPY_CUT };
  for (Change change :
       {REPLACED, REWRITTEN_SAME_SIZE, REWRITTEN_LONGER, SHRUNK, COPY_DELETED, COPY_CUT}) {
    FakeVBoxManage tool;
    make_log_dir(tool);
    const std::string live = tool.dir().file(kLive);
    tool.dir().write(kLive, std::string(5000, 'a') + "\n");
    VM_CONTROL vm;
    vm.vm_base_name = kVm;
    std::string text;
    ASSERT_EQ(0, vm.read_vm_log(text, true));
    switch (change) {
      case REPLACED:  // a new log, as when VirtualBox rotates it, larger than the old one
        tool.dir().write("new.log", std::string(6000, 'b') + "\n");
        ASSERT_EQ(0, rename(tool.dir().file("new.log").c_str(), live.c_str()));
        break;
      case REWRITTEN_SAME_SIZE:
        tool.dir().write(kLive, std::string(5000, 'c') + "\n");
        break;
      case REWRITTEN_LONGER:
        tool.dir().write(kLive, "Process ID: 2\n" + std::string(6000, 'b') + "\n");
        break;
      case SHRUNK:
        tool.dir().write(kLive, "short\n");
        break;
      case COPY_DELETED:
        unlink(tool.dir().file("VBox.log").c_str());
        append(live, "more\n");
        break;
      case COPY_CUT:
        tool.dir().write("VBox.log", "aaa");
        append(live, "more\n");
        break;
    }
    ASSERT_EQ(0, vm.read_vm_log(text, true));
    EXPECT_EQ(tool.dir().read(kLive), tool.dir().read("VBox.log")) << change;
  }
}

// With the VirtualBox home in the slot, the service log's copy is the live
// file itself (or a link to it): reading it must leave VirtualBox's own log whole.
TEST(LogCopy, CopyThatIsTheLiveFileIsNeverWritten) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard link" : "same path");
    FakeVBoxManage tool;
    const std::string home = hard_link ? tool.dir().file("home") : tool.slot();
    mkdir(home.c_str(), 0755);
    tool.dir().write(hard_link ? "home/VBoxSVC.log" : "VBoxSVC.log", "svc 1\nsvc 2\n");
    if (hard_link) {
      ASSERT_EQ(0, link((home + "/VBoxSVC.log").c_str(), tool.dir().file("VBoxSVC.log").c_str()));
    }
    VM_CONTROL vm;
    vm.vbox_user_home = home;
    std::string text;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(0, vm.read_service_log(text, true));
      EXPECT_EQ("svc 1\nsvc 2\n", text);
      EXPECT_EQ("svc 1\nsvc 2\n", tool.dir().read("VBoxSVC.log"));
    }
  }
}

// A flooding guest cannot make the copy as large as the log: beyond the limit
// it keeps the head (with the process id), a marker and the growing tail.
TEST(LogCopy, CopyOfAHugeLogIsItsHeadAndTail) {
  FakeVBoxManage tool;
  make_log_dir(tool);
  const std::string live = tool.dir().file(kLive);
  std::string content = "00:00:00.000216 Process ID: 4242\n";
  const std::string line =
      "00:00:01.000000 VMMDev: Guest Log: flood " + std::string(60, 'x') + "\n";
  while (content.size() < static_cast<size_t>(LOG_COPY_LIMIT) + 1000) content += line;
  tool.dir().write(kLive, content);
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  std::string text;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, vm.read_vm_log(text, true));
    const std::string copy = tool.dir().read("VBox.log");
    const std::string now = tool.dir().read(kLive);
    ASSERT_LE(copy.size(), static_cast<size_t>(LOG_COPY_LIMIT));
    EXPECT_EQ(0, copy.compare(0, LOG_COPY_HEAD, now, 0, LOG_COPY_HEAD)) << "the head";
    const std::string marker_end = " bytes of this log left out -----\n";
    size_t tail_start = copy.find(marker_end, LOG_COPY_HEAD);
    ASSERT_NE(std::string::npos, tail_start);
    tail_start += marker_end.size();
    const size_t tail = copy.size() - tail_start;
    EXPECT_GE(tail, static_cast<size_t>(LOG_COPY_TAIL));
    EXPECT_EQ(0, copy.compare(tail_start, tail, now, now.size() - tail, tail)) << "the tail";
    EXPECT_EQ(
        std::to_string(now.size() - tail - LOG_COPY_HEAD),
        copy.substr(LOG_COPY_HEAD + 17, copy.find(' ', LOG_COPY_HEAD + 17) - LOG_COPY_HEAD - 17))
        << "the bytes left out";
    EXPECT_TRUE(text.size() > 7000 &&
                now.compare(now.size() - text.size(), text.size(), text) == 0);
    std::string more;
    while (more.size() < 1500000) more += line;
    append(live, more);
  }
  EXPECT_EQ(0, vm.find_vm_pid());
  EXPECT_EQ(4242, vm.vm_pid);
}

TEST(ScanGuestLog, EchoesEachNewGuestLineOnce) {
  struct Case {
    const char* name;
    const char* log;
    std::vector<const char*> echoed;
  } cases[] = {
      {"newer first",
       "00:00:05.100000 VMMDev: Guest Log: five\n"
       "00:00:04.900000 VMMDev: Guest Log: four\n",
       {"Guest Log: five"}},
      {"in order",
       "00:00:01.000000 Guest Log: a\n00:00:01.000001 x Guest Log: b\n",
       {"Guest Log: a", "Guest Log: b"}},
      {"unfinished line",
       "00:00:01.000000 Guest Log: a\n00:00:02.000000 Guest Log: b",
       {"Guest Log: a"}},
      {"no time stamp", "garbage Guest Log: a\n", {}},
      {"other lines", "00:00:01.000000 VMMDev: Guest Additions\n", {}},
  };
  for (const Case& c : cases) {
    VM_CONTROL vm;
    vm.vm_pid = getpid();  // this run's VM process is known
    vm.vm_log = c.log;
    testing::internal::CaptureStderr();
    vm.scan_guest_log();
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(c.echoed.size(), lines) << c.name << "\n" << log;
    for (const char* line : c.echoed) {
      EXPECT_NE(std::string::npos, log.find(std::string(": ") + line + "\n")) << c.name;
    }
    // The same tail again echoes nothing.
    testing::internal::CaptureStderr();
    vm.scan_guest_log();
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.name;
  }
}

TEST(ScanGuestLog, UnfinishedLineIsEchoedOnceItEnds) {
  VM_CONTROL vm;
  vm.vm_pid = getpid();
  vm.vm_log = "00:00:02.000000 Guest Log: b";
  testing::internal::CaptureStderr();
  vm.scan_guest_log();
  vm.vm_log += "\n";
  vm.scan_guest_log();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n'));
  EXPECT_NE(std::string::npos, log.find(" Guest Log: b\n"));
  EXPECT_EQ(2, vm.last_guest_log_time.seconds);
}

// A rerun finds the previous run's log (live, or the slot's copy): its guest
// lines were echoed by that run. Only the log of the VM process this run
// started is echoed, from its first line, although its time stamps start
// again from zero.
TEST(ScanGuestLog, EachGuestLineIsEchoedOnceAcrossRuns) {
  FakeVBoxManage tool;
  make_log_dir(tool);
  tool.answer("showvminfo", std::string("name=\"") + kVm + "\"\nVMState=\"poweroff\"\n");
  tool.dir().write(kLive,
                   "00:00:00.000216 Process ID: 1\n"
                   "00:10:00.000000 VMMDev: Guest Log: last run\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  vm.poll_state(true, STOP_TOKEN::never());  // before the start, as run_vm polls
  EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("Guest Log"));
  // The start rotates the log; the new VM process writes its own.
  tool.dir().write(kLive, "00:00:00.000216 Process ID: " + std::to_string(getpid()) +
                              "\n00:00:03.000000 VMMDev: Guest Log: this run\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.find_vm_pid());
  vm.poll_state(true, STOP_TOKEN::never());
  vm.poll_state(true, STOP_TOKEN::never());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, log.find("last run"));
  EXPECT_EQ(1u, count_of(log, " Guest Log: this run\n")) << log;
}

// The echo's minute is a minute however the host's clock is set: set back an
// hour, a guest writing a line every three seconds is not cut to 30 lines for
// the hour.
TEST(ScanGuestLog, TheEchosMinuteIsNotStretchedByAHostClockSetBack) {
  ScopedFakeTime clock;
  VM_CONTROL vm;
  vm.vm_pid = getpid();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 60; ++i) {
    if (i == 10) clock.step_wall_clock(-3600);
    char line[80];
    const int second = 3 * i + 1;  // the guest's time since the start
    snprintf(line, sizeof line, "00:%02d:%02d.000000 VMMDev: Guest Log: line %d\n", second / 60,
             second % 60, i);
    vm.vm_log = line;
    vm.scan_guest_log();
    clock.advance(3);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(60u, count_of(log, " Guest Log: line ")) << log;
  EXPECT_EQ(std::string::npos, log.find("left out")) << log;
}

// However much the guest writes, a minute adds at most 30 lines and 2 KiB of
// its text to the task's log, then one line saying how many were left out.
TEST(ScanGuestLog, EchoIsBoundedPerMinute) {
  ScopedFakeTime clock;
  VM_CONTROL vm;
  vm.vm_pid = getpid();
  int second = 1;  // a guest time stamp after the start
  auto flood = [&](int lines, size_t length) {
    std::string tail;
    for (int i = 0; i < lines; ++i) {
      char stamp[32];
      snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06d", second / 3600, second / 60 % 60,
               second % 60, i);
      tail += std::string(stamp) + " VMMDev: Guest Log: " + std::string(length, 'g') + "\n";
    }
    ++second;
    vm.vm_log = tail;
    testing::internal::CaptureStderr();
    vm.scan_guest_log();
    return testing::internal::GetCapturedStderr();
  };
  // A minute of a polite guest: every line is echoed.
  std::string log;
  for (int i = 0; i < 20; ++i) {
    log += flood(1, 40);
    clock.advance(3);
  }
  EXPECT_EQ(20u, count_of(log, " Guest Log: ")) << log;
  clock.advance(1);
  // A flooding guest: 30 lines at most, then the count when the minute ends.
  log.clear();
  for (int i = 0; i < 59; ++i) {
    log += flood(80, 10);
    clock.advance(1);
  }
  EXPECT_EQ(30u, count_of(log, " Guest Log: "));
  clock.advance(1);
  log = flood(0, 0);
  EXPECT_NE(std::string::npos,
            log.find(" NOTE: 4690 Guest Log lines left out of this log: the guest wrote more than "
                     "30 lines or 2048 bytes in a minute.\n"))
      << log;
  // Long lines: cut, and no more than 2 KiB of them a minute.
  log = flood(10, 5000);
  EXPECT_EQ(3u, count_of(log, " Guest Log: "));
  EXPECT_NE(std::string::npos, log.find(std::string(512 - 11, 'g') + " [...]\n"));
  // A day of flooding, polled once a second, stays within a few MiB.
  size_t day = 0;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    clock.advance(60);
    for (int i = 0; i < 3; ++i) day += flood(40, 200).size();
  }
  EXPECT_LT(day, 5u << 20);
}

TEST(ReportHypervisorLogs, DumpHasThreeSections) {
  FakeVBoxManage tool;
  make_log_dir(tool);
  tool.dir().write(kLive, "vm log\n");
  mkdir(tool.dir().file("home").c_str(), 0755);
  tool.dir().write("home/VBoxSVC.log", "svc log\n");
  tool.dir().write("vbox_trace.txt", "trace\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.vbox_user_home = tool.dir().file("home");
  testing::internal::CaptureStderr();
  vm.report_hypervisor_logs(false);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  vm.report_hypervisor_logs(true);
  EXPECT_EQ(
      "\n    Hypervisor System Log:\n\nsvc log\n\n    VM Execution Log:\n\nvm log\n\n"
      "    VM Trace Log:\n\ntrace\n",
      testing::internal::GetCapturedStderr());
}

}  // namespace
