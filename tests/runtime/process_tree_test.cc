/*
 * Checks how processes are read from a /proc directory, linked into parent and child lists, and
 * summed, listed, stopped or killed as a tree. The first tests feed single stat lines to the
 * parser. The next build a made-up /proc in a temporary directory and compare the walk over one
 * tree with a reading of the full table, which is also the fallback when the walk cannot be
 * trusted to be complete. The last group starts real programs under the test process and polls
 * until they reach the wanted state, since signals and process starts take effect with a delay.
 */
#include "runtime/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// A double for byte sums; it is cast to long where whole pages are counted.
const double kMB = 1024.0 * 1024.0;

// A stat line as the kernel writes it (52 fields), with the values the
// accounting reads in their places.
std::string stat_line(int pid, const std::string& command, int parent, long utime, long stime,
                      double vsize_bytes = 0, long rss_pages = 0, int priority = 20) {
  // A longer line would be cut by snprintf. The longest command used here, 600 letters, still
  // leaves room for the fields.
  char line[1024];
  snprintf(line, sizeof line,
           "%d (%s) S %d %d %d 0 -1 4194560 7 0 5 0 %ld %ld 0 0 %d 0 1 0 4242 %.0f %ld "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
           pid, command.c_str(), parent, pid, pid, utime, stime, priority, vsize_bytes, rss_pages);
  return line;
}

long page_size() { return sysconf(_SC_PAGESIZE); }

TEST(ProcStatParse, ReadsTheFieldsAccountingUses) {
  PROCINFO p;
  // At 100 ticks a second, 250 and 50 ticks are 2.5 s and 0.5 s. Ten pages of 4096 bytes are 40960
  // bytes, and the fault counts 7 and 5 that stat_line writes add up to 12. The current process is
  // given as 1, so 321 is not taken for it.
  ASSERT_TRUE(
      parse_proc_stat(stat_line(321, "VBoxHeadless", 300, 250, 50, 1e9, 10).c_str(), 1, 4096, p));
  EXPECT_EQ(321, p.id);
  EXPECT_EQ(300, p.parent_id);
  EXPECT_STREQ("VBoxHeadless", p.command);
  EXPECT_DOUBLE_EQ(2.5, p.user_time);
  EXPECT_DOUBLE_EQ(0.5, p.kernel_time);
  EXPECT_DOUBLE_EQ(1e9, p.swap_size);
  EXPECT_DOUBLE_EQ(40960, p.working_set_size);
  EXPECT_EQ(12, p.page_fault_count);
  EXPECT_FALSE(p.is_zorva_app);
  EXPECT_FALSE(p.is_low_priority);
  EXPECT_FALSE(p.scanned);
  EXPECT_TRUE(p.children.empty());
}

// Fault counts near the top of 64 bits must not overflow when added.
TEST(ProcStatParse, FaultCountsBeyondAnIntSaturate) {
  // 2147483647 + 1 is just past an int. Two counts of 9e18 each fit a signed 64-bit number, but
  // their sum of 1.8e19 does not, so the addition itself has to be guarded, not only the
  // conversion to int.
  struct Case {
    const char* minor;
    const char* major;
    int count;
  } cases[] = {
      {"7", "5", 12},
      {"2147483647", "1", INT_MAX},
      {"9000000000000000000", "9000000000000000000", INT_MAX},
  };
  for (const Case& c : cases) {
    // Written out by hand because stat_line has fixed fault counts.
    std::string line = std::string("9 (x) S 1 9 9 0 -1 4194560 ") + c.minor + " 0 " + c.major +
                       " 0 25 10 0 0 20 0 1 0 4242 0 0 18446744073709551615 1 1 0 0 0 0 0 0 0 0"
                       " 0 0 17 3 0 0 0 0 0\n";
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(line.c_str(), 1, 4096, p)) << line;
    EXPECT_EQ(c.count, p.page_fault_count) << line;
  }
}

