// The zorva_client program itself around a task that is not a ZORVA task: its
// exit statuses, the limit that ends a task that will not stop, and that the
// segment never outlives it.
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the client the
// test's own environment.
extern char** environ;

namespace {

// What one finished client run left behind: its exit status and its record, both parsed and as
// text for failure messages.
struct ClientRun {
  // Stays -1 when the program could not be spawned. A client killed by a signal gives 128 plus the
  // signal number, the same form the client itself uses to report a task killed by one.
  int status = -1;
  std::vector<nlohmann::json> records;
  std::string text;  // the record as written
};

// Runs the client to its end and then reads the record, so the lines are complete when parsed. The
// caller's args follow the fixed options, which lets them carry more options and then "--" with
// the task's command. The wait has no limit of its own.
ClientRun run_client(const TempDir& dir, std::vector<std::string> args) {
  std::string record = dir.file("record.jsonl");
  std::vector<std::string> argv = {ZORVA_CLIENT_PROGRAM, "--slot", dir.file("slot"),
                                   "--record",           record,   "--no-progress"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, so argv must not change or go away before the
  // spawn; the null entry ends the list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid;
  ClientRun run;
  if (posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return run;
  int status;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    run.text += line + "\n";
    // With exceptions off, a line that is not JSON comes back discarded: it stays in text but adds
    // no record.
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded()) run.records.push_back(v);
  }
  return run;
}

// The nth record of an event, counted from 0, or null. The count drops only on a matching event,
// since && stops at the first mismatch: with nth = 1 the first match lowers it to 0 and the second
// is returned. The pointer leads into run.records, so the run must outlive it.
const nlohmann::json* find(const ClientRun& run, const std::string& event, int nth = 0) {
  for (const auto& r : run.records)
    if (r.value("event", "") == event && nth-- == 0) return &r;
  return nullptr;
}

TEST(ClientProgram, ReportsTheTasksExit) {
  const struct {
    const char* script;
    int status;
    const char* signal;
  } cases[] = {
      {"exit 0", 0, nullptr}, {"exit 7", 7, nullptr}, {"kill -SEGV $$", 128 + SIGSEGV, "SIGSEGV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    ClientRun run = run_client(dir, {"--", "/bin/sh", "-c", c.script});
    EXPECT_EQ(run.status, c.status) << run.text;
    const nlohmann::json* exit = find(run, "exit");
    ASSERT_TRUE(exit) << run.text;
    if (c.signal) {
      EXPECT_EQ(exit->value("signal_name", ""), c.signal);
    } else {
      EXPECT_EQ(exit->value("status", -1), c.status);
    }
    // The segment the task could have used is gone.
    const nlohmann::json* start = find(run, "start");
    ASSERT_TRUE(start);
    // Size 0 without IPC_CREAT only looks the key up, so a negative result means that no such
    // segment exists.
    EXPECT_LT(shmget(static_cast<key_t>(start->value("shm_key", 0LL)), 0, 0), 0);
  }
}

TEST(ClientProgram, OnlyTheTasksUserMayUseTheSegment) {
  TempDir dir;
  // The task itself lists the segments, because the client's exists only during the run. Its
  // working directory is the slot, where the list is read afterwards.
  ClientRun run = run_client(dir, {"--", "/bin/sh", "-c", "cat /proc/sysvipc/shm > segments.txt"});
  ASSERT_EQ(run.status, 0) << run.text;
  const nlohmann::json* start = find(run, "start");
  ASSERT_TRUE(start);
  long long key = static_cast<long long>(start->value("shm_key", 0LL));
  std::ifstream in(dir.file("slot/segments.txt"));
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long k;
    std::string id, perms;
    // The columns begin with key, id and octal permissions; the heading line fails to parse as a
    // number and is skipped.
    if (fields >> k >> id >> perms && k == key) {
      seen = true;
      EXPECT_EQ(perms, "600");
    }
  }
  EXPECT_TRUE(seen) << "no segment with key " << key;
}

TEST(ClientProgram, EndsATaskThatOutlivesTheLimit) {
  TempDir dir;
  // The task ignores SIGTERM, so only SIGKILL after the grace time ends it. The
  // limit leaves the shell time to set its trap even on a loaded machine.
  ClientRun run = run_client(dir, {"--limit", "2", "--grace", "0.5", "--", "/bin/sh", "-c",
                                   "trap '' TERM; while :; do sleep 0.1; done"});
  // The limit has its own status: a plain death by SIGKILL would have given 128 + 9 = 137.
  EXPECT_EQ(run.status, 124) << run.text;
  const nlohmann::json* term = find(run, "end_task", 0);
  const nlohmann::json* kill = find(run, "end_task", 1);
  ASSERT_TRUE(term && kill) << run.text;
  EXPECT_EQ(term->value("signal", ""), "SIGTERM");
  EXPECT_EQ(kill->value("signal", ""), "SIGKILL");
  EXPECT_GE(kill->value("t", 0.0) - term->value("t", 0.0), 0.5);
  const nlohmann::json* exit = find(run, "exit");
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->value("timed_out", false));
  EXPECT_EQ(exit->value("signal_name", ""), "SIGKILL");
}

