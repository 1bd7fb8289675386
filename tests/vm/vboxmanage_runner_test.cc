// run_vboxmanage and vbm_popen against a fake VBoxManage: arguments reach the
// tool whole, output and standard error are captured, the retry schedule, the
// notes, the error report and the trace files.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "lib/error_text.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

// Counts overlapping hits, because the search resumes one character after the last one: "aa"
// occurs twice in "aaa". An empty word would count text.size() + 1 times, so pass a real phrase.
size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Read from the monotonic clock, which setting the system time does not move, so the difference of
// two readings is a true duration. A single reading means nothing by itself.
double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Each name may be listed once only. The destructor restores in list order, so a second entry
  // for a name would have saved the value set by the first and would put that back last.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& entry : values) {
      const char* old = getenv(entry.first.c_str());
      // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
      // returned. A null pointer becomes an empty string here, and was_set keeps that case apart
      // from a variable that was set but empty.
      old_.push_back({entry.first, old != nullptr, old ? old : ""});
      setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const Old& old : old_) {
      // A variable that did not exist must be removed again rather than set to an empty string,
      // because programs can tell the two apart.
      if (old.was_set) {
        setenv(old.name.c_str(), old.value.c_str(), 1);
      } else {
        unsetenv(old.name.c_str());
      }
    }
  }

 private:
  struct Old {
    std::string name;
    // False when getenv found nothing; value is then empty and is not written back.
    bool was_set;
    std::string value;
  };
  std::vector<Old> old_;
};

// Checks the argument list the tool received and the printable command text separately, as only
// the first proves that no shell expanded or split a value.
TEST(VBoxManageRunner, ArgumentsReachTheToolUnchanged) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  // The values hold what a shell would act on: a variable, two forms of command substitution, a
  // semicolon, a glob and both kinds of quote. The literal part adds an empty argument and a
  // pattern with a star, which must survive as well.
  VBOX_COMMAND command(
      "modifyvm \"<vm>\" --description \"<d>\" --setuuid \"\" --pattern \"/a/*/b\" ",
      {{"vm", "my vm"}, {"d", "$HOME `id` $(id) ; rm -rf * 'q' \"dq\""}});
  std::string output;
  EXPECT_EQ(0, vm.run_vboxmanage(command, output, "modifydescription", RUN_MODE{true, false, false},
                                 STOP_TOKEN::never()));
  // Asserted rather than expected, because the comparison below indexes the first call and there
  // must be one.
  ASSERT_EQ(1u, tool.calls().size());
  EXPECT_EQ(
      "[modifyvm][my vm][--description][$HOME `id` $(id) ; rm -rf * 'q' \"dq\"]"
      "[--setuuid][][--pattern][/a/*/b]",
      tool.calls()[0]);
  // The text shows the value's inner quotes unescaped, so it ends in two quotes after dq.
  // Splitting this text again would not give back the arguments, which is why they are checked
  // from the tool's own record above.
  EXPECT_EQ(
      "VBoxManage -q modifyvm \"my vm\" --description \"$HOME `id` $(id) ; rm -rf * 'q' "
      "\"dq\"\" --setuuid \"\" --pattern \"/a/*/b\" ",
      command.with_program_prefix().text);
  // Position 0 means the text still begins with its own subcommand, so with_program_prefix worked
  // on a copy and the same command can be run again without a doubled prefix.
  EXPECT_EQ(0u, command.text.find("modifyvm ")) << "the caller's command is left as it was";
}

TEST(VBoxManageRunner, StandardErrorIsMergedAndStandardInputIsEmpty) {
  FakeVBoxManage tool;
  // The cat in this script returns only at end of input. If the call passed on an open terminal or
  // pipe, the script would wait there and "stdin done" would not be printed.
  tool.dir().write("bin/VBoxManage",
                   "#!/bin/sh\necho out; echo err >&2; cat; echo \"stdin done\"\n");
  VM_CONTROL vm;
  VBOX_COMMAND command("--version ");
  // vbm_popen is called directly here, so the prefix has to be added first. Commands given to
  // run_vboxmanage in the other tests come without it.
  command.add_program_prefix();
  std::string output;
  EXPECT_EQ(0, vm.vbm_popen(command, output, STOP_TOKEN::never()));
  // The error line stands between the two output lines, in the order written, which needs both
  // streams to share one channel.
  EXPECT_EQ("out\nerr\nstdin done\n", output);
}

