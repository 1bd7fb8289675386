#include "hypervisor/slot_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

const char kVm[] = "zorva_0123456789abcdef";
const std::string kRecord = "vmtender slot state 2\nhypervisor=qemu\nvm=" + std::string(kVm) +
                            "\ncreated=yes\nfinish=guest_out_of_memory 205\n";

SLOT_STATE state_of(const char* hypervisor, const char* vm) {
  SLOT_STATE state;
  state.hypervisor = hypervisor;
  state.vm_name = vm;
  return state;
}

TEST(SlotState, WrittenRecordReadsBackAndReplacesTheOldOne) {
  TempDir dir;
  const std::string path = dir.file("vmtender_slot.txt");
  ASSERT_EQ(write_slot_state(state_of("virtualbox", "zorva_standalone"), path.c_str()), 0);
  EXPECT_EQ(dir.read("vmtender_slot.txt"),
            "vmtender slot state 2\nhypervisor=virtualbox\nvm=zorva_standalone\n")
      << "a record holds only the facts it knows";
  SLOT_STATE state = state_of("qemu", kVm);
  state.created = true;
  state.finish = "guest_out_of_memory 205";
  ASSERT_EQ(write_slot_state(state, path.c_str()), 0);
  EXPECT_EQ(dir.read("vmtender_slot.txt"), kRecord);
  SLOT_STATE read;
  ASSERT_TRUE(read_slot_state(read, path.c_str()));
  EXPECT_EQ(read.hypervisor, "qemu");
  EXPECT_EQ(read.vm_name, kVm);
  EXPECT_EQ(read.created, true);
  EXPECT_EQ(read.finish, "guest_out_of_memory 205");
  struct stat st;
  EXPECT_NE(lstat(dir.file("vmtender_slot.txt.tmp").c_str(), &st), 0);
}

// The record of the landed version names the hypervisor and the VM only:
// it still reads, knowing nothing of creation or finish, so that the files
// of that version answer for them.
TEST(SlotState, RecordOfTheFirstVersionReadsWithoutFurtherFacts) {
  SLOT_STATE state;
  ASSERT_TRUE(
      parse_slot_state("vmtender slot state 1\nhypervisor=virtualbox\nvm=zorva_kept\n", state));
  EXPECT_EQ(state.hypervisor, "virtualbox");
  EXPECT_EQ(state.vm_name, "zorva_kept");
  EXPECT_FALSE(state.created.has_value());
  EXPECT_FALSE(state.finish.has_value());
  ASSERT_TRUE(
      parse_slot_state("vmtender slot state 2\nhypervisor=qemu\nvm=zorva_kept\ncreated=no\n"
                       "finish=none\n",
                       state));
  EXPECT_EQ(state.created, false);
  EXPECT_EQ(state.finish, "");
}

// A record that is not whole and sound is no record: the slot is probed as
// one without a record would be.
TEST(SlotState, DamagedOrForeignRecordsAreNotRead) {
  const std::string v2 = "vmtender slot state 2\nhypervisor=qemu\nvm=zorva_0123456789abcdef\n";
  const std::string damaged[] = {
      "",
      "vmtender slot state 1\nhypervisor=qemu\n",                             // no VM
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef",    // cut short
      "vmtender slot state 3\nhypervisor=qemu\nvm=zorva_0123456789abcdef\n",  // a later version
      "vmtender slot state 1\nhypervisor=kvm\nvm=zorva_0123456789abcdef\n",   // no hypervisor of
                                                                              // ours
      "vmtender slot state 1\nhypervisor=qemu\nvm=../../home\n",              // no VM name of ours
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_\n",
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef\nvm=zorva_1\n",
      "vmtender slot state 1\nhypervisor=qemu\n\nvm=zorva_0123456789abcdef\n",
      // The first version holds no further fact.
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef\ncreated=yes\n",
      kRecord.substr(0, kRecord.size() - 5),  // cut inside the finish
      v2 + "created=1\n",
      v2 + "created=yes\ncreated=no\n",
      v2 + "finish=\n",
      v2 + "finish=job_done\n",
      v2 + "finish=job_done zero\n",
      v2 + "finish=job_done 99999999999\n",
      v2 + "finish=Job-Done 0\n",
      v2 + "finish=none\nfinish=job_done 0\n",
      "\x7f"
      "ELF\x02\x01\x01",
  };
  for (const std::string& text : damaged) {
    SLOT_STATE state = state_of("virtualbox", "zorva_kept");
    EXPECT_FALSE(parse_slot_state(text, state)) << text;
    EXPECT_EQ(state.vm_name, "zorva_kept") << "a failed read changes nothing";
  }
  SLOT_STATE state;
  EXPECT_TRUE(parse_slot_state(kRecord, state));
}

// Whatever stands under the record's name is read only when it is a regular
// file of a record's size reached without a link: a FIFO would stop
// start-up for good.
TEST(SlotState, OnlyARegularFileIsRead) {
  TempDir dir;
  const std::string target = dir.write("elsewhere.txt", kRecord);
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(truncate(dir.write("huge", kRecord).c_str(), off_t{1} << 40), 0);
  for (const char* name : {"link", "fifo", "dir", "huge", "missing"}) {
    SLOT_STATE state;
    EXPECT_FALSE(read_slot_state(state, dir.file(name).c_str())) << name;
    SLOT_STATE looked_up = slot_state_of("qemu", kVm, dir.file(name).c_str());
    EXPECT_EQ(looked_up.vm_name, kVm) << name;
    EXPECT_FALSE(looked_up.created.has_value() || looked_up.finish.has_value()) << name;
  }
}

// A fact recorded keeps the others of that VM's record; a record of another
// VM or hypervisor, or a damaged one, is begun anew with the one fact.
TEST(SlotState, RecordingCreationKeepsTheRecordsOtherFacts) {
  TempDir dir;
  const std::string path = dir.write("vmtender_slot.txt", kRecord);
  ASSERT_EQ(record_vm_created("qemu", kVm, false, path.c_str()), 0);
  EXPECT_EQ(dir.read("vmtender_slot.txt"),
            "vmtender slot state 2\nhypervisor=qemu\nvm=" + std::string(kVm) +
                "\ncreated=no\nfinish=guest_out_of_memory 205\n");
  ASSERT_EQ(record_vm_created("virtualbox", kVm, true, path.c_str()), 0);
  EXPECT_EQ(dir.read("vmtender_slot.txt"), "vmtender slot state 2\nhypervisor=virtualbox\nvm=" +
                                               std::string(kVm) + "\ncreated=yes\n");
}

// A record that cannot be brought up to date must not answer with what it
// held before: it is removed, and the files beside it answer.
TEST(SlotState, ARecordThatCannotBeUpdatedIsRemoved) {
  TempDir dir;
  const std::string path = dir.write("vmtender_slot.txt", kRecord);
  ScopedFailingDurableWrite full_disk("vmtender_slot.txt");
  testing::internal::CaptureStderr();
  EXPECT_NE(record_vm_created("qemu", kVm, false, path.c_str()), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("it is removed"), std::string::npos) << log;
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(write_slot_state(state_of("any", kVm), path.c_str()), ERR_BAD_FORMAT);
}

}  // namespace