TEST(ProcStatParse, CommandNames) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"my prog", "my prog"},      // blanks
      {"a) 7 (b", "a) 7 (b"},      // parentheses: the name runs to the last ')'
      {"(sd-pam)", "(sd-pam)"},    // a real kernel name in parentheses
      {"", ""},                    // empty
      {") S 1 2 3", ") S 1 2 3"},  // a name that looks like the fields after it
  };
  for (const Case& c : cases) {
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(stat_line(9, c.command, 4, 1, 2).c_str(), 1, 4096, p)) << c.command;
    EXPECT_STREQ(c.expected, p.command);
    // Parent and time are checked as well: if the name ended at the wrong parenthesis, these later
    // fields would be read from the wrong place.
    EXPECT_EQ(4, p.parent_id) << c.command;
    EXPECT_DOUBLE_EQ(0.01, p.user_time) << c.command;
  }

  PROCINFO p;
  // The name is cut to 255 characters, and the fields after it must still be found.
  std::string long_name(600, 'n');
  ASSERT_TRUE(parse_proc_stat(stat_line(9, long_name, 4, 1, 2).c_str(), 1, 4096, p));
  EXPECT_EQ(std::string(255, 'n'), p.command);
}

TEST(ProcStatParse, MarksApplicationAndLowPriorityProcesses) {
  PROCINFO p;
  // The name is matched without regard to case and anywhere within the command.
  ASSERT_TRUE(parse_proc_stat(stat_line(9, "MyZorVa-client", 1, 0, 0).c_str(), 1, 4096, p));
  EXPECT_TRUE(p.is_zorva_app);
  // The name says nothing here. The process is marked because its pid equals the second argument,
  // the current process.
  ASSERT_TRUE(parse_proc_stat(stat_line(77, "vmtender", 1, 0, 0).c_str(), 77, 4096, p));
  EXPECT_TRUE(p.is_zorva_app) << "the current process";
  // The kernel shows priority as 20 plus the nice value, so 39 is nice 19, against the ordinary 20
  // that stat_line uses by default.
  ASSERT_TRUE(parse_proc_stat(stat_line(9, "nice", 1, 0, 0, 0, 0, 39).c_str(), 1, 4096, p));
  EXPECT_TRUE(p.is_low_priority);
}

TEST(ProcStatParse, RejectsLinesWithoutAllValues) {
  std::string good = stat_line(9, "x", 1, 0, 0);
  std::string cut = "9 (x) S";  // 38 values: the processor is missing
  for (int i = 0; i < 35; i++) cut += " 1";
  std::string enough = cut + " 3";  // exactly 39 values
  const char* bad[] = {
      "",
      "\n",
      "garbage",
      "9 x S 1 2 3",   // no parentheses
      "9 (x S 1 2 3",  // no closing parenthesis
      "9 (x)",         // nothing after the command
      "(x) S 1 2 3",   // no pid
      cut.c_str(),     // one value short
  };
  for (const char* line : bad) {
    PROCINFO p;
    EXPECT_FALSE(parse_proc_stat(line, 1, 4096, p)) << "'" << line << "'";
  }
  std::string letters = good;
  // The line keeps its full number of values, so it is refused for the letter alone and not for
  // being short. A letter must not be read as 0.
  letters.replace(letters.find(" 7 0 5 "), 7, " 7 x 5 ");
  PROCINFO p;
  EXPECT_FALSE(parse_proc_stat(letters.c_str(), 1, 4096, p));
  EXPECT_FALSE(parse_proc_stat(nullptr, 1, 4096, p));

  // One value more than cut, which was refused above: this pins the limit at exactly 39.
  EXPECT_TRUE(parse_proc_stat(enough.c_str(), 1, 4096, p));
}

// A directory laid out like /proc.
class FakeProc {
 public:
  // Has to come before add_thread for the same pid, because mkdir creates one level only.
  void add(int pid, const std::string& line) {
    mkdir(dir.file(std::to_string(pid)).c_str(), 0700);
    dir.write(std::to_string(pid) + "/stat", line);
  }
  // One thread of pid and the children it lists (null: no children file).
  void add_thread(int pid, int tid, const char* children) {
    std::string task = std::to_string(pid) + "/task";
    // The directory is there already when a second thread is added or a thread is rewritten. That
    // mkdir then fails, and this is harmless.
    mkdir(dir.file(task).c_str(), 0700);
    std::string thread = task + "/" + std::to_string(tid);
    mkdir(dir.file(thread).c_str(), 0700);
    // With null a file from an earlier call is removed, so a test can first build a whole tree and
    // then take one list away.
    if (children != nullptr)
      dir.write(thread + "/children", children);
    else
      unlink(dir.file(thread + "/children").c_str());
  }
  PROC_MAP read() {
    PROC_MAP map;
    EXPECT_EQ(0, procinfo_setup(map, dir.path().c_str()));
    return map;
  }
  TempDir dir;
};