TEST(VBoxManageRunner, MissingToolGivesFopenError) {
  FakeVBoxManage tool;
  // The search path names a directory entry that was not created, so no VBoxManage can be found
  // and the start itself fails, as opposed to a tool that runs and reports an error.
  setenv("PATH", tool.dir().file("nothing-here").c_str(), 1);
  VM_CONTROL vm;
  VBOX_COMMAND command("--version ");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_FOPEN,
            vm.run_vboxmanage(command, output, "version check", STATE_POLL, STOP_TOKEN::never()));
  // STATE_POLL writes no error report for a failure the tool gives, but a tool that could not be
  // started still leaves this line with its errno.
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find(" vbm_popen popen failed! errno = "));
}

// Three groups come out of the table. A locked session or an unreachable service is retried with
// doubling pauses whatever the mode; other failures are retried each second, and only with
// retry_failures; a success is not retried, whatever its text contains.
TEST(VBoxManageRunner, RetrySchedule) {
  const std::string locked = FakeVBoxManage::read_data("session_locked.txt");
  const std::string other = FakeVBoxManage::read_data("invalid_arg.txt");
  const std::string rpc = FakeVBoxManage::read_data("rpc_unavailable.txt");
  const std::string no_service =
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code (0x80080005)\n";
  const std::string not_registered = FakeVBoxManage::read_data("service_not_registered.txt");
  const std::string not_running = FakeVBoxManage::read_data("not_running.txt");
  const std::string syntax = FakeVBoxManage::read_data("syntax_error.txt");
  const std::string values = FakeVBoxManage::read_data("showvminfo_code_in_values.txt");
  // These codes do not fit a positive int, so they are written unsigned and cast. 0x80BB0002, for
  // instance, becomes -2135228414, the form in which the runner returns and logs it.
  const int kNotRegistered = static_cast<int>(0x80040154u);
  const int kInvalidState = static_cast<int>(0x80BB0002u);
  // A failure that carries no code must still give a nonzero result, or callers that test for 0
  // would take it for a success.
  const int kNoCode = ERR_BAD_RESULT_STATE;
  // Five pauses that add up to 31 seconds, against 5 seconds for the schedule below. Both stand
  // for six attempts.
  const std::vector<double> kDoubling = {1, 2, 4, 8, 16};
  const std::vector<double> kEachSecond = {1, 1, 1, 1, 1};
  struct Case {
    const char* name;
    std::string output;
    int exit_status;  // -1: 1 when the output holds a code or an error line
    bool retry_failures;
    std::vector<double> sleeps;
    int code;
  } cases[] = {
      {"session lock", locked, -1, false, kDoubling, VBOX_E_SESSION_LOCKED},
      {"service unreachable", no_service, -1, false, kDoubling, VBOX_E_NO_SERVICE},
      {"service not registered (Linux)", not_registered, -1, false, kDoubling, kNotRegistered},
      {"other code", other, -1, false, {}, kInvalidState},
      {"other code, retried", other, -1, true, kEachSecond, kInvalidState},
      {"rpc", rpc, -1, false, {}, VBOX_E_RPC_UNAVAILABLE},
      {"rpc, retried", rpc, -1, true, kEachSecond, VBOX_E_RPC_UNAVAILABLE},
      // Failures VirtualBox reports without a code are failures all the same.
      {"error line without a code", not_running, -1, false, {}, kNoCode},
      {"error line without a code, retried", not_running, -1, true, kEachSecond, kNoCode},
      {"syntax error", syntax, 2, false, {}, kNoCode},
      {"failed exit status alone", "", 1, false, {}, kNoCode},
      {"plain code, failed call", "Progress: (0x80bb0002)\n", 1, false, {}, kInvalidState},
      // A successful call: texts in its values are no result codes.
      {"codes in the values of a successful query", values, 0, false, {}, 0},
      {"plain texts, success", "(0x80bb0007) RPC_S_SERVER_UNAVAILABLE\n", 0, false, {}, 0},
  };
  // Each case builds its own fake tool, so the calls and pauses compared below are expected to be
  // those of that case alone.
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer("controlvm.pause", c.output, c.exit_status);
    VM_CONTROL vm;
    VBOX_COMMAND command("controlvm \"v\" pause");
    std::string output;
    testing::internal::CaptureStderr();
    int code = vm.run_vboxmanage(command, output, "pause VM",
                                 RUN_MODE{true, c.retry_failures, false}, STOP_TOKEN::never());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.code, code) << c.name;
    EXPECT_EQ(c.sleeps, recorded_sleeps()) << c.name;
    // A pause lies between two attempts and none follows the last, so there is one call more than
    // there are pauses: five pauses give six calls, an empty schedule gives one.
    EXPECT_EQ(c.sleeps.size() + 1, tool.calls().size()) << c.name;
    if (c.code == 0) {
      // A success must leave standard error empty, even when the output contains texts that look
      // like result codes.
      EXPECT_EQ("", log) << c.name;
    } else {
      // The report names the code beside its number.
      EXPECT_NE(std::string::npos, log.find(" Error in pause VM for VM: " + describe_code(c.code) +
                                            "\nCommand:\nVBoxManage -q controlvm \"v\" pause\n"
                                            "Output:\n" +
                                            c.output))
          << c.name << "\n"
          << log;
    }
    bool service_note = c.code == VBOX_E_NO_SERVICE || c.code == kNotRegistered;
    // The note is expected once although a service failure is tried six times, so it belongs to
    // the final report and not to each attempt.
    EXPECT_EQ(service_note ? 1u : 0u, count_of(log, COMMUNICATION_NOTE)) << c.name;
  }
}

