// Log redirection, the crash handler and the init-data pre-read, each in a
// child process because they change the process's standard error and signals.
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/error_codes.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"
#include "tests/runtime/child_run.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test passes slot's path to run_in_child, so the log files and child_failed land there,
// apart from the tests that loop over cases and give each case a directory of its own.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // CHILD_CHECK can only end the child with 99. Comparing its file with "" here makes the parent's
  // failure output show the text of the check that failed.
  void TearDown() override { EXPECT_EQ(slot.read("child_failed"), ""); }
  TempDir slot;
};

// To be called only in the child: on failure CHILD_CHECK ends the calling process.
void init_as_runtime() { CHILD_CHECK(diagnostics_init_app(RUNTIME_DIAG_FLAGS) == 0); }

// A segmentation fault as the kernel delivers it (a real null store would
// be caught first by the undefined-behaviour checker of sanitizer builds).
void crash() { raise(SIGSEGV); }

// Recursion that overflows the calling thread's stack.
__attribute__((noinline)) int overflow_stack(int depth) {
  // Volatile keeps the array in the frame, so each level uses at least 512 bytes. Adding frame[0]
  // after the call keeps the recursion from becoming a loop.
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  // Gives the recursion a formal end and keeps depth + 1 from overflowing.
  if (depth == INT_MAX) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

}  // namespace

TEST_F(DiagnosticsTest, SecondInitialisationAndConflictingFlagsAreRefused) {
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    CHILD_CHECK(diagnostics_init_app(0) == ERR_INVALID_PARAM);
    CHILD_CHECK(diagnostics_is_flag_set(DIAG_REDIRECT_STDERR));  // unchanged
    // Without this the next call would be refused as a second initialisation, and the conflict
    // between the two flags would not be tested.
    diagnostics_finish();
    CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_NEW, "o", "e") ==
                ERR_INVALID_PARAM);
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST_F(DiagnosticsTest, StandardErrorIsAppendedUnbufferedToStderrTxt) {
  slot.write("stderr.txt", "earlier run\n");
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    fputs("written before the crash\n", stderr);
    crash();
  });
  EXPECT_EQ(exit_code(status), 193);
  std::string log = slot.read("stderr.txt");
  EXPECT_EQ(log.rfind("earlier run\nwritten before the crash\nSIGSEGV: segmentation violation\n"
                      "Stack trace (",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find(" frames):\n"), std::string::npos);
  EXPECT_FALSE(slot.read("stdout.txt").size());  // standard output stays
  // After the report (its frames end with a line break), the task's closing
  // line in the driver's form, stamped with the local time.
  const size_t report_end = log.rfind("\n\nExiting...\n");
  ASSERT_NE(report_end, std::string::npos) << log;
  const std::string closing = log.substr(report_end + 13);
  struct tm stamp = {};
  const char* rest = strptime(closing.c_str(), "%Y-%m-%d %H:%M:%S (", &stamp);
  ASSERT_NE(rest, nullptr) << closing;
  stamp.tm_isdst = -1;
  EXPECT_LT(std::abs(difftime(time(nullptr), mktime(&stamp))), 10) << closing;
  EXPECT_EQ(std::string(rest).substr(std::string(rest).find(')')),
            "): task failed: vmtender crashed (SIGSEGV), without a finish; exit status 193; "
            "wall time 0 s\n");
}

// With its stack used up a thread can still report its crash: the handler
// runs on a stack of its own, on the main thread and on the timer thread.
TEST_F(DiagnosticsTest, StackOverflowIsReportedAndEndsWith193) {
  struct Case {
    const char* thread;
    void (*body)();
  };
  const Case cases[] = {
      {"main thread", [] { overflow_stack(0); }},
      {"timer thread",
       [] {
         zorva_register_timer_callback([] { overflow_stack(0); });
         CHILD_CHECK(start_timer_thread() == 0);
         sleep(5);  // the callback runs within a second
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    // A directory for each case: stderr.txt is appended to, and the check below wants the report
    // at position 0.
    TempDir dir;
    auto body = c.body;
    int status = run_in_child(dir.path(), [body] {
      init_as_runtime();
      body();
    });
    EXPECT_EQ(exit_code(status), 193);
    std::string log = dir.read("stderr.txt");
    EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\nStack trace (", 0), 0u) << log;
    EXPECT_NE(log.find("\nExiting...\n"), std::string::npos) << log;
  }
}

TEST_F(DiagnosticsTest, CrashDuringExitKeepsTheExitStatus) {
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    // An at-exit handler that crashes while the exit path ends an abort.
    atexit([] { raise(SIGABRT); });
    // The exit runs the handler above, which raises SIGABRT. The signal is still reported, but the
    // status stays 194 and does not become 193.
    zorva_exit(194);
  });
  EXPECT_EQ(exit_code(status), 194);
  EXPECT_NE(slot.read("stderr.txt").find("SIGABRT: abort called\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, BrokenPipeIsReportedAndTheProcessGoesOn) {
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    raise(SIGPIPE);
    fputs("still running\n", stderr);
  });
  // 0 comes from the _exit after the body, so the child got past the signal. The default action of
  // SIGPIPE would have killed it.
  EXPECT_EQ(exit_code(status), 0);
  // The whole file is compared, so a stack trace after the report would fail here.
  EXPECT_EQ(slot.read("stderr.txt"), "SIGPIPE: write on a pipe with no reader\nstill running\n");
}

TEST_F(DiagnosticsTest, UnknownSignalIsNamedByNumber) {
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    // Calls the handler directly, so the case does not depend on SIGUSR1 being routed to it. The
    // call does not return: the status is 193, not the 0 of a finished body.
    zorva_catch_signal(SIGUSR1);
  });
  EXPECT_EQ(exit_code(status), 193);
  EXPECT_EQ(slot.read("stderr.txt").rfind("unknown signal " + std::to_string(SIGUSR1) + "\n", 0),
            0u);
}