TEST(ProcessTree, TreeTotalsAddCpuAndTakeLargestDescendantMemory) {
  FakeProc proc;
  long page = page_size();
  // With pages of 4096 bytes this is 256 pages to the megabyte.
  long mb_pages = static_cast<long>(kMB) / page;
  proc.add(100, stat_line(100, "VBoxHeadless", 1, 100, 10, 0, 50 * mb_pages));
  proc.add(101, stat_line(101, "worker a", 100, 200, 20, 0, 100 * mb_pages));
  proc.add(102, stat_line(102, "worker b", 100, 300, 30, 0, 300 * mb_pages));
  proc.add(103, stat_line(103, "grandchild", 101, 400, 40, 0, 1));
  proc.add(200, stat_line(200, "unrelated", 1, 5000, 5000, 0, 999 * mb_pages));
  proc.add(201, "201 (broken");  // skipped
  mkdir(proc.dir.file("self").c_str(), 0700);
  // The content is a valid stat line, so only the directory's name can keep it out of the map.
  proc.dir.write("self/stat", stat_line(7, "self", 1, 0, 0));  // not a digit: skipped

  PROC_MAP map = proc.read();
  // 100 to 103 and 200. The broken 201 is dropped without failing the reading.
  ASSERT_EQ(5u, map.size());
  EXPECT_EQ((std::vector<int>{101, 102}), map[100].children);
  EXPECT_EQ((std::vector<int>{103}), map[101].children);

  PROCINFO totals;
  // The id in totals selects the top of the tree to be summed.
  totals.id = 100;
  procinfo_app(totals, nullptr, map, nullptr);
  // 100 + 200 + 300 + 400 ticks are 10 s. Kernel time is a tenth of that.
  EXPECT_DOUBLE_EQ(10.0, totals.user_time);
  EXPECT_DOUBLE_EQ(1.0, totals.kernel_time);
  // Memory is not added up: the largest process has 300 MB, while a sum would be more than 450 MB.
  EXPECT_DOUBLE_EQ(300 * mb_pages * static_cast<double>(page), totals.working_set_size);
  // procinfo_app also marks the processes it counted in the map itself. procinfo_other relies on
  // these marks, so it has to run after it on the same map.
  for (int id : {100, 101, 102, 103}) EXPECT_TRUE(map[id].is_zorva_app) << id;
  EXPECT_FALSE(map[200].is_zorva_app);

  PROCINFO other;
  procinfo_other(other, map);
  // Only 200 is left unmarked, and its 5000 ticks are 50 s.
  EXPECT_DOUBLE_EQ(50.0, other.user_time);
}

TEST(ProcessTree, ListedProcessesCountOnceAndCyclesEnd) {
  FakeProc proc;
  // 10 and 11 name each other as parent, as a stale table can.
  proc.add(10, stat_line(10, "a", 11, 100, 0));
  proc.add(11, stat_line(11, "b", 10, 100, 0));
  // 3 is listed and also a child of 20, listed after it; 21 is 3's sibling.
  proc.add(3, stat_line(3, "c", 20, 100, 0));
  proc.add(20, stat_line(20, "d", 1, 100, 0));
  proc.add(21, stat_line(21, "e", 20, 100, 0));

  PROC_MAP map = proc.read();
  PROCINFO totals;
  totals.id = 10;
  procinfo_app(totals, nullptr, map, nullptr);
  // 100 ticks from each of the two. A walk that did not remember where it had been would go round
  // for ever.
  EXPECT_DOUBLE_EQ(2.0, totals.user_time);

  // A fresh map, because the first call left its marks in the old one.
  map = proc.read();
  PROCINFO listed;
  // No process has this id, so only the list selects what is counted.
  listed.id = -1;
  std::vector<int> pids{20, 3};
  // The last argument is the command name of a graphics program. Process 10 bears it and is marked
  // as belonging to the application, but its second of CPU time is not added to the total.
  procinfo_app(listed, &pids, map, "a");
  EXPECT_DOUBLE_EQ(3.0, listed.user_time) << "3, 20 and 21, each once";
  EXPECT_TRUE(map[10].is_zorva_app) << "graphics program";
}

