#include "driver/slot_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

const char kRecord[] = "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef\n";

TEST(SlotState, WrittenRecordReadsBackAndReplacesTheOldOne) {
  TempDir dir;
  const std::string path = dir.file("vmtender_slot.txt");
  SLOT_STATE state{"virtualbox", "zorva_standalone"};
  ASSERT_EQ(write_slot_state(state, path.c_str()), 0);
  state = {"qemu", "zorva_0123456789abcdef"};
  ASSERT_EQ(write_slot_state(state, path.c_str()), 0);
  EXPECT_EQ(dir.read("vmtender_slot.txt"), kRecord);
  SLOT_STATE read;
  ASSERT_TRUE(read_slot_state(read, path.c_str()));
  EXPECT_EQ(read.hypervisor, "qemu");
  EXPECT_EQ(read.vm_name, "zorva_0123456789abcdef");
  struct stat st;
  EXPECT_NE(lstat(dir.file("vmtender_slot.txt.tmp").c_str(), &st), 0);
}

// A record that is not whole and sound is no record: the slot is probed as
// one without a record would be.
TEST(SlotState, DamagedOrForeignRecordsAreNotRead) {
  const char* const damaged[] = {
      "",
      "vmtender slot state 1\nhypervisor=qemu\n",                             // no VM
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef",    // cut short
      "vmtender slot state 2\nhypervisor=qemu\nvm=zorva_0123456789abcdef\n",  // a later version
      "vmtender slot state 1\nhypervisor=kvm\nvm=zorva_0123456789abcdef\n",   // no hypervisor of
                                                                              // ours
      "vmtender slot state 1\nhypervisor=qemu\nvm=../../home\n",              // no VM name of ours
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_\n",
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef\nvm=zorva_1\n",
      "vmtender slot state 1\nhypervisor=qemu\n\nvm=zorva_0123456789abcdef\n",
      "vmtender slot state 1\nhypervisor=qemu\nvm=zorva_0123456789abcdef\ncreated=1\n",
      "\x7f"
      "ELF\x02\x01\x01",
  };
  for (const char* text : damaged) {
    SLOT_STATE state{"virtualbox", "zorva_kept"};
    EXPECT_FALSE(parse_slot_state(text, state)) << text;
    EXPECT_EQ(state.vm_name, "zorva_kept") << "a failed read changes nothing";
  }
  SLOT_STATE state;
  EXPECT_TRUE(parse_slot_state(kRecord, state));
}

// Whatever stands under the record's name is read only when it is a regular
// file reached without a link: a FIFO would stop start-up for good.
TEST(SlotState, OnlyARegularFileIsRead) {
  TempDir dir;
  const std::string target = dir.write("elsewhere.txt", kRecord);
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    SLOT_STATE state;
    EXPECT_FALSE(read_slot_state(state, dir.file(name).c_str())) << name;
  }
}

}  // namespace
