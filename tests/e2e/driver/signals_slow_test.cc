// The signal campaign: every signal another process can send the task (all
// but SIGKILL and SIGSTOP), sent to its process group as a terminal or a
// client does, while the VM is created, while it starts, while the loop
// runs and while a snapshot is taken (each of the three calls is held a
// while by the stand-in, so that the signal lands in it). What each kind of
// signal must bring:
//   - one that would end the process (SIGHUP, SIGINT, SIGUSR1, SIGALRM, the
//     real-time ones, ...): the quit exit, the VM powered off and kept, a
//     temporary exit within seconds;
//   - a crash signal: the runtime's crash report; the next run puts the VM
//     the crash left in order, and the job ends done or postponed;
//   - one that stops the task (SIGTSTP, SIGTTIN, SIGTTOU): it goes on after
//     SIGCONT, and one that is ignored (SIGCHLD, SIGURG, SIGWINCH, SIGCONT,
//     SIGPIPE, which the runtime reports): the job goes on to its end.
// In every cell no VM is left running and the task never has two.
//
// CI runs a few cells; the whole table is there when VMTENDER_FULL_CAMPAIGNS
// is set (make full-campaigns).
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/driver/campaign_table.h"
#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

enum class PHASE { CREATION, START, LOOP, SNAPSHOT };
enum class KIND { QUIT, CRASH, STOPS, GOES_ON };

struct Cell {
  int signal;
  PHASE phase;
};

KIND kind_of(int sig) {
  switch (sig) {
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
      return KIND::CRASH;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return KIND::STOPS;
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGPIPE:
      return KIND::GOES_ON;
    default:
      return KIND::QUIT;
  }
}

// The name the task's log gives the signal.
std::string name_of(int sig) {
  if (const char* abbreviation = sigabbrev_np(sig)) return std::string("SIG") + abbreviation;
  return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
}

const char* phase_name(PHASE p) {
  switch (p) {
    case PHASE::CREATION:
      return "Creation";
    case PHASE::START:
      return "Start";
    case PHASE::LOOP:
      return "Loop";
    case PHASE::SNAPSHOT:
      return "Snapshot";
  }
  return "";
}

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // The C library keeps the two signals below SIGRTMIN for itself.
    if (sig == SIGKILL || sig == SIGSTOP || (sig > SIGSYS && sig < SIGRTMIN)) continue;
    for (PHASE p : {PHASE::CREATION, PHASE::START, PHASE::LOOP, PHASE::SNAPSHOT})
      cells.push_back({sig, p});
  }
  return cells;
}

std::string cell_name(const Cell& c) {
  std::string name = name_of(c.signal);
  for (char& ch : name)
    if (ch == '+') ch = '_';
  return name + "During" + phase_name(c.phase);
}

// The cells CI runs: some of the signals that ended the task at once, and
// one of each other kind.
bool in_short_campaign(const Cell& c) {
  static const std::set<std::string> chosen = {
      "SIGHUPDuringSnapshot", "SIGUSR1DuringLoop",    "SIGQUITDuringCreation",
      "SIGALRMDuringLoop",    "SIGRTMIN_1DuringLoop", "SIGUSR2DuringStart",
      "SIGPIPEDuringLoop",    "SIGSEGVDuringLoop",    "SIGTSTPDuringLoop",
  };
  return chosen.count(cell_name(c)) > 0;
}

struct Phase {
  const char* held;     // the call the stand-in holds (none for the loop)
  double signal_at;     // seconds after the start
  double job_duration;  // long enough to reach the phase
  const char* reached;  // a call the run has made once it is in the phase
};

Phase phase_setup(PHASE p) {
  switch (p) {
    case PHASE::CREATION:
      return {"createvm", 4, 8, "createvm"};
    case PHASE::START:
      return {"startvm", 5, 8, "startvm"};
    case PHASE::LOOP:
      return {nullptr, 7, 12, "controlvm <vm> cpuexecutioncap"};
    case PHASE::SNAPSHOT:
      // The first checkpoint waits the offset of 18 s (the disk is dated 1970).
      return {"snapshot * take", 25, 30, "snapshot <vm> take"};
  }
  return {};
}

std::string with_vm(std::string text, const std::string& vm) {
  size_t at = text.find("<vm>");
  if (at != std::string::npos) text.replace(at, 4, vm);
  return text;
}

class SignalsSlow : public ::testing::TestWithParam<Cell> {};

TEST_P(SignalsSlow, EachSignalIsCarriedOutAsItsKindAsksAndNoVmIsLeftRunning) {
  const Cell c = GetParam();
  const std::string vm = vm_name_for(kResultName);
  const Phase phase = phase_setup(c.phase);
  const KIND kind = kind_of(c.signal);
  TaskSlot slot;
  ASSERT_TRUE(slot.write_disk_image_from_1970());
  TaskSetup setup;
  setup.job = job_xml("<job_duration>" + std::to_string(phase.job_duration) +
                      "</job_duration><minimum_checkpoint_interval>2"
                      "</minimum_checkpoint_interval>");
  if (phase.held) {
    setup.scenario =
        std::string("[rule]\nmatch = ") + phase.held + "\ntimes = 1\nthen = run\ndelay = 12\n";
  }
  const std::string at = std::to_string(phase.signal_at);
  // A checkpoint as soon as the job's minimum interval allows.
  setup.client = {"--init-override", "checkpoint_period=1", "--at", at,
                  "signal:" + std::to_string(c.signal)};
  if (kind == KIND::STOPS) {
    setup.client.insert(setup.client.end(),
                        {"--at", std::to_string(phase.signal_at + 2), "signal:CONT"});
  }
  setup.limit = 90;
  TaskResult r = slot.run(setup);
  ASSERT_FALSE(r.killed) << "the task hung\n" << r.dump();
  ASSERT_TRUE(r.has_call(with_vm(phase.reached, vm))) << "the signal came too early\n" << r.dump();

  switch (kind) {
    case KIND::QUIT:
      EXPECT_EQ(r.status, 0) << r.dump();
      EXPECT_TRUE(r.temporary_exit) << r.dump();
      EXPECT_TRUE(r.logged("Received " + name_of(c.signal) +
                           ": powering off the VM, which is kept for the task's next run."))
          << r.log;
      break;
    case KIND::CRASH: {
      EXPECT_NE(r.status, 0) << r.dump();
      // The next run puts in order what the crash left.
      TaskSetup again;
      again.job = setup.job;
      again.limit = 90;
      TaskResult next = slot.run(again);
      ASSERT_FALSE(next.killed) << next.dump();
      EXPECT_EQ(next.status, 0) << next.dump();
      EXPECT_TRUE(next.finish_called || next.temporary_exit) << next.dump();
      break;
    }
    case KIND::STOPS:
    case KIND::GOES_ON:
      EXPECT_EQ(r.status, 0) << r.dump();
      EXPECT_TRUE(r.finish_called) << r.dump();
      EXPECT_TRUE(slot.registered_vms().empty()) << slot.registry();
      break;
  }
  EXPECT_TRUE(slot.running_vms().empty()) << slot.registry() << r.dump();
  EXPECT_LE(slot.registered_vms().size(), 1u) << slot.registry();
}

std::string test_name(const ::testing::TestParamInfo<Cell>& cell) { return cell_name(cell.param); }

INSTANTIATE_TEST_SUITE_P(EveryCatchableSignal, SignalsSlow,
                         ::testing::ValuesIn(campaign_cells(all_cells(), in_short_campaign)),
                         test_name);

}  // namespace