TEST(ProcessTree, OtherProcessesLeaveOutServicesAndLowPriority) {
  FakeProc proc;
  proc.add(5, stat_line(5, "VBoxSVC", 1, 100, 0));
  proc.add(6, stat_line(6, "VBoxXPCOMIPCD", 1, 100, 0));
  proc.add(7, stat_line(7, "niced", 1, 100, 0, 0, 0, 39));
  proc.add(8, stat_line(8, "zorva_client", 1, 100, 0));
  proc.add(9, stat_line(9, "firefox", 1, 100, 100, 2e6, 3));
  PROC_MAP map = proc.read();
  PROCINFO other;
  other.user_time = 99;  // zeroed first
  procinfo_other(other, map);
  // Only firefox is left: 5 and 6 drop out by their service names, 7 by its priority and 8 by the
  // application's name.
  EXPECT_DOUBLE_EQ(1.0, other.user_time);
  EXPECT_DOUBLE_EQ(1.0, other.kernel_time);
  EXPECT_DOUBLE_EQ(2e6, other.swap_size);
}

TEST(ProcessTree, DescendantsDepthFirst) {
  FakeProc proc;
  proc.add(1, stat_line(1, "top", 0, 0, 0));
  proc.add(2, stat_line(2, "x", 1, 0, 0));
  proc.add(3, stat_line(3, "x", 2, 0, 0));
  proc.add(4, stat_line(4, "x", 3, 0, 0));
  proc.add(5, stat_line(5, "x", 1, 0, 0));
  proc.add(6, stat_line(6, "x", 5, 0, 0));
  PROC_MAP map = proc.read();
  // The old content must be gone afterwards: the list is replaced, not appended to.
  std::vector<int> out{42};
  collect_descendants(map, 1, out);
  // The branch of 2 is finished with 3 and 4 before 5 begins. The top process itself is not
  // listed.
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6}), out);
  collect_descendants(map, 999, out);
  EXPECT_TRUE(out.empty());
}

// CPU and memory totals of pid's tree in a map, as process_tree_cpu_time
// takes them.
PROCINFO tree_totals(PROC_MAP map, int pid) {
  // The map is passed by value, so the marks that procinfo_app sets stay in the copy and the
  // caller can total the same map again.
  PROCINFO totals;
  totals.id = pid;
  procinfo_app(totals, nullptr, map, nullptr);
  return totals;
}

// Compares the doubles exactly, without the tolerance of EXPECT_DOUBLE_EQ, because both maps come
// from the same figures.
void expect_same_totals(const PROCINFO& expected, const PROCINFO& got) {
  EXPECT_EQ(expected.user_time, got.user_time);
  EXPECT_EQ(expected.kernel_time, got.kernel_time);
  EXPECT_EQ(expected.working_set_size, got.working_set_size);
  EXPECT_EQ(expected.swap_size, got.swap_size);
}

// The descendants as get_descendants lists them, leaving the map unmarked.
std::vector<int> descendants_of(PROC_MAP map, int pid) {
  std::vector<int> out;
  collect_descendants(map, pid, out);
  return out;
}

// Ids come in the order of the map, which the tests expect to be ascending.
std::vector<int> ids_of(const PROC_MAP& map) {
  std::vector<int> ids;
  for (const auto& entry : map) ids.push_back(entry.first);
  return ids;
}