TEST(VBoxManageRunner, SessionLockReportCarriesTheNoteOnce) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.pause", "session_locked.txt");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  // The literal is 0x80BB0007 as a signed int. Writing it out pins the number that users see in
  // the log, independently of the constant's definition.
  EXPECT_EQ(-2135228409, vm.run_vboxmanage(command, output, "pause VM",
                                           RUN_MODE{true, false, false}, STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  const std::string report =
      " Error in pause VM for VM: -2135228409 (VBOX_E_INVALID_OBJECT_STATE)\n";
  // A locked session is tried six times, yet the log holds one report: attempts that are followed
  // by another are not reported.
  EXPECT_EQ(1u, count_of(log, report));
  EXPECT_EQ(1u, count_of(log, "\nNotes:\n\n"));
  EXPECT_EQ(1u, count_of(log, SESSION_LOCK_NOTE));
  // The wording of a communication failure must not be mixed into the report of a locked session,
  // as the two need different remedies.
  EXPECT_EQ(0u, count_of(log, "Unable to communicate"));
  // The note is also appended to the caller's output, so code that passes the output on carries
  // the explanation with it.
  EXPECT_NE(std::string::npos, output.find("\nNotes:\n\n" + std::string(SESSION_LOCK_NOTE)));
}

TEST(VBoxManageRunner, NoReportWithoutLogError) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.pause", "invalid_arg.txt");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  // STATE_POLL still returns the failure's code; it leaves out the report only. The caller has to
  // judge the result itself.
  EXPECT_NE(0, vm.run_vboxmanage(command, output, "pause VM", STATE_POLL, STOP_TOKEN::never()));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // Without a report the output is exactly what the tool printed, with no notes added, so it can
  // be parsed as it stands.
  EXPECT_EQ(FakeVBoxManage::read_data("invalid_arg.txt"), output);
}

