#include "driver/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/durable_file.h"
#include "lib/file_utils.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

// Holds the four destinations of a checkpoint, two times here and two ports in the VM, along with
// a path in a directory of its own, so that no test sees another's file.
class CheckpointTest : public ::testing::Test {
 protected:
  // Reads the file after filling every destination with a value that must go.
  void read(const std::string& file) {
    // 77 appears in none of the files, so a destination that read_checkpoint left alone shows up
    // as 77 instead of passing for a zero that it had set.
    elapsed = cpu = 77;
    vm.pf_host_port = vm.remote_desktop_port = 77;
    read_checkpoint(elapsed, cpu, vm, file.c_str());
  }

  TempDir dir;
  VM_CONTROL vm;
  double elapsed = 0;
  double cpu = 0;
  std::string path = dir.file("vbox_checkpoint.txt");
};

// A checkpoint counts as a whole or not at all: if one of the four numbers is missing or unusable,
// all four destinations become zero, even those whose numbers were good. "1 2 99999999999 4"
// therefore gives 0 for the elapsed time and not 1.
TEST_F(CheckpointTest, FileContents) {
  struct Case {
    const char* text;
    double elapsed, cpu;
    int pf_port, rd_port;
  } cases[] = {
      {"120.5 100.25 5000 0\n", 120.5, 100.25, 5000, 0},
      {"3600.000000 3412.250000 0 0", 3600, 3412.25, 0, 0},  // no line break
      {"1\n2\n3\n4\n", 1, 2, 3, 4},                          // any white space separates
      {"  1 2 3 4 and more", 1, 2, 3, 4},                    // trailing text is ignored
      {"1 2 3", 0, 0, 0, 0},                                 // three numbers: nothing kept
      {"", 0, 0, 0, 0},                                      // empty (a crash mid-write)
      {"abc 1 2 3", 0, 0, 0, 0},                             // not numeric
      {"1 2 3.5 4", 0, 0, 0, 0},                             // port 3.5: 4th value is ".5"
      {"1 2 99999999999 4", 0, 0, 0, 0},                     // port beyond int
      {"nan 2 3 4", 0, 0, 0, 0},                             // times must be finite
      {"1 inf 3 4", 0, 0, 0, 0},
      {"\x01\xff\xfe", 0, 0, 0, 0},  // garbage
  };
  for (const Case& c : cases) {
    dir.write("vbox_checkpoint.txt", c.text);
    read(path);
    EXPECT_EQ(c.elapsed, elapsed) << c.text;
    EXPECT_EQ(c.cpu, cpu) << c.text;
    EXPECT_EQ(c.pf_port, vm.pf_host_port) << c.text;
    EXPECT_EQ(c.rd_port, vm.remote_desktop_port) << c.text;
  }
}

TEST_F(CheckpointTest, MissingOrHugeFileReadsAsZeros) {
  read(path);
  EXPECT_EQ(0, elapsed);
  EXPECT_EQ(0, cpu);
  EXPECT_EQ(0, vm.pf_host_port);
  EXPECT_EQ(0, vm.remote_desktop_port);

  // White space before a number is skipped, so a reader that took in the whole file would find 1 2
  // 3 4 after the blanks. Zero shows that it stopped before reaching them.
  dir.write("vbox_checkpoint.txt", std::string(100000, ' ') + "1 2 3 4");
  read(path);
  EXPECT_EQ(0, elapsed) << "only the head of an oversized file is looked at";
}

TEST_F(CheckpointTest, WritesTheLineAndReadsItBack) {
  vm.pf_host_port = 0;
  vm.remote_desktop_port = 0;
  ASSERT_EQ(0, write_checkpoint(1, 0.5, vm, path.c_str()));
  EXPECT_EQ("1.000000 0.500000 0 0\n", dir.read("vbox_checkpoint.txt"));

  vm.pf_host_port = 34567;
  vm.remote_desktop_port = 45678;
  // Both times have a finite binary fraction and fit into the six decimals of the file, which is
  // why the exact comparisons after reading back hold.
  ASSERT_EQ(0, write_checkpoint(7200.25, 6000.125, vm, path.c_str()));
  EXPECT_EQ("7200.250000 6000.125000 34567 45678\n", dir.read("vbox_checkpoint.txt"));
  EXPECT_FALSE(file_exists((path + ".tmp").c_str())) << "no temporary file left behind";

  read(path);
  EXPECT_EQ(7200.25, elapsed);
  EXPECT_EQ(6000.125, cpu);
  EXPECT_EQ(34567, vm.pf_host_port);
  EXPECT_EQ(45678, vm.remote_desktop_port);
}