// 100 has two threads, each with its own child (101, 102); 101 has a child
// 103 and lists 106, which has ended; 200 is another tree of the host.
void add_vm_tree(FakeProc& proc) {
  long mb_pages = static_cast<long>(kMB) / page_size();
  proc.add(100, stat_line(100, "VBoxHeadless", 1, 100, 10, 5e8, 50 * mb_pages));
  // The Tgid line tells a process from a mere thread. The walk looks at it for its top process,
  // which is why 100 and 103, the two used as tops, have a status file.
  proc.dir.write("100/status", "Name:\tVBoxHeadless\nUmask:\t0022\nState:\tS\nTgid:\t100\n");
  proc.add(101, stat_line(101, "a", 100, 200, 20, 7e8, 100 * mb_pages));
  proc.add(102, stat_line(102, "b", 100, 300, 30, 6e8, 300 * mb_pages));
  proc.add(103, stat_line(103, "c", 101, 400, 40, 1e8, 1));
  proc.dir.write("103/status", "Name:\tc\nTgid:\t103\n");
  proc.add(200, stat_line(200, "unrelated", 1, 5000, 5000, 0, 999 * mb_pages));
  proc.add(201, stat_line(201, "unrelated child", 200, 5000, 5000));
  // Lists end in a blank or in a line break, and both forms have to be read.
  proc.add_thread(100, 100, "101 ");
  proc.add_thread(100, 105, "102\n");
  // There is no directory for 106, so the walk has to pass over it without giving up.
  proc.add_thread(101, 101, "103 106 ");
  proc.add_thread(102, 102, "");
  proc.add_thread(103, 103, "");
  proc.add_thread(200, 200, "201 ");
  proc.add_thread(201, 201, "");
}

TEST(ProcessTree, TreeWalkReadsOnlyTheTreeAndAgreesWithTheFullTable) {
  FakeProc proc;
  add_vm_tree(proc);
  PROC_MAP full = proc.read();

  PROC_MAP tree;
  tree[999].id = 999;  // replaced
  EXPECT_EQ(0, procinfo_setup_tree(tree, 100, proc.dir.path().c_str()));
  // 106 is missing because it has ended. 200 and 201 are missing because no list in this tree
  // leads to them, which shows that the full table was not read.
  EXPECT_EQ((std::vector<int>{100, 101, 102, 103}), ids_of(tree));
  // The children of both threads of 100 are joined into one list.
  EXPECT_EQ((std::vector<int>{101, 102}), tree[100].children);
  expect_same_totals(tree_totals(full, 100), tree_totals(tree, 100));
  EXPECT_DOUBLE_EQ(10.0, tree_totals(tree, 100).user_time);

  // The order has to agree too, not only the set of processes.
  EXPECT_EQ(descendants_of(full, 100), descendants_of(tree, 100));

  EXPECT_EQ(0, procinfo_setup_tree(tree, 103, proc.dir.path().c_str()));
  EXPECT_EQ((std::vector<int>{103}), ids_of(tree)) << "a leaf";
  EXPECT_EQ(0, procinfo_setup_tree(tree, 4242, proc.dir.path().c_str()));
  EXPECT_TRUE(tree.empty()) << "unknown pid";
  EXPECT_EQ(0, procinfo_setup_tree(tree, 0, proc.dir.path().c_str()));
  EXPECT_TRUE(tree.empty());
}