TEST(VBoxManageRunner, TraceAndReplayGetOneEntryPerAttempt) {
  FakeVBoxManage tool;
  // The first answer holds a result code and so counts as a failure, which REPORT_AND_RETRY tries
  // again. The second has none and ends the loop with 0.
  tool.answer_call("controlvm.pause", 1, "first (0x80bb0002)\n");
  tool.answer_call("controlvm.pause", 2, "second try\n");
  VM_CONTROL vm;
  VBOX_COMMAND command("controlvm \"v\" pause");
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0,
            vm.run_vboxmanage(command, output, "pause VM", REPORT_AND_RETRY, STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  const std::string line = "VBoxManage -q controlvm \"v\" pause\n";
  // Two attempts give two identical lines. Other tests read the commands run from this file, so a
  // retried command shows up there more than once.
  EXPECT_EQ(line + line, tool.dir().read("vbox_replay.txt"));
  const std::string trace = tool.dir().read("vbox_trace.txt");
  EXPECT_EQ(2u, count_of(trace, "\nCommand: VBoxManage -q controlvm \"v\" pause\n"));
  // The exit code in the trace is the result the runner worked out, here 0x80bb0002 read from the
  // output as a signed number, not the exit status of the process.
  EXPECT_NE(std::string::npos,
            trace.find("\nExit Code: -2135228414\nOutput:\nfirst (0x80bb0002)\n\n"));
  EXPECT_NE(std::string::npos, trace.find("\nExit Code: 0\nOutput:\nsecond try\n\n"));
  // Without log_trace nothing more is written.
  VBOX_COMMAND quiet("showvminfo \"v\" --machinereadable ");
  // The result is ignored because only the trace matters here: a STATE_POLL call must leave the
  // replay file as it was.
  vm.run_vboxmanage(quiet, output, "VM state", STATE_POLL, STOP_TOKEN::never());
  EXPECT_EQ(line + line, tool.dir().read("vbox_replay.txt"));
}

TEST(VBoxManageRunner, RunawayOutputIsBoundedAndItsCodeReadWhole) {
  const std::string error_line =
      "\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
  // Offset of the code inside the error line, counting the newline it starts with. The second case
  // uses it to place the limit in the middle of the code.
  const size_t code_at = error_line.find("(0x");
  struct Case {
    const char* name;
    // With the limit at 4194304 bytes, the second case starts the code at offset 4194299, so
    // exactly five of its characters are kept. In the first case the error line begins 1805696
    // bytes past the limit.
    size_t filler;  // bytes before the error line
  } cases[] = {
      {"code far past the limit", 6000000},
      // The limit falls inside the code's digits: "(0x80" kept, "bb0007)" not.
      {"code cut by the limit", OUTPUT_CAPTURE::OUTPUT_LIMIT - code_at - 5},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    // The error line is put between single quotes in the script, so it must not contain one
    // itself. The filler has no newline and so forms one huge line in front of it.
    tool.replace_tool("#!/bin/sh\nhead -c " + std::to_string(c.filler) +
                      " /dev/zero | tr '\\0' 'a'\nprintf '%s' '" + error_line + "'\nexit 1\n");
    VM_CONTROL vm;
    VBOX_COMMAND command("--version ");
    command.add_program_prefix();
    std::string output;
    testing::internal::CaptureStderr();
    // The code has to be found even though the kept output lacks it in whole or in part, so the
    // search must cover the stream as it is read and not just the stored text.
    EXPECT_EQ(VBOX_E_SESSION_LOCKED, vm.vbm_popen(command, output, STOP_TOKEN::never())) << c.name;
    std::string log = testing::internal::GetCapturedStderr();
    // The stored output stops exactly at the limit, and the log says that the rest was dropped.
    EXPECT_EQ(OUTPUT_CAPTURE::OUTPUT_LIMIT, output.size()) << c.name;
    EXPECT_NE(std::string::npos, log.find("only the first 4194304 were kept")) << c.name;
  }
}

TEST(VBoxManageRunner, RunsInTheCLocaleWhateverTheCallers) {
  FakeVBoxManage tool;
  // The tool prints its own locale variables. The pattern has no end anchor, so LANG also matches
  // LANGUAGE and all four variables set below would be seen.
  tool.replace_tool("#!/bin/sh\nenv | grep -E '^(LC_|LANG)' | sort\n");
  ScopedEnv russian({{"LANG", "ru_RU.UTF-8"},
                     {"LC_ALL", "ru_RU.UTF-8"},
                     {"LC_MESSAGES", "ru_RU.UTF-8"},
                     {"LANGUAGE", "ru"}});
  VM_CONTROL vm;
  std::string output;
  EXPECT_EQ(0, vm.run_vboxmanage(VBOX_COMMAND("--version "), output, "version check", STATE_POLL,
                                 STOP_TOKEN::never()));
  // Setting LC_ALL to C is not enough for this check: the caller's other three variables must be
  // gone from the tool's environment too, since each would print a line.
  EXPECT_EQ("LC_ALL=C\n", output);
}

TEST(VBoxManageRunner, ABackgroundProcessHoldingTheOutputDoesNotStallTheCall) {
  FakeVBoxManage tool;
  // The tool answers and ends; a process it left behind keeps the output open.
  tool.replace_tool("#!/bin/sh\necho 'VMState=\"running\"'\nsleep 30 &\necho $! > '" +
                    tool.dir().file("background.pid") + "'\nexit 0\n");
  VM_CONTROL vm;
  std::string output;
  // The process left behind sleeps for 30 seconds with the output open. Staying below 2 seconds
  // shows that the call ends with the tool itself and does not wait for the end of the output.
  const double start = seconds_now();
  EXPECT_EQ(0, vm.run_vboxmanage(VBOX_COMMAND("showvminfo \"v\" --machinereadable "), output,
                                 "VM state", STATE_POLL, STOP_TOKEN::never()));
  EXPECT_LT(seconds_now() - start, 2.0);
  EXPECT_EQ("VMState=\"running\"\n", output);
  pid_t background = atoi(tool.dir().read("background.pid").c_str());
  // atoi gives 0 for an empty or unreadable number, and kill with process 0 would hit the test's
  // own process group, hence the check.
  if (background > 0) kill(background, SIGKILL);
}

TEST(VBoxManageRunner, AHungCallEndsAtItsTimeLimitOrWhenAStopIsAsked) {
  struct Case {
    const char* name;
    // The second case keeps the ordinary limit, so that only the stop request can end it within
    // the time allowed below.
    double time_limit;
    bool stop_after_a_second;
    int code;
    const char* log_line;
  } cases[] = {
      {"time limit", 1.0, false, ERR_TIMEOUT,
       " ERROR: VBoxManage gave no answer within 1 seconds and was stopped: VBoxManage -q "
       "snapshot \"v\" take zorva_1\n"},
      {"stop requested", COMMAND_TIME_LIMIT, true, ERR_ABORTED_ON_EXIT,
       " VBoxManage was stopped, the task is ending: VBoxManage -q snapshot \"v\" take zorva_1\n"},
  };
  for (const Case& c : cases) {
    // The script replaces itself with sleep by exec, so the process id it wrote down stays that of
    // the process to be killed, and no child survives it.
    FakeVBoxManage tool;
    // Each run of the tool adds its process id to tool.pid.
    tool.replace_tool("#!/bin/sh\necho $$ >> '" + tool.dir().file("tool.pid") +
                      "'\necho started\nexec sleep 1000\n");
    VM_CONTROL vm;
    const double start = seconds_now();
    // The token asks its function anew at each check, and the function compares with the start
    // time copied into it. It is false for the first second, so the tool is already running when
    // the stop comes.
    const STOP_TOKEN stop = c.stop_after_a_second
                                ? STOP_TOKEN([start] { return seconds_now() - start > 1.0; })
                                : STOP_TOKEN::never();
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.code, vm.run_vboxmanage(VBOX_COMMAND("snapshot \"v\" take zorva_1"), output,
                                        "create new snapshot",
                                        REPORT_AND_RETRY.with_time_limit(c.time_limit), stop))
        << c.name;
    std::string log = testing::internal::GetCapturedStderr();
    const double took = seconds_now() - start;
    EXPECT_GT(took, 1.0) << c.name;
    // Both cases may end no earlier than one second after the start, and the limit or the stop
    // must be noticed, and the tool killed, within 0.8 seconds more.
    EXPECT_LT(took, 1.8) << c.name;
    const std::string pids = tool.dir().read("tool.pid");
    // REPORT_AND_RETRY retries a reported failure, but neither a time-out nor a stop. One line in
    // the file means that the tool was started once.
    EXPECT_EQ(1, std::count(pids.begin(), pids.end(), '\n')) << c.name << ": not retried";
    EXPECT_EQ(0u, recorded_sleeps().size()) << c.name;
    // What the tool printed before it was killed still reaches the caller.
    EXPECT_NE(std::string::npos, output.find("started")) << c.name;
    EXPECT_NE(std::string::npos, log.find(c.log_line)) << c.name << "\n" << log;
    EXPECT_NE(std::string::npos,
              log.find("Error in create new snapshot for VM: " + describe_code(c.code)))
        << c.name << "\n"
        << log;
    pid_t pid = atoi(pids.c_str());
    // An empty file would give 0 here, and the look at the process below would then be about
    // something else.
    ASSERT_GT(pid, 0);
    // A killed process keeps its id until its parent has waited for it, so this also fails if the
    // runner forgets to reap the tool.
    EXPECT_FALSE(process_exists(pid)) << c.name << ": the tool is killed and reaped";
  }
}

