// run_vboxmanage and vbm_popen against a fake VBoxManage: arguments reach the
// tool whole, output and standard error are captured, the retry schedule, the
// notes, the error report and the trace files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(VBoxManageRunner, ArgumentsReachTheToolUnchanged) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  VBOX_COMMAND command(
      "modifyvm \"<vm>\" --description \"<d>\" --setuuid \"\" --pattern \"/a/*/b\" ",
      {{"vm", "my vm"}, {"d", "$HOME `id` $(id) ; rm -rf * 'q' \"dq\""}});
  std::string output;
  EXPECT_EQ(0,
            vm.run_vboxmanage(command, output, "modifydescription", RUN_MODE{true, false, false}));
  ASSERT_EQ(1u, tool.calls().size());
  EXPECT_EQ(
      "[modifyvm][my vm][--description][$HOME `id` $(id) ; rm -rf * 'q' \"dq\"]"
      "[--setuuid][][--pattern][/a/*/b]",
      tool.calls()[0]);
  EXPECT_EQ(
      "VBoxManage -q modifyvm \"my vm\" --description \"$HOME `id` $(id) ; rm -rf * 'q' "
      "\"dq\"\" --setuuid \"\" --pattern \"/a/*/b\" ",
      command.with_program_prefix().text);
  EXPECT_EQ(0u, command.text.find("modifyvm ")) << "the caller's command is left as it was";
}

TEST(VBoxManageRunner, StandardErrorIsMergedAndStandardInputIsEmpty) {
  FakeVBoxManage tool;
  tool.dir().write("bin/VBoxManage",
                   "#!/bin/sh\necho out; echo err >&2; cat; echo \"stdin done\"\n");
  VM_CONTROL vm;
  VBOX_COMMAND command("--version ");
  command.add_program_prefix();
  std::string output;
  EXPECT_EQ(0, vm.vbm_popen(command, output));
  EXPECT_EQ("out\nerr\nstdin done\n", output);
}

TEST(VBoxManageRunner, MissingToolGivesFopenError) {
  FakeVBoxManage tool;
  setenv("PATH", tool.dir().file("nothing-here").c_str(), 1);
  VM_CONTROL vm;
  VBOX_COMMAND command("--version ");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_FOPEN, vm.run_vboxmanage(command, output, "version check", STATE_POLL));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find(" vbm_popen popen failed! errno = "));
}

TEST(VBoxManageRunner, RetrySchedule) {
  const std::string locked = FakeVBoxManage::read_data("session_locked.txt");
  const std::string other = FakeVBoxManage::read_data("invalid_arg.txt");
  const std::string rpc = FakeVBoxManage::read_data("rpc_unavailable.txt");
  const std::string no_service =
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code (0x80080005)\n";
  struct Case {
    const char* name;
    std::string output;
    bool retry_failures;
    std::vector<double> sleeps;
    int code;
  } cases[] = {
      {"session lock", locked, false, {1, 2, 4, 8, 16}, VBOX_E_SESSION_LOCKED},
      {"service unreachable", no_service, false, {1, 2, 4, 8, 16}, VBOX_E_NO_SERVICE},
      {"other code", other, false, {}, static_cast<int>(0x80BB0002u)},
      {"other code, retried", other, true, {1, 1, 1, 1, 1}, static_cast<int>(0x80BB0002u)},
      {"rpc beats the lock code", rpc, false, {}, VBOX_E_RPC_UNAVAILABLE},
      {"rpc, retried", rpc, true, {1, 1, 1, 1, 1}, VBOX_E_RPC_UNAVAILABLE},
      {"error in words only", "VBoxManage: error: something went wrong\n", false, {}, 0},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer("controlvm.pause", c.output);
    VM_CONTROL vm;
    VBOX_COMMAND command("controlvm \"v\" pause");
    std::string output;
    testing::internal::CaptureStderr();
    int code =
        vm.run_vboxmanage(command, output, "pause VM", RUN_MODE{true, c.retry_failures, false});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.code, code) << c.name;
    EXPECT_EQ(c.sleeps, recorded_sleeps()) << c.name;
    EXPECT_EQ(c.sleeps.size() + 1, tool.calls().size()) << c.name;
    if (c.code == 0) {
      EXPECT_EQ("", log) << c.name;
    } else {
      EXPECT_NE(std::string::npos, log.find(" Error in pause VM for VM: " + std::to_string(c.code) +
                                            "\nCommand:\nVBoxManage -q controlvm \"v\" pause\n"
                                            "Output:\n" +
                                            c.output))
          << c.name << "\n"
          << log;
    }
  }
}