TEST(ProcessTree, TreeWalkReadsTheFullTableWhereChildrenFilesFail) {
  // Each case damages one place in the tree so that the walk can no longer know all descendants.
  // It must then read the full table instead of returning a part.
  struct Case {
    const char* what;
    void (*spoil)(FakeProc&);
  } cases[] = {
      {"no children files (older kernel)", [](FakeProc& p) { p.add_thread(101, 101, nullptr); }},
      {"no task directory",
       [](FakeProc& p) {
         // Removed from the inside out, since rmdir takes empty directories only.
         unlink(p.dir.file("102/task/102/children").c_str());
         rmdir(p.dir.file("102/task/102").c_str());
         rmdir(p.dir.file("102/task").c_str());
       }},
      {"unreadable children file",
       [](FakeProc& p) {
         unlink(p.dir.file("100/task/105/children").c_str());
         // A directory under the file's name exists but cannot be read as a file, unlike a file
         // that is absent.
         mkdir(p.dir.file("100/task/105/children").c_str(), 0700);
       }},
      {"not a list of ids", [](FakeProc& p) { p.add_thread(103, 103, "12 x7"); }},
      {"id out of range", [](FakeProc& p) { p.add_thread(103, 103, "99999999999"); }},
      {"top process of unknown kind", [](FakeProc& p) { p.dir.write("100/status", "Name:\tx\n"); }},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    add_vm_tree(proc);
    c.spoil(proc);
    // Read after the damage, so both readings see the same directory.
    PROC_MAP full = proc.read();
    PROC_MAP tree;
    EXPECT_EQ(0, procinfo_setup_tree(tree, 100, proc.dir.path().c_str()));
    // The ids include 200 and 201 from the other tree, which a successful walk would have left
    // out. That is how the fallback is recognised.
    EXPECT_EQ(ids_of(full), ids_of(tree)) << c.what;
    expect_same_totals(tree_totals(full, 100), tree_totals(tree, 100));
  }

  // A thread listed but ended before its file is read had no children left:
  // the walk goes on.
  FakeProc proc;
  add_vm_tree(proc);
  // A dangling link is listed in the task directory, but nothing can be opened below it, just as
  // with a thread that has ended in between. A thread directory that exists without a children
  // file is another matter and leads to the full table.
  ASSERT_EQ(0, symlink("ended", proc.dir.file("100/task/107").c_str()));
  PROC_MAP tree;
  EXPECT_EQ(0, procinfo_setup_tree(tree, 100, proc.dir.path().c_str()));
  // Four ids and not six, so there was no fallback.
  EXPECT_EQ((std::vector<int>{100, 101, 102, 103}), ids_of(tree));
}

TEST(ProcessTree, DeepChainDoesNotExhaustTheStack) {
  PROC_MAP map;
  // A recursive walk would need a stack frame for each of the 100000 levels.
  const int depth = 100000;
  for (int id = 1; id <= depth; id++) {
    PROCINFO& p = map[id];
    p.id = id;
    p.parent_id = id - 1;
    p.user_time = 1;
  }
  // The map is filled by hand, so the child lists, which procinfo_setup otherwise provides, have
  // to be built before the tree can be walked.
  find_children(map);
  PROCINFO totals;
  totals.id = 1;
  procinfo_app(totals, nullptr, map, nullptr);
  // One second for each process in the chain.
  EXPECT_DOUBLE_EQ(depth, totals.user_time);
}

TEST(ProcessTree, UnreadableProcLeavesMapEmpty) {
  PROC_MAP map;
  testing::internal::CaptureStderr();
  // The return value is 0 even though nothing could be read: the message and the empty map are the
  // only signs.
  EXPECT_EQ(0, procinfo_setup(map, "/nonexistent/proc"));
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(map.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(0, procinfo_setup_tree(map, 100, "/nonexistent/proc"));
  // The message names procinfo_setup because the walk, finding no process information, ends in the
  // reading of the full table.
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(map.empty());
}

// ---- real processes ----

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const characters. They point into args, which outlives the
  // call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a full path.
  EXPECT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
  return pid;
}