TEST(ClientProgram, RunsATemporarilyExitedTaskAgain) {
  TempDir dir;
  // The first run asks to be run again a day later; the second ends for good.
  ClientRun run =
      run_client(dir, {"--restarts", "3", "--restart-delay", "0.2", "--", "/bin/sh", "-c",
                       "if [ -e ran ]; then exit 5; fi; touch ran; "
                       "printf '86400\\nlater\\n' > zorva_temporary_exit"});
  EXPECT_EQ(run.status, 5) << run.text;
  const nlohmann::json* restart = find(run, "restart");
  ASSERT_TRUE(restart) << run.text;
  // The record keeps the delay the task asked for, while the wait actually made is the 0.2 s of
  // --restart-delay.
  EXPECT_EQ(restart->value("delay", 0.0), 86400);
  EXPECT_EQ(restart->value("wait", 0.0), 0.2);
  const nlohmann::json* first = find(run, "exit", 0);
  const nlohmann::json* second = find(run, "exit", 1);
  ASSERT_TRUE(first && second) << run.text;
  EXPECT_EQ(first->value("status", -1), 0);
  // One entry for each line of the file, "86400" and "later".
  EXPECT_EQ(first->at("temporary_exit").size(), 2u);
  EXPECT_EQ(second->value("status", -1), 5);
  EXPECT_EQ(second->value("run", 0.0), 2);
  EXPECT_TRUE(second->at("temporary_exit").is_null());  // the old file was taken
  // Three restarts were allowed, but a run that leaves no temporary exit file is final.
  EXPECT_FALSE(find(run, "exit", 2));
}

TEST(ClientProgram, SetUpFailuresAndUsageErrors) {
  TempDir dir;
  // Status 2 stands for a command line that is not understood, 3 for a set-up that fails before
  // the task runs.
  EXPECT_EQ(run_client(dir, {"--at", "x", "quit", "--", "/bin/true"}).status, 2);
  EXPECT_EQ(run_client(dir, {"--init-data", dir.file("missing.xml"), "--", "/bin/true"}).status, 3);
  EXPECT_EQ(run_client(dir, {"--", dir.file("no-such-program")}).status, 3);
  // A key another segment uses is never taken over.
  key_t key = 0x5b000000 | (getpid() & 0xffffff);
  // IPC_EXCL makes this fail on an existing key, so the segment removed at the end is surely the
  // test's own.
  int keyed = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(keyed, 0);
  EXPECT_EQ(run_client(dir, {"--shm-key", std::to_string(key), "--", "/bin/true"}).status, 3);
  EXPECT_GE(shmget(key, 0, 0), 0);  // still there
  // A System V segment outlives its process unless it is removed.
  shmctl(keyed, IPC_RMID, nullptr);
}

}  // namespace