TEST_F(DiagnosticsTest, PreReadGivesClientDirSymbolStoreAndProxy) {
  struct Case {
    const char* name;
    std::string init_data;
    const char* proxy;
  };
  const Case cases[] = {
      {"proxy in use",
       "<app_init_data>\n<zorva_dir>/var/lib/zorva</zorva_dir>\n<symstore>http://sym</symstore>\n"
       "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n"
       "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n",
       "proxy.example:8080"},
      {"proxy named but not in use",
       "<app_init_data>\n<zorva_dir>/var/lib/zorva</zorva_dir>\n<symstore>http://sym</symstore>\n"
       "<http_server_name>proxy.example</http_server_name>\n</app_init_data>\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Written before the child starts, because initialisation reads the file from the working
    // directory.
    dir.write("init_data.xml", c.init_data);
    const char* proxy = c.proxy;
    int status = run_in_child(dir.path(), [proxy] {
      init_as_runtime();
      CHILD_CHECK(std::string(diagnostics_zorva_dir()) == "/var/lib/zorva");
      CHILD_CHECK(std::string(diagnostics_symstore()) == "http://sym");
      CHILD_CHECK(std::string(diagnostics_proxy()) == proxy);
      CHILD_CHECK(diagnostics_is_proxy_enabled() == (proxy[0] != '\0'));
    });
    // TearDown looks only into slot, so the failed check of this directory has to be printed here.
    EXPECT_EQ(exit_code(status), 0) << dir.read("child_failed");
  }
}

// What another process may leave as init_data.xml neither holds the
// pre-read (a FIFO) nor makes it read a terabyte of hole to the end.
TEST_F(DiagnosticsTest, PreReadNeverWaitsAndStopsWhereTheTextEnds) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "huge sparse file");
    TempDir dir;
    const std::string path = dir.file("init_data.xml");
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      dir.write("init_data.xml", "<app_init_data>\n<zorva_dir>/var/lib/zorva</zorva_dir>\n");
      ASSERT_EQ(truncate(path.c_str(), off_t{1} << 40), 0);
    }
    const char* expected = fifo ? "" : "/var/lib/zorva";
    int status = run_in_child(
        dir.path(),
        [expected] {
          init_as_runtime();
          CHILD_CHECK(std::string(diagnostics_zorva_dir()) == expected);
        },
        10);
    EXPECT_EQ(exit_code(status), 0) << dir.read("child_failed");
  }
}

TEST_F(DiagnosticsTest, TraceLinesAndLogCycling) {
  int status = run_in_child(slot.path(), [] {
    init_as_runtime();
    CHILD_CHECK(diagnostics_trace("step %d", 1) > 0);
    // The trace line above is already longer than 10 bytes, so the cycling that follows moves
    // stderr.txt to stderr.old and starts a new file.
    diagnostics_set_max_file_sizes(0, 10);
    CHILD_CHECK(diagnostics_cycle_logs() == 0);
    fputs("after cycling\n", stderr);
  });
  EXPECT_EQ(exit_code(status), 0);
  std::string old_log = slot.read("stderr.old");
  EXPECT_NE(old_log.find("] TRACE: step 1\n"), std::string::npos) << old_log;
  // The trace line comes first in the old log and opens with its bracketed prefix.
  EXPECT_EQ(old_log[0], '[');
  EXPECT_EQ(slot.read("stderr.txt"), "after cycling\n");
}