char process_state(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The last parenthesis, because the command may contain some itself. In "9 (x) S" it is at index
  // 4 and the state letter at index 6.
  size_t close = line.rfind(')');
  // A process that is gone gives an empty line and so '?', which matches none of the states waited
  // for.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits (really, briefly) until the condition holds; at most about 5 s.
template <typename F>
bool eventually(F condition) {
  // 500 rounds of 10 ms.
  for (int i = 0; i < 500; i++) {
    if (condition()) return true;
    usleep(10000);
  }
  // One more look, since the last round ended with a sleep.
  return condition();
}

// Makes this test process the reaper of its orphaned grandchildren, and
// reaps every child left when the test ends.
class RealProcesses : public ::testing::Test {
 protected:
  // Without this an orphaned grandchild would pass to another reaper, and the tests could not wait
  // for it.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    std::vector<int> left;
    get_descendants(getpid(), left);
    for (int pid : left) kill(pid, SIGKILL);
    // SIGKILL goes out to the whole list before anything is continued, so no stopped shell gets to
    // run on and start more programs.
    for (int pid : left) kill(pid, SIGCONT);
    // Ends when waitpid reports that no child is left. Orphans handed to this process are
    // collected here as well, so the reaper setting is withdrawn only afterwards.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_F(RealProcesses, CpuTimeOfUnknownPidIsZero) {
  // Far above the highest pid that Linux gives out.
  EXPECT_EQ(0.0, process_tree_cpu_time(0x7ffffff0));

  // A further thread's id opens under /proc, but is no process of the table.
  std::promise<int> tid;
  std::promise<void> done;
  std::thread thread([&] {
    tid.set_value(static_cast<int>(gettid()));
    // Keeps the thread alive until both readings below are done; otherwise its id would merely be
    // unknown.
    done.get_future().wait();
  });
  int thread_id = tid.get_future().get();
  PROC_MAP map;
  procinfo_setup_tree(map, thread_id);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(0.0, process_tree_cpu_time(thread_id));
  done.set_value();
  thread.join();
}

// CPU seconds of this process's tree without this process's own.
double children_cpu_time() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  PROCINFO self;
  EXPECT_TRUE(parse_proc_stat(line.c_str(), getpid(), page_size(), self));
  // The own time is read before the total, so what this process uses between the two readings
  // stays in the result. The callers' threshold of 0.05 s leaves room for it.
  return process_tree_cpu_time(getpid()) - self.user_time - self.kernel_time;
}

TEST_F(RealProcesses, TreeCpuTimeCountsRunningChildrenOnly) {
  pid_t busy = spawn({"/bin/sh", "-c", "while :; do :; done"});
  EXPECT_TRUE(eventually([&] { return children_cpu_time() > 0.05; }));
  kill(busy, SIGKILL);
  // Once reaped, the child is gone from /proc. The kernel then adds its time to the waited-for
  // children's time of this process, which must not be counted.
  waitpid(busy, nullptr, 0);
  EXPECT_LT(children_cpu_time(), 0.05) << "an ended child no longer counts";
}

// A tree three levels deep under this process, part of it started by a
// second thread that stays alive (its children are listed under that thread
// only), with one busy process; stopped before it is read.
TEST_F(RealProcesses, TreeWalkAgreesWithTheFullTable) {
  pid_t busy = 0;
  pid_t thread_child = 0;
  std::promise<void> started;
  std::promise<void> done;
  std::shared_future<void> finish = done.get_future().share();
  std::thread spawner([&] {
    // Set before started is fulfilled and read only after the wait for it, so the two threads do
    // not race on it.
    thread_child = spawn({"/bin/sleep", "30"});
    // Two processes: "& wait" keeps the shell as the parent of the sleep, where a single command
    // might simply replace it.
    spawn({"/bin/sh", "-c", "/bin/sleep 30 & wait"});
    started.set_value();
    finish.wait();
  });
  started.get_future().wait();
  // Four processes: the outer shell, the inner shell and one sleep under each.
  spawn({"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 30 & wait' & /bin/sleep 30 & wait"});
  busy = spawn({"/bin/sh", "-c", "while :; do :; done"});

  const size_t expected = 8;  // 2 + 2 from the thread, 3 + 1 from this one
  std::vector<int> found;
  bool all_there = eventually([&] {
    get_descendants(getpid(), found);
    return found.size() == expected;
  });
  EXPECT_TRUE(all_there) << found.size();
  // Some CPU time has to build up first, or the totals compared below could agree by being zero.
  EXPECT_TRUE(eventually([&] {
    PROC_MAP map;
    procinfo_setup(map);
    return map[busy].user_time + map[busy].kernel_time >= 0.05;
  }));
  suspend_or_resume_descendants(false);
  // Stopping takes effect with a delay. Only when all of them show T do their figures stand still
  // between the two readings.
  EXPECT_TRUE(eventually([&] {
    for (int pid : found) {
      if (process_state(pid) != 'T') return false;
    }
    return true;
  }));

  PROC_MAP tree;
  procinfo_setup_tree(tree, getpid());
  PROC_MAP full;
  procinfo_setup(full);
  // One more than the descendants, for this process as the top.
  EXPECT_EQ(expected + 1, tree.size()) << "only the tree is read";
  EXPECT_GT(full.size(), tree.size());
  // This child is listed under the second thread only, so finding it shows that the walk looks at
  // further threads as well.
  EXPECT_EQ(1u, tree.count(thread_child));

  EXPECT_EQ(descendants_of(full, getpid()), descendants_of(tree, getpid()));
  // This process keeps running between the two readings: its own figures
  // are left out, the stopped descendants' must agree to the last bit.
  for (PROC_MAP* map : {&tree, &full}) {
    PROCINFO& self = (*map)[getpid()];
    self.user_time = self.kernel_time = self.working_set_size = self.swap_size = 0;
  }
  PROCINFO from_tree_totals = tree_totals(tree, getpid());
  expect_same_totals(tree_totals(full, getpid()), from_tree_totals);
  EXPECT_GE(from_tree_totals.user_time + from_tree_totals.kernel_time, 0.05);

  // The thread waits for this, so a join before it would hang.
  done.set_value();
  spawner.join();
}

