/*
 * Checks how premature_shutdown_status maps a raw wait status to the status a task finishes with.
 */
#include "driver/failure_policy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// Raw wait statuses as waitpid reports them.
int exited_with(int code) { return (code & 0xff) << 8; }
// The low seven bits hold the signal: SIGKILL gives raw 9, expected back as 128 + 9 = 137.
int killed_by(int signal) { return signal & 0x7f; }

TEST(PrematureShutdown, FinishesWithTheDecodedExitCodeOr194) {
  struct {
    const char* what;
    int wait_status;
    int expected;
  } cases[] = {
      {"exit code 1 (raw status 256)", exited_with(1), 1},
      {"exit code 3", exited_with(3), 3},
      {"killed by SIGKILL", killed_by(SIGKILL), 128 + SIGKILL},
      {"killed by SIGSEGV", killed_by(SIGSEGV), 128 + SIGSEGV},
      {"exit code 0", exited_with(0), kAbortedStatus},
      {"status unknown", 0, kAbortedStatus},
  };
  // A raw 0 also reads as a normal exit with code 0, so the unknown status passes the guard and
  // shares that result.
  for (const auto& c : cases) {
    ASSERT_EQ(WIFEXITED(c.wait_status) || WIFSIGNALED(c.wait_status), true) << c.what;
    EXPECT_EQ(premature_shutdown_status(c.wait_status), c.expected) << c.what;
  }
}

}  // namespace