// The clean-up's steps must get done: a tool that cannot be started (a
// process limit) or a call that hung is tried again; any other failure is
// the clean-up's to judge, as for every quiet call.
TEST(VBoxManageRunner, CleanUpStepsRetryAToolThatCouldNotStartOrHung) {
  const std::vector<double> kDoubling = {1, 2, 4, 8, 16};
  struct Case {
    const char* name;
    RUN_MODE mode;
    // The two kinds of fault have different schedules: a tool that cannot start gets up to five
    // doubling pauses, a hung call just one repeat after a second.
    int unstartable_sleeps;  // -1: startable; 0: never startable
    int hung_calls;          // calls that hang (0, 1 or every one: 9)
    std::string output;
    std::vector<double> sleeps;
    int code;
  } cases[] = {
      {"startable after three pauses", CLEAN_UP_STEP, 3, 0, "", {1, 2, 4}, 0},
      {"never startable", CLEAN_UP_STEP, 0, 0, "", kDoubling, ERR_FOPEN},
      {"never startable, an ordinary quiet call", QUIET_ONCE, 0, 0, "", {}, ERR_FOPEN},
      {"hung once", CLEAN_UP_STEP, -1, 1, "", {1}, 0},
      {"hung again", CLEAN_UP_STEP, -1, 9, "", {1}, ERR_TIMEOUT},
      {"hung, an ordinary quiet call", QUIET_ONCE, -1, 9, "", {}, ERR_TIMEOUT},
      {"a failure VirtualBox reports", CLEAN_UP_STEP, -1, 0, "(0x80bb0001)\n", {},
       static_cast<int>(0x80BB0001u)},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    // One hang is tied to the first call, so the repeat gets a normal answer; any larger number
    // makes each call hang.
    if (c.hung_calls == 1) tool.hang_call("unregistervm", 1);
    if (c.hung_calls > 1) tool.hang("unregistervm");
    if (!c.output.empty()) tool.answer("unregistervm", c.output);
    if (c.unstartable_sleeps >= 0) tool.unstartable_until_sleep(c.unstartable_sleeps);
    VM_CONTROL vm;
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.code,
              vm.run_vboxmanage(VBOX_COMMAND("unregistervm \"v\" --delete "), output, "delete VM",
                                c.mode.with_time_limit(0.3), STOP_TOKEN::never()))
        << c.name;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.sleeps, recorded_sleeps()) << c.name;
  }
}

