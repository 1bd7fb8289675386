// The damaged-records campaign: each record the task keeps in its slot (the
// checkpoint file, the finish record, the creation mark, the slot's state
// record) found damaged in every way another process or a crash can leave it
// (truncated, garbage, a huge sparse file, a directory, a FIFO, a link out of
// the slot, missing), in a fresh slot and after a kill that left the VM
// running. Every cell ends
// with the job done (finished with 0) or postponed (temporary exit), as the
// client runs the task again after a temporary exit; no run hangs, no VM is
// left running, the task never has two VMs, and nothing outside the slot is
// read or touched (the link's target holds a record that would be believed).
//
// CI runs a few cells of the table, chosen among the gravest; the whole
// table is there when VMTENDER_FULL_CAMPAIGNS is set (make full-campaigns).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/driver/campaign_table.h"
#include "tests/e2e/driver/task_run.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";
const int kMostRuns = 3;  // the client runs the task again after a temporary exit

enum class RECORD { CHECKPOINT, FINISH, CREATION_MARK, SLOT_STATE };
enum class DAMAGE { TRUNCATED, GARBAGE, HUGE_SPARSE, DIRECTORY, FIFO, LINK_OUT, MISSING };
enum class SLOT { FRESH, AFTER_KILL };

struct Cell {
  RECORD record;
  DAMAGE damage;
  SLOT slot;
};

const char* file_of(RECORD r) {
  switch (r) {
    case RECORD::CHECKPOINT:
      return "vbox_checkpoint.txt";
    case RECORD::FINISH:
      return "vbox_finish.txt";
    case RECORD::CREATION_MARK:
      return "vbox_created.txt";
    case RECORD::SLOT_STATE:
      return "vmtender_slot.txt";
  }
  return "";
}

const char* name_of(DAMAGE d) {
  switch (d) {
    case DAMAGE::TRUNCATED:
      return "Truncated";
    case DAMAGE::GARBAGE:
      return "Garbage";
    case DAMAGE::HUGE_SPARSE:
      return "HugeSparse";
    case DAMAGE::DIRECTORY:
      return "Directory";
    case DAMAGE::FIFO:
      return "Fifo";
    case DAMAGE::LINK_OUT:
      return "LinkOutOfTheSlot";
    case DAMAGE::MISSING:
      return "Missing";
  }
  return "";
}

// A record that the task would believe: a link out of the slot points at it.
std::string believable(RECORD r, const std::string& vm) {
  switch (r) {
    case RECORD::CHECKPOINT:
      return "50.000000 40.000000 0 0\n";  // would restore a snapshot that is not there
    case RECORD::FINISH:
      return vm + "\n-186\nclean_up\n";  // would end the task with a failure
    case RECORD::CREATION_MARK:
      return vm + "\n";
    case RECORD::SLOT_STATE:  // would end the task with a failure, its VM taken for gone
      return "vmtender slot state 2\nhypervisor=virtualbox\nvm=" + vm +
             "\ncreated=no\nfinish=job_refused -186\n";
  }
  return "";
}

// The first bytes of a record as a crash cuts it.
std::string truncated(RECORD r, const std::string& vm) {
  std::string whole = believable(r, vm);
  return whole.substr(0, r == RECORD::CHECKPOINT ? 10 : vm.size() / 2);
}

// Writes text as the file at path, extended with a hole to size when larger.
void plant_file(const std::string& path, const std::string& text, off_t size = 0) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (size > 0) {
    ASSERT_EQ(ftruncate(fd, size), 0);
  }
  close(fd);
}

std::string garbage() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 151 + 7) % 256);
  return text;
}

