// Snapshot checkpoints and throttles: which snapshots are deleted and in which
// order, the checkpoint sequence, throttle commands by VirtualBox version and
// the network byte counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

// Stands in every expected call as the second bracketed argument, so changing it means changing
// the literal calls below as well.
const char kVm[] = "zorva_0123456789abcdef";
// The ids of snapshot_list.txt from its first line to its last; the last is the one marked as
// current. The data file and these three have to change together.
const char kFirst[] = "1f0a6b9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
const char kSecond[] = "2e1b7c0f-3d4e-5f60-9bac-1d2e3f4a5b6c";
const char kCurrent[] = "3d2c8d1a-4e5f-6071-acbd-2e3f4a5b6c7d";

// A line counts once it ends in a newline and holds an id closed by a parenthesis, so bbb is
// skipped when its newline is missing and ccc when its parenthesis is. Going upwards, the walk
// ends at the line that denies having snapshots: b below it is found, a above it is not.
TEST(StaleSnapshots, WalkFromTheLastLineUp) {
  const std::string list = FakeVBoxManage::read_data("snapshot_list.txt");
  struct Case {
    const char* name;
    std::string output;
    // False leaves the current snapshot out of the result, true includes it.
    bool delete_all;
    // Compared in order, since the ids are deleted in the order returned.
    std::vector<std::string> ids;
  } cases[] = {
      {"current kept", list, false, {kSecond, kFirst}},
      {"all", list, true, {kCurrent, kSecond, kFirst}},
      {"none", FakeVBoxManage::read_data("snapshot_none.txt"), true, {}},
      {"unfinished last line", "   Name: a (UUID: aaa)\n   Name: b (UUID: bbb)", true, {"aaa"}},
      {"stops at no-snapshot line",
       "   Name: a (UUID: aaa)\nThis machine does not have any "
       "snapshots\n   Name: b (UUID: bbb)\n",
       true,
       {"bbb"}},
      {"line without id or closing parenthesis",
       "   Name: a (UUID: aaa)\n   Name: junk\n   Name: cut (UUID: ccc\n",
       true,
       {"aaa"}},
      {"empty", "", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ids, stale_snapshot_ids(c.output, c.delete_all)) << c.name;
  }
}