TEST_F(RealProcesses, SuspendResumeAndKillDescendants) {
  pid_t shell = spawn({"/bin/sh", "-c", "/bin/sleep 30 & wait"});
  std::vector<int> found;
  ASSERT_TRUE(eventually([&] {
    get_descendants(getpid(), found);
    return found.size() == 2;
  }));
  EXPECT_EQ(shell, found[0]) << "a process before its own descendants";

  suspend_or_resume_descendants(false);
  EXPECT_TRUE(
      eventually([&] { return process_state(found[0]) == 'T' && process_state(found[1]) == 'T'; }));
  suspend_or_resume_descendants(true);
  EXPECT_TRUE(
      eventually([&] { return process_state(found[0]) != 'T' && process_state(found[1]) != 'T'; }));

  // 0 names no child to wait for, so the exit statuses are left for the loop below.
  kill_descendants(0);
  for (int pid : found) {
    int status = 0;
    // The order matters: the shell comes first in found, and only when it has ended does its sleep
    // become a child of this process and can be waited for.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << pid;
  }
}

int pauses = 0;
// Replaces the real pause: the length asked for is ignored and 20 ms are slept, enough for a
// signalled child to end while the test stays quick.
void count_pause(double) {
  pauses++;
  usleep(20000);
}

TEST_F(RealProcesses, KillDescendantsWithChildWaitsForThemToEnd) {
  // In force until the end of the test, when hook goes out of scope.
  ScopedSleepHook hook(count_pause);
  pauses = 0;
  pid_t child = spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(eventually([&] {
    std::vector<int> d;
    get_descendants(getpid(), d);
    return d.size() == 1;
  }));
  kill_descendants(child);
  // Fewer than ten pauses of 20 ms, so about 0.2 s at most.
  EXPECT_LT(pauses, 10) << "the child ended on the first SIGTERM";
  // The wait reaped the ended child or it is left to reap here.
  int status = 0;
  pid_t r = waitpid(child, &status, 0);
  if (r == child)
    EXPECT_TRUE(WIFSIGNALED(status));
  else
    EXPECT_EQ(-1, r);
}

TEST_F(RealProcesses, AnyProcessExists) {
  EXPECT_FALSE(any_process_exists({}));
  // Process 1 exists, but the question is asked about children of this process only.
  EXPECT_FALSE(any_process_exists({1})) << "not our child";
  pid_t child = spawn({"/bin/sleep", "30"});
  // One running child is enough, whatever else is in the list.
  EXPECT_TRUE(any_process_exists({1, child}));

  pid_t done = spawn({"/bin/true"});
  // State Z is an ended child that nobody has waited for. Reading it from /proc leaves it in that
  // state, while a waitpid here would spoil the next check.
  EXPECT_TRUE(eventually([&] { return process_state(done) == 'Z'; }));
  // 0 and -1 would wait for any child: they must not reap the ended one.
  EXPECT_FALSE(any_process_exists({0, -1}));
  // With WNOHANG the pid comes back only if the ended child is still there to be reaped.
  EXPECT_EQ(done, waitpid(done, nullptr, WNOHANG));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