void damage(const std::string& path, DAMAGE d, RECORD r, const std::string& vm,
            const std::string& outside) {
  unlink(path.c_str());
  rmdir(path.c_str());
  switch (d) {
    case DAMAGE::TRUNCATED:
      plant_file(path, truncated(r, vm));
      break;
    case DAMAGE::GARBAGE:
      plant_file(path, garbage());
      break;
    case DAMAGE::HUGE_SPARSE:
      // A terabyte of hole that begins like the real record.
      plant_file(path, believable(r, vm), off_t{1} << 40);
      break;
    case DAMAGE::DIRECTORY:
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      break;
    case DAMAGE::FIFO:
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case DAMAGE::LINK_OUT:
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      break;
    case DAMAGE::MISSING:
      break;
  }
}

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (RECORD r :
       {RECORD::CHECKPOINT, RECORD::FINISH, RECORD::CREATION_MARK, RECORD::SLOT_STATE})
    for (DAMAGE d : {DAMAGE::TRUNCATED, DAMAGE::GARBAGE, DAMAGE::HUGE_SPARSE, DAMAGE::DIRECTORY,
                     DAMAGE::FIFO, DAMAGE::LINK_OUT, DAMAGE::MISSING})
      for (SLOT s : {SLOT::FRESH, SLOT::AFTER_KILL}) cells.push_back({r, d, s});
  return cells;
}

std::string cell_name(const Cell& c) {
  const char* record = c.record == RECORD::CHECKPOINT      ? "Checkpoint"
                       : c.record == RECORD::FINISH        ? "FinishRecord"
                       : c.record == RECORD::CREATION_MARK ? "CreationMark"
                                                           : "SlotState";
  return std::string(record) + name_of(c.damage) +
         (c.slot == SLOT::FRESH ? "InAFreshSlot" : "AfterAKill");
}

// The cells CI runs: a FIFO at each record (it held start-up for good), a
// link out of the slot and a huge sparse file where a restarted task reads
// its times, a directory where a record is written, and a damaged creation
// mark beside the VM a kill left running.
bool in_short_campaign(const Cell& c) {
  static const std::set<std::string> chosen = {
      "CheckpointFifoInAFreshSlot",           "FinishRecordFifoInAFreshSlot",
      "CreationMarkFifoAfterAKill",           "CheckpointFifoAfterAKill",
      "CheckpointLinkOutOfTheSlotAfterAKill", "FinishRecordHugeSparseAfterAKill",
      "CheckpointDirectoryInAFreshSlot",      "CreationMarkDirectoryInAFreshSlot",
  };
  return chosen.count(cell_name(c)) > 0;
}

class DamagedRecordsSlow : public ::testing::TestWithParam<Cell> {};

TEST_P(DamagedRecordsSlow, JobIsDoneOrPostponedAndNothingOutsideTheSlotIsTouched) {
  const Cell c = GetParam();
  const std::string vm = vm_name_for(kResultName);
  TaskSlot slot;
  ASSERT_TRUE(slot.write_disk_image_from_1970());
  TempDir outside;
  const std::string target = outside.write("record", believable(c.record, vm));
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>6</job_duration><minimum_checkpoint_interval>2"
      "</minimum_checkpoint_interval>");
  setup.limit = 60;

  if (c.slot == SLOT::AFTER_KILL) {
    TaskSetup killed = setup;
    killed.kill_at_call = "controlvm " + vm + " cpuexecutioncap";
    TaskResult first = slot.run(killed);
    ASSERT_TRUE(first.crashed) << first.dump();
    ASSERT_EQ(slot.running_vms(), std::vector<std::string>{vm}) << slot.registry();
  }
  damage(slot.slot() + "/" + file_of(c.record), c.damage, c.record, vm, target);

  TaskResult r;
  std::string history;
  for (int run = 1; run <= kMostRuns; ++run) {
    r = slot.run(setup);
    history += "run " + std::to_string(run) + ":\n" + r.dump() + "\n";
    ASSERT_FALSE(r.killed) << "the task hung\n" << history;
    ASSERT_EQ(r.status, 0) << history;
    if (!r.temporary_exit) break;
  }
  EXPECT_TRUE(r.finish_called || r.temporary_exit) << history;
  if (r.finish_called) {
    EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
  }
  EXPECT_LE(slot.registered_vms().size(), 1u) << slot.registry();
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry() << history;
  EXPECT_EQ(outside.read("record"), believable(c.record, vm));
  struct stat st;
  EXPECT_NE(stat(outside.file("record.tmp").c_str(), &st), 0);
}

std::string test_name(const ::testing::TestParamInfo<Cell>& cell) { return cell_name(cell.param); }

INSTANTIATE_TEST_SUITE_P(Table, DamagedRecordsSlow,
                         ::testing::ValuesIn(campaign_cells(all_cells(), in_short_campaign)),
                         test_name);

}  // namespace