// The older snapshots stay: the caller prunes them once the checkpoint's
// times are saved, or deletes the new one again when they cannot be.
TEST(TakeSnapshot, PausesSnapshotsAndResumes) {
  FakeVBoxManage tool;
  // Pause, take and resume have no answer set, so the fake prints nothing for them and exits with
  // 0. The state query after the resume needs this text for the VM to count as online.
  tool.answer("showvminfo", "VMState=\"running\"\n");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  // The seconds become the snapshot's name with the fraction cut off, not rounded: 3599.9 gives
  // zorva_3599.
  EXPECT_EQ(0, vm.take_snapshot(3599.9, STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = {
      "[controlvm][zorva_0123456789abcdef][pause]",
      "[snapshot][zorva_0123456789abcdef][take][zorva_3599]",
      "[controlvm][zorva_0123456789abcdef][resume]",
      "[showvminfo][zorva_0123456789abcdef][--machinereadable]",
  };
  EXPECT_EQ(expected, tool.calls());
  EXPECT_FALSE(vm.suspended);
  EXPECT_TRUE(vm.online);
}

TEST(DeleteCurrentSnapshot, DeletesTheMarkedOneOnly) {
  FakeVBoxManage tool;
  tool.answer_file("snapshot.list", "snapshot_list.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.delete_current_snapshot(STOP_TOKEN::never()));
  // Overwrites the earlier answer, so the second call finds no current snapshot. It must return
  // ERR_NOT_FOUND without sending a delete, which is why one delete is expected over both calls.
  tool.answer_file("snapshot.list", "snapshot_none.txt");
  EXPECT_EQ(ERR_NOT_FOUND, vm.delete_current_snapshot(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>{"[snapshot][zorva_0123456789abcdef][delete][" +
                                     std::string(kCurrent) + "]"},
            tool.calls_with("[delete]"));
}

TEST(TakeSnapshot, FailedTakeLeavesTheVmPaused) {
  FakeVBoxManage tool;
  // The key is the verb and the second word after it, so the pause before the take still succeeds.
  tool.answer_file("snapshot.take", "invalid_arg.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<int>(0x80BB0002u), vm.take_snapshot(10, STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  // The pause went through and no resume follows a failed take, so the flag has to go on saying
  // that the VM is paused. Whoever handles the error must deal with a paused VM.
  EXPECT_TRUE(vm.suspended);
  EXPECT_TRUE(tool.calls_with("resume").empty());
}

TEST(DeleteStaleSnapshots, StopsAtTheFirstFailingDelete) {
  FakeVBoxManage tool;
  tool.answer_file("snapshot.list", "snapshot_list.txt");
  // The "(0x" in the answer makes the fake exit with 1, and for a failed call the code is read
  // even without an error line. The third snapshot, kFirst, is then not tried: two deletes are
  // recorded, not three.
  tool.answer_call("snapshot.delete", 2, "(0x80bb000c)\n");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<int>(0x80BB000Cu), vm.delete_stale_snapshots(true, STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> deletes = tool.calls_with("[delete]");
  // Stops the test here when a delete is missing, because the lines below index the list.
  ASSERT_EQ(2u, deletes.size());
  EXPECT_NE(std::string::npos, deletes[0].find(kCurrent));
  EXPECT_NE(std::string::npos, deletes[1].find(kSecond));
  // Deleting everything reports no errors.
  EXPECT_EQ(std::string::npos, log.find("Error in"));
}

TEST(DeleteStaleSnapshots, AVmWithoutSnapshotsHasNoneToDelete) {
  // VirtualBox lists no snapshots as a failure (exit status 1, no code).
  for (bool delete_all : {false, true}) {
    // A new fake for each pass starts with an empty call record and fresh answers.
    FakeVBoxManage tool;
    // The status is given outright so that the result does not depend on the wording of the
    // recorded text.
    tool.answer("snapshot.list", FakeVBoxManage::read_data("snapshot_none.txt"), 1);
    VM_CONTROL vm;
    vm.vm_name = kVm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.delete_stale_snapshots(delete_all, STOP_TOKEN::never())) << delete_all;
    std::string log = testing::internal::GetCapturedStderr();
    // The other mode may write to the log; its output is not checked here.
    if (delete_all) {
      EXPECT_EQ("", log) << "the clean-up reports nothing";
    }
    EXPECT_TRUE(tool.calls_with("[delete]").empty()) << delete_all;
  }
}

TEST(RestoreSnapshot, RestoresTheCurrentOne) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  // With no answer set the command succeeds silently. Comparing the whole call record also shows
  // that no listing or state query goes with the restore.
  EXPECT_EQ(0, vm.restore_current_snapshot(STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>{"[snapshot][zorva_0123456789abcdef][restorecurrent]"},
            tool.calls());
  EXPECT_NE(std::string::npos, log.find(" Restore completed.\n"));
}

TEST(Throttles, NetworkLimitByVersion) {
  struct Case {
    const char* version;
    // Zero lifts the limit. bandwidthctl gets 1024G for it and --nicspeed1 gets 0, yet the log
    // says 1024GB for both.
    int kilobytes;
    const char* call;
    const char* message;
  } cases[] = {
      {"4.3.12", 0,
       "[bandwidthctl][zorva_0123456789abcdef][set][zorva_0123456789abcdef_net]"
       "[--limit][1024G]",
       "(1024GB)"},
      {"4.2.0", 0, "[modifyvm][zorva_0123456789abcdef][--nicspeed1][0]", "(1024GB)"},
      {"4.3.12", 500,
       "[bandwidthctl][zorva_0123456789abcdef][set][zorva_0123456789abcdef_net]"
       "[--limit][500K]",
       "(500KB)"},
      {"4.1.2", 500, "[modifyvm][zorva_0123456789abcdef][--nicspeed1][500]", "(500KB)"},
  };
  // 4.3.12 takes the bandwidth group command, while 4.2.0 and 4.1.2 take the network card's speed
  // setting. The K suffix goes with the group command alone: 500 becomes 500K there and stays 500
  // for --nicspeed1.
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    VM_CONTROL vm;
    vm.vm_name = kVm;
    vm.vbox_version = c.version;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.set_network_throttle(c.kilobytes, STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>{c.call}, tool.calls()) << c.version;
    EXPECT_NE(std::string::npos,
              log.find(std::string(" Setting network throttle for VM. ") + c.message + "\n"));
  }
}

TEST(Throttles, CpuCapAndCable) {
  FakeVBoxManage tool;
  // Fails the cable command alone; the CPU cap before it has another verb and succeeds.
  tool.answer_file("modifyvm.--cableconnected1", "invalid_arg.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.set_cpu_throttle(60, STOP_TOKEN::never()));
  EXPECT_NE(0, vm.set_network_enabled(false, STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(vm.network_suspended);  // follows the request whatever the result
  EXPECT_NE(std::string::npos, log.find(" Setting CPU throttle for VM. (60%)\n"));
  EXPECT_EQ("[controlvm][zorva_0123456789abcdef][cpuexecutioncap][60]", tool.calls()[0]);
  EXPECT_EQ("[modifyvm][zorva_0123456789abcdef][--cableconnected1][off]", tool.calls()[1]);
}

TEST(NetworkStatistics, CountersAreSummed) {
  struct Case {
    const char* output;
    // A double, so that a counter beyond 64 bits still adds up: the last case is 2 to the power of
    // 64, which a double holds exactly. Text that is no number adds nothing, so "abc" and an
    // unclosed 12 give 12.
    double total;
  } cases[] = {
      {"<Counter c=\"1000\" unit=\"bytes\"/>\n<Counter c=\"2500\" unit=\"bytes\"/>\n", 3500},
      {"<Statistics>\n</Statistics>\n", 0},
      {"c=\"abc\" c=\"12", 12},  // no number, then an unclosed one
      {"c=\"18446744073709551616\"", 18446744073709551616.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.total, sum_statistics_counters(c.output)) << c.output;

  FakeVBoxManage tool;
  tool.answer_file("debugvm", "statistics_receive.txt");
  VM_CONTROL vm;
  vm.vm_name = kVm;
  // A start value no sum can give, so 3500 must have been written by the call.
  double received = -1;
  EXPECT_EQ(0, vm.network_bytes_received(received, STOP_TOKEN::never()));
  EXPECT_EQ(3500, received);
  EXPECT_EQ("[debugvm][zorva_0123456789abcdef][statistics][--pattern][/Devices/*/ReceiveBytes]",
            tool.calls()[0]);
  // Replaces the recorded counters with a failure. The output argument must then keep its old
  // value, so a caller cannot take a failed reading for zero bytes.
  tool.answer("debugvm", "(0x80bb0002)\n");
  double sent = -1;
  testing::internal::CaptureStderr();
  EXPECT_NE(0, vm.network_bytes_sent(sent, STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(-1, sent);
  EXPECT_NE(std::string::npos, tool.calls()[1].find("[/Devices/*/TransmitBytes]"));
}

}  // namespace