TEST(VBoxManageRunner, SessionLockReportCarriesTheNoteOnce) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.pause", "session_locked.txt");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-2135228409,
            vm.run_vboxmanage(command, output, "pause VM", RUN_MODE{true, false, false}));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, count_of(log, " Error in pause VM for VM: -2135228409\n"));
  EXPECT_EQ(1u, count_of(log, "\nNotes:\n\n"));
  EXPECT_EQ(1u, count_of(log, SESSION_LOCK_NOTE));
  EXPECT_EQ(0u, count_of(log, "Unable to communicate"));
  EXPECT_NE(std::string::npos, output.find("\nNotes:\n\n" + std::string(SESSION_LOCK_NOTE)));
}

TEST(VBoxManageRunner, NoReportWithoutLogError) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.pause", "invalid_arg.txt");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_NE(0, vm.run_vboxmanage(command, output, "pause VM", STATE_POLL));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(FakeVBoxManage::read_data("invalid_arg.txt"), output);
}

TEST(VBoxManageRunner, TraceAndReplayGetOneEntryPerAttempt) {
  FakeVBoxManage tool;
  tool.answer_call("controlvm.pause", 1, "first (0x80bb0002)\n");
  tool.answer_call("controlvm.pause", 2, "second try\n");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.run_vboxmanage(command, output, "pause VM", REPORT_AND_RETRY));
  testing::internal::GetCapturedStderr();
  const std::string line = "VBoxManage -q controlvm \"v\" pause\n";
  EXPECT_EQ(line + line, tool.dir().read("vbox_replay.txt"));
  const std::string trace = tool.dir().read("vbox_trace.txt");
  EXPECT_EQ(2u, count_of(trace, "\nCommand: VBoxManage -q controlvm \"v\" pause\n"));
  EXPECT_NE(std::string::npos,
            trace.find("\nExit Code: -2135228414\nOutput:\nfirst (0x80bb0002)\n\n"));
  EXPECT_NE(std::string::npos, trace.find("\nExit Code: 0\nOutput:\nsecond try\n\n"));
  // Without log_trace nothing more is written.
  VBOX_COMMAND quiet("showvminfo \"v\" --machinereadable ");
  vm.run_vboxmanage(quiet, output, "VM state", STATE_POLL);
  EXPECT_EQ(line + line, tool.dir().read("vbox_replay.txt"));
}

TEST(VBoxManageRunner, RunawayOutputIsBounded) {
  FakeVBoxManage tool;
  // About 6 MiB with the code only at the very end.
  tool.dir().write("bin/VBoxManage",
                   "#!/bin/sh\nhead -c 6000000 /dev/zero | tr '\\0' 'a'\n"
                   "printf '\\001\\377 (0x80bb0007)\\n'\n");
  VM_CONTROL vm;
  VBOX_COMMAND command("--version ");
  command.add_program_prefix();
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(VBOX_E_SESSION_LOCKED, vm.vbm_popen(command, output));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(OUTPUT_CAPTURE::OUTPUT_LIMIT, output.size());
  EXPECT_NE(std::string::npos, log.find("only the first 4194304 were kept"));
}

TEST(VBoxManageRunner, CurrentDirectoryHasNoTrailingSlash) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  std::string path;
  EXPECT_TRUE(vm.current_directory(path));
  EXPECT_EQ(tool.slot(), path);
  EXPECT_NE('/', path.back());
}

}  // namespace