// A tool that a signal ended, one vmtender did not send (the task's process
// group got it, or the tool crashed), gave no answer: what it did is unknown.
// The caller's look-up of the effect decides; without one the call is made
// again, whatever the mode, as a query or a setting repeats harmlessly.
TEST(VBoxManageRunner, AToolEndedByASignalIsLookedUpOrMadeAgain) {
  struct Case {
    const char* name;
    RUN_MODE mode;
    int effect;        // what the look-up finds: -1 no look-up, 0 not done, 1 done
    // When set, the repeats are ended too, which uses up the attempts: one call and five repeats.
    bool every_call;   // every call is ended so, not only the first
    size_t calls;      // of the tool
    int lookups;
    int code;
  } cases[] = {
      {"no look-up, a quiet query", QUIET_ONCE, -1, false, 2, 0, 0},
      {"no look-up, reported and tried once", REPORT_ONCE, -1, false, 2, 0, 0},
      {"its effect is there", REPORT_ONCE, 1, false, 1, 1, 0},
      {"its effect is not there", REPORT_ONCE, 0, false, 2, 1, 0},
      {"ended so each time", REPORT_ONCE, 0, true, 6, 6, ERR_SIGNAL_CATCH},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    if (c.every_call) {
      tool.kill("startvm", "PIPE");
    } else {
      tool.kill_call("startvm", 1, "PIPE");
    }
    VM_CONTROL vm;
    int lookups = 0;
    // Returning true tells the runner that the command took effect, which turns the lost answer
    // into a success without a second call. The counter shows how often it was asked.
    const EFFECT_LOOKUP lookup = [&] {
      ++lookups;
      return c.effect == 1;
    };
    std::string output;
    testing::internal::CaptureStderr();
    const int code = vm.run_vboxmanage(VBOX_COMMAND("startvm \"v\" --type headless"), output,
                                       "start VM", c.mode, STOP_TOKEN::never(),
                                       c.effect >= 0 ? lookup : nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.code, code) << c.name << "\n" << log;
    EXPECT_EQ(c.calls, tool.calls().size()) << c.name;
    // The look-up is asked after each call that a signal ended, the last one included: six calls
    // give six look-ups. A repeat that ends normally needs none, so two calls can go with one
    // look-up.
    EXPECT_EQ(c.lookups, lookups) << c.name;
    // The message is expected in all cases, also for QUIET_ONCE, because a signal from elsewhere
    // is worth a line even where ordinary failures stay silent.
    EXPECT_NE(std::string::npos,
              log.find(" VBoxManage was ended by SIGPIPE, which vmtender did not send: what it "
                       "did is unknown: VBoxManage -q startvm \"v\" --type headless\n"))
        << c.name << "\n"
        << log;
  }
}