TEST_F(CheckpointTest, FailedWriteLeavesTheOldFile) {
  dir.write("vbox_checkpoint.txt", "120.500000 100.250000 5000 0\n");
  {
    // The write fails as on a full disk.
    ScopedFailingDurableWrite failing("vbox_checkpoint.txt");
    EXPECT_NE(0, write_checkpoint(9999, 9999, vm, path.c_str()));
  }
  EXPECT_EQ("120.500000 100.250000 5000 0\n", dir.read("vbox_checkpoint.txt"));
  EXPECT_FALSE(file_exists((path + ".tmp").c_str()));

  // A checkpoint that cannot be renamed into place is dropped too.
  std::string blocked = dir.file("blocked");
  ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
  dir.write("blocked/inside", "x");  // rename() cannot replace a non-empty directory
  EXPECT_NE(0, write_checkpoint(1, 1, vm, blocked.c_str()));
  EXPECT_FALSE(file_exists((blocked + ".tmp").c_str()));
  EXPECT_EQ("x", dir.read("blocked/inside"));
}

TEST(FinishRecord, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  TempDir dir;
  const std::string path = dir.file("vbox_finish.txt");
  FINISH_RECORD written;
  written.vm_name = "zorva_0123456789abcdef";
  written.end = END_KIND::PREMATURE_STOP;
  written.status = 3;
  ASSERT_EQ(write_finish_record(written, path.c_str()), 0);
  EXPECT_EQ(dir.read("vbox_finish.txt"),
            "finish record 2\nzorva_0123456789abcdef\npremature_stop\n3\n");
  FINISH_RECORD read;
  ASSERT_TRUE(read_finish_record(read, path.c_str()));
  EXPECT_EQ(read.vm_name, written.vm_name);
  EXPECT_EQ(read.end, END_KIND::PREMATURE_STOP);
  EXPECT_EQ(read.status, 3);

  const char* const refused[] = {
      "",                                                  // empty
      "finish record 3\nzorva_1\nabort\n194\n",            // a version not known: never guessed
      "finish record\nzorva_1\nabort\n194\n",              // no version
      "finish record 2\nzorva_1\nabort\n",                 // no status
      "finish record 2\n\nabort\n194\n",                   // no VM name
      "finish record 2\nzorva_1\nreboot\n0\n",             // unknown kind
      "finish record 2\nzorva_1\nquit\n0\n",               // a temporary exit is no finish
      "finish record 2\nzorva_1\nabort\n0x\n",             // not a status
      "finish record 2\nzorva_1\nabort\n99999999999\n",    // beyond int
      "finish record 2\nzorva_1\nabort\n194\nclean_up\n",  // more than a record
      "zorva_1\n0\n",                                      // unversioned without its step line
      "zorva_1\n0x\nclean_up\n",                           // unversioned, not a status
      "zorva_1\n0\nclean_up reboot\n",                     // unversioned, unknown step
      "zorva_1\n7\nclean_up\n",                            // unversioned, never written so
  };
  for (const char* text : refused) {
    FINISH_RECORD record;
    EXPECT_FALSE(parse_finish_record(text, record)) << text;
    EXPECT_TRUE(record.vm_name.empty()) << text;
  }
}

// A slot the earlier release left with its unversioned record still
// completes: the kind is told by the steps that release stored for each end.
TEST(FinishRecord, UnversionedRecordOfTheEarlierReleaseReadsAsItsKind) {
  struct {
    const char* text;
    END_KIND end;
    int status;
  } cases[] = {
      {"zorva_1\nvm\nclean_up dump_logs\n", END_KIND::PREMATURE_STOP, 194},
      {"zorva_1\n0\nclean_up output_marker\n", END_KIND::JOB_DONE, 0},
      {"zorva_1\n0\nclean_up\n", END_KIND::JOB_DONE, 0},
      {"zorva_1\n0\nclean_up dump_logs\n", END_KIND::GUEST_DONE, 0},
      {"zorva_1\n0\nclean_up report_exit_code\n", END_KIND::VM_EXITED, 0},
      {"zorva_1\n205\nrestore_priority dump_logs power_off\n", END_KIND::GUEST_OUT_OF_MEMORY, 205},
      {"zorva_1\n194\nrestore_priority clean_up dump_logs\n", END_KIND::ABORT, 194},
      {"zorva_1\n-2135228411\nclean_up save_times dump_logs\n", END_KIND::START_FAILURE_UNKNOWN,
       -2135228411},
      {"zorva_1\n-1\nclean_up save_times\n", END_KIND::START_FAILURE_LOST, -1},
      {"zorva_1\n-108\nsave_times\n", END_KIND::REGISTERED_ONLY, -108},
      // The service crash at start, whose VM that release left: now removed too.
      {"zorva_1\n-148\nsave_times\n", END_KIND::START_FAILURE_LOST, -148},
  };
  for (const auto& c : cases) {
    FINISH_RECORD record;
    ASSERT_TRUE(parse_finish_record(c.text, record)) << c.text;
    EXPECT_EQ(record.vm_name, "zorva_1");
    EXPECT_EQ(end_kind_name(record.end), std::string(end_kind_name(c.end))) << c.text;
    EXPECT_EQ(record.status, c.status) << c.text;
  }
}

}  // namespace
