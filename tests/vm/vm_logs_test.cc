// VM and service logs: slot copies kept equal to the live files (by appending
// when they only grew), tails, warnings, guest line echo and the dump.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "lib/error_codes.h"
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
  vm.poll_state(true);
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

TEST(LogCopy, ReplacedShrunkOrDamagedCopyIsCopiedAfresh) {
  enum Change { REPLACED, SHRUNK, COPY_DELETED, COPY_CUT };
  for (Change change : {REPLACED, SHRUNK, COPY_DELETED, COPY_CUT}) {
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