// A call asked for when the task is ending already is not made at all:
// started, it would be killed at its first check with its work perhaps done.
TEST(VBoxManageRunner, NoCallIsMadeOnceAStopIsAsked) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  // True from the first check on, so the stop comes before the call and not during it.
  const STOP_TOKEN stopped([] { return true; });
  std::string output;
  const double start = seconds_now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_ABORTED_ON_EXIT, vm.run_vboxmanage(VBOX_COMMAND("controlvm \"v\" pause"), output,
                                                   "pause VM", REPORT_AND_RETRY, stopped));
  const std::string log = testing::internal::GetCapturedStderr();
  // Neither a start of the tool nor a pause before a retry fits into this time.
  EXPECT_LT(seconds_now() - start, 0.1);
  EXPECT_EQ(tool.calls(), std::vector<std::string>{});
  EXPECT_NE(std::string::npos,
            log.find(" VBoxManage was not run, the task is ending: VBoxManage -q controlvm \"v\" "
                     "pause\n"))
      << log;
}

TEST(VBoxManageRunner, AStopEndsTheWaitBeforeARetry) {
  FakeVBoxManage tool;
  tool.answer_file("controlvm.pause", "session_locked.txt");
  VM_CONTROL vm;
  // A stop asked while the second attempt runs is seen in the wait after it.
  const STOP_TOKEN stop([&tool] { return tool.calls().size() >= 2; });
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_ABORTED_ON_EXIT, vm.run_vboxmanage(VBOX_COMMAND("controlvm \"v\" pause"), output,
                                                   "pause VM", STATE_POLL, stop));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(2u, tool.calls().size());
  // The pauses are added up, so the check holds however a wait is divided. The doubling schedule
  // would go on with 2 seconds, and none of that may be spent.
  double waited = 0;
  for (double s : recorded_sleeps()) waited += s;
  EXPECT_DOUBLE_EQ(1.0, waited) << "the first delay, then no more";
}

TEST(VBoxManageRunner, CurrentDirectoryHasNoTrailingSlash) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  std::string path;
  // Paths are formed as directory, slash and file name, as in "SLOT/vm_image.vdi", so a slash at
  // the end would be doubled in the commands.
  EXPECT_TRUE(vm.current_directory(path));
  EXPECT_EQ(tool.slot(), path);
  EXPECT_NE('/', path.back());
}

}  // namespace
