// The crash-restart campaign: one job chain whose task is killed with SIGKILL
// (a host crash, an out-of-memory kill) at more than thirty points, during
// the VM's creation, the start-up, the run, around its snapshots and during
// the final clean-up, and each time run again in its slot as the client
// does. After every kill: the saved elapsed and CPU time never go back, at
// most one checkpoint interval of work is lost, the task never has two VMs,
// and the checkpoint file is always readable. At the end the job is done:
// finished with 0 and its marker, nothing left registered, no VM process.
//
// A kill point is a VBoxManage call the stand-in holds (its answer comes
// late, before or after the call took effect) or a time after a call; the
// seed chooses the order of the points and the times. It is printed with
// every point, so a failure can be replayed:
//   VMTENDER_CRASH_SEED=<seed>   replays that chain
//   VMTENDER_CRASH_CHAINS=<n>    runs n chains, from the seed on (the long variant)
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";
const unsigned kDefaultSeed = 20261222;

// The job: its checkpoints come every few seconds once the first one, which
// waits the extra offset of 18 s as well, is taken.
const double kJobDuration = 60;
const double kCheckpointInterval = 4;
const double kFirstCheckpointOffset = 18;  // the disk image is dated 1970
// Slack for the pass in which a checkpoint becomes due, the runtime's
// one-second checkpoint period and the snapshot itself.
const double kCheckpointSlack = 3;

// What the slot and the stand-in show between two runs.
struct ChainState {
  bool created = false;          // vbox_created.txt vouches for the VM
  bool registered = false;       // the VM is registered
  bool running = false;          // a killed run left it running
  bool finish_recorded = false;  // vbox_finish.txt holds the task's end
  bool disk_registered = false;  // the slot's disk image is a registered medium
  bool checkpoint_file = false;  // vbox_checkpoint.txt exists
  bool checkpoint_readable = true;
  double elapsed = 0, cpu = 0;  // saved in vbox_checkpoint.txt
  int snapshots = 0;
};

int count_lines_with(const std::string& text, const std::string& start) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) ++n;
    at = end + 1;
  }
  return n;
}

ChainState read_state(const TaskSlot& slot, const std::string& vm) {
  ChainState s;
  s.created = slot.read("vbox_created.txt") == vm + "\n";
  std::vector<std::string> vms = slot.registered_vms();
  s.registered = std::find(vms.begin(), vms.end(), vm) != vms.end();
  s.running = !slot.running_vms().empty();
  s.finish_recorded = slot.exists("vbox_finish.txt");
  for (const auto& medium : slot.registered_media())
    s.disk_registered = s.disk_registered || medium == slot.slot() + "/vm_image.vdi";
  s.checkpoint_file = slot.exists("vbox_checkpoint.txt");
  if (s.checkpoint_file) {
    std::string text = slot.read("vbox_checkpoint.txt");
    int pf = 0, rd = 0;
    char end = 0;
    s.checkpoint_readable =
        sscanf(text.c_str(), "%lf %lf %d %d%c", &s.elapsed, &s.cpu, &pf, &rd, &end) == 5 &&
        end == '\n';
    if (!s.checkpoint_readable) s.elapsed = s.cpu = 0;
  }
  s.snapshots = count_lines_with(slot.registry(), "snapshot=");
  return s;
}

// Where a kill falls. The call's words begin the VBoxManage call; "<vm>"
// stands for the task's VM.
struct KillPoint {
  std::string name;
  std::string call;
  enum { BEFORE, AFTER, TIMED } kind = BEFORE;  // held before or after it took effect, or a time
  double delay = 0.5;                           // after the call is seen (TIMED: the time)
  // Whether the next run reaches the point, and at which of its calls.
  std::function<bool(const ChainState&)> reached = [](const ChainState&) { return true; };
  std::function<int(const ChainState&)> occurrence = [](const ChainState&) { return 1; };
  std::vector<std::string> client;  // client stand-in steps of the run
};

std::string with_vm(std::string text, const std::string& vm) {
  for (size_t at; (at = text.find("<vm>")) != std::string::npos;) text.replace(at, 4, vm);
  return text;
}

KillPoint held(const std::string& name, const std::string& call, bool after,
               std::function<bool(const ChainState&)> reached = nullptr) {
  KillPoint p;
  p.name = name;
  p.call = call;
  p.kind = after ? KillPoint::AFTER : KillPoint::BEFORE;
  if (reached) p.reached = reached;
  return p;
}

// Both sides of one call.
std::vector<KillPoint> around(const std::string& what, const std::string& call,
                              std::function<bool(const ChainState&)> reached = nullptr) {
  return {held("before " + what, call, false, reached), held("after " + what, call, true, reached)};
}

void append(std::vector<KillPoint>& to, const std::vector<KillPoint>& points) {
  to.insert(to.end(), points.begin(), points.end());
}

bool not_created(const ChainState& s) { return !s.created && !s.finish_recorded; }

// Points of the VM's creation: each kill leaves a half-built VM, which the
// next run removes and builds again, up to the next point.
std::vector<KillPoint> creation_points() {
  std::vector<KillPoint> points;
  append(points, around("createvm", "createvm --name <vm>", not_created));
  points.push_back(held("after the CPU count is set", "modifyvm <vm> --cpus", true, not_created));
  points.push_back(held("before the memory is set", "modifyvm <vm> --memory", false, not_created));
  points.push_back(held("after the boot order is set", "modifyvm <vm> --boot1", true, not_created));
  points.push_back(held("after the network is set", "modifyvm <vm> --nic1", true, not_created));
  append(points, around("the storage controller is added",
                        "storagectl <vm> --name \"Hard Disk Controller\" --add", not_created));
  points.push_back(held("before the disk lookup", "showhdinfo", false, not_created));
  append(points, around("the disk is attached", "storageattach <vm>", not_created));
  points.push_back(held("after the bandwidth group is added, before the creation is marked",
                        "bandwidthctl <vm> add", true, not_created));
  auto half_built = [](const ChainState& s) { return s.registered && not_created(s); };
  append(points, around("a half-built VM is unregistered", "unregistervm <vm>", half_built));
  auto stale_disk = [](const ChainState& s) { return s.disk_registered && not_created(s); };
  points.push_back(
      held("before a stale disk registration is closed", "closemedium disk", false, stale_disk));
  return points;
}

bool job_left(const ChainState& s, double seconds) {
  return !s.finish_recorded && s.elapsed + seconds < kJobDuration;
}

// The first checkpoint of a run is due at once.
bool checkpoint_due_at_start(const ChainState& s) {
  return s.elapsed >= kCheckpointInterval + s.cpu + kFirstCheckpointOffset + 1;
}

// Points of a start-up and of the first pass of the loop.
std::vector<KillPoint> start_up_points() {
  auto left = [](const ChainState& s) { return job_left(s, 3); };
  auto left_running = [](const ChainState& s) { return job_left(s, 3) && s.running; };
  auto restores = [](const ChainState& s) { return job_left(s, 3) && s.cpu > 0; };
  std::vector<KillPoint> points;
  points.push_back(held("before the host checks", "list hostinfo", false, left));
  points.push_back(
      held("before the registration lookup", "showvminfo <vm> --machinereadable", false, left));
  append(points,
         around("a VM left running is powered off", "controlvm <vm> poweroff", left_running));
  append(points, around("the snapshot is restored", "snapshot <vm> restorecurrent", restores));
  append(points, around("the VM is started", "startvm <vm>", left));
  points.push_back(held("before the first CPU cap", "controlvm <vm> cpuexecutioncap", false, left));
  points.push_back(held("before the network cap", "bandwidthctl <vm> set", false, left));
  // The client quits the task once its loop runs; the restart after the
  // kill meets a VM that may still run.
  for (KillPoint quit : around("the power-off of a quit", "controlvm <vm> poweroff",
                               [](const ChainState& s) { return job_left(s, 8); })) {
    quit.client = {"--at", "4", "quit"};
    quit.occurrence = [](const ChainState& s) { return s.running ? 2 : 1; };
    points.push_back(quit);
  }
  return points;
}

// Points of the checkpoint that a run takes as soon as it runs.
std::vector<KillPoint> snapshot_points() {
  auto due = [](const ChainState& s) { return job_left(s, 5) && checkpoint_due_at_start(s); };
  auto due_with_older = [](const ChainState& s) {
    return job_left(s, 5) && checkpoint_due_at_start(s) && s.snapshots > 0;
  };
  std::vector<KillPoint> points;
  append(points, around("the snapshot's pause", "controlvm <vm> pause", due));
  append(points, around("the snapshot is taken", "snapshot <vm> take", due));
  points.push_back(
      held("after the snapshot, before its times are saved", "controlvm <vm> resume", false, due));
  points.push_back(held("after the times are saved, before older snapshots go",
                        "snapshot <vm> list", false, due));
  append(points, around("an older snapshot is deleted", "snapshot <vm> delete", due_with_older));
  return points;
}

// Points of the final clean-up, in its order: the first one is met by the
// run that completes the job, the others by the runs that finish it from
// the record of its end.
std::vector<KillPoint> clean_up_points() {
  std::vector<KillPoint> points;
  KillPoint power_off = held("before the final power-off", "controlvm <vm> poweroff", false);
  // The run that completes the job first powers off a VM that a killed run
  // left running.
  power_off.occurrence = [](const ChainState& s) { return s.running ? 2 : 1; };
  power_off.reached = [](const ChainState& s) { return !s.finish_recorded; };
  points.push_back(power_off);
  auto recorded = [](const ChainState& s) { return s.finish_recorded; };
  auto recorded_running = [](const ChainState& s) { return s.finish_recorded && s.running; };
  auto recorded_snapshots = [](const ChainState& s) { return s.finish_recorded && s.snapshots; };
  points.push_back(
      held("after the final power-off", "controlvm <vm> poweroff", true, recorded_running));
  points.push_back(
      held("before the snapshots are listed for deletion", "snapshot <vm> list", false, recorded));
  append(points,
         around("the last snapshot is deleted", "snapshot <vm> delete", recorded_snapshots));
  append(points, around("the bandwidth group is removed", "bandwidthctl <vm> remove", recorded));
  append(points, around("the storage controller is removed",
                        "storagectl <vm> --name \"Hard Disk Controller\" --remove", recorded));
  append(points, around("the VM is unregistered", "unregistervm <vm> --delete", recorded));
  append(points, around("the disk is closed", "closemedium disk", recorded));
  for (double after : {2.5, 6.0}) {
    KillPoint p;
    p.name = after < 5 ? "in the pause after the clean-up" : "while the finish is written";
    p.call = "closemedium disk";
    p.kind = KillPoint::TIMED;
    p.delay = after;
    p.reached = recorded;
    points.push_back(p);
  }
  return points;
}

// A kill a while into the run, timed from its first pass.
KillPoint timed_kill(double seconds) {
  KillPoint p;
  p.name = "running, " + std::to_string(static_cast<int>(seconds)) + " s into the loop";
  p.call = "controlvm <vm> cpuexecutioncap";
  p.kind = KillPoint::TIMED;
  p.delay = seconds;
  return p;
}

// The stand-in keeps each rule's hit count by the rule's place in the
// scenario, across runs: each run's rules take places no earlier run used.
struct ScenarioWriter {
  int places_used = 0;

  std::string scenario_for(const KillPoint& p, int occurrence) {
    std::string rules;
    for (int i = 0; i < places_used; ++i) rules += "[rule]\nmatch = place-of-an-earlier-run\n";
    if (p.kind == KillPoint::TIMED) return rules;
    std::string match = "match = " + with_vm(p.call, "*") + "\n";
    if (occurrence > 1) {
      rules += "[rule]\n" + match + "times = " + std::to_string(occurrence - 1) + "\nthen = run\n";
      ++places_used;
    }
    rules += "[rule]\n" + match + "times = 1\ndelay = 1000\n";
    if (p.kind == KillPoint::AFTER) rules += "then = run\n";
    ++places_used;
    return rules;
  }
};

// The job's elapsed time in the run's reports from the loop (the start-up's
// report of the VM's process id comes before any progress).
std::vector<double> reported_elapsed(const TaskResult& r) {
  std::vector<double> times;
  for (const auto& rec : r.records_with({"\"channel\":\"app_status\"", "fraction_done"}))
    if (rec.find("other_pid") == std::string::npos)
      times.push_back(atof(json_field(rec, "fraction_done").c_str()) * kJobDuration);
  return times;
}

// Watches the chain for a second VM of the task, or a second VM process.
class VmWatch {
 public:
  VmWatch(const TaskSlot& slot, const std::string& vm) : slot_(slot), vm_(vm) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::string> vms = slot_.registered_vms();
        bool strange = vms.size() > 1 || (vms.size() == 1 && vms[0] != vm_);
        size_t processes = slot_.vm_processes().size();
        if (strange || processes > 1) {
          std::string seen = std::to_string(processes) + " VM processes, registered:";
          for (const auto& v : vms) seen += " " + v;
          if (first_fault_.empty()) first_fault_ = seen;
        }
        usleep(100000);
      }
    });
  }
  ~VmWatch() { stop(); }
  // What was seen the first time the task had two VMs, or "".
  std::string fault() {
    stop();
    return first_fault_;
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const TaskSlot& slot_;
  std::string vm_;
  std::atomic<bool> stop_{false};
  std::string first_fault_;
  std::thread thread_;
};

unsigned environment_number(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

class Chain {
 public:
  explicit Chain(unsigned seed) : seed_(seed), random_(seed), vm_(vm_name_for(kResultName)) {
    slot_.write_disk_image_from_1970();
    setup_.job = job_xml("<job_duration>" + std::to_string(kJobDuration) +
                         "</job_duration><minimum_checkpoint_interval>" +
                         std::to_string(kCheckpointInterval) +
                         "</minimum_checkpoint_interval><enable_plix_dataformat/>");
    setup_.client = {"--init-override", "checkpoint_period=1"};
  }

  void run() {
    auto started = std::chrono::steady_clock::now();
    printf("crash campaign: seed %u (replay with VMTENDER_CRASH_SEED=%u)\n", seed_, seed_);
    VmWatch watch(slot_, vm_);

    std::vector<KillPoint> creation = creation_points();
    shuffle(creation);
    while (!creation.empty() && !::testing::Test::HasFatalFailure())
      kill_at(take_reached(creation, state()));

    std::vector<KillPoint> middle = start_up_points();
    append(middle, snapshot_points());
    shuffle(middle);
    // Timed kills besides those that carry the job on to its checkpoints.
    int timed = 4;
    while (!(middle.empty() && timed == 0) && !::testing::Test::HasFatalFailure()) {
      ChainState s = state();
      if (count_reached(middle, s) > 0 && (timed == 0 || random_() % 3 != 0)) {
        kill_at(take_reached(middle, s));
        continue;
      }
      // Until a run's checkpoints come at once, the run must reach its first one.
      double until_checkpoint =
          kCheckpointInterval + s.cpu + kFirstCheckpointOffset + 1 - s.elapsed;
      double seconds = (until_checkpoint > 0 ? until_checkpoint + 2 : 0) + 2 + random_() % 6;
      if (!job_left(s, seconds + 6)) break;
      if (timed > 0) --timed;
      kill_at(timed_kill(seconds));
    }
    for (const KillPoint& p : middle) printf("  not reached: %s\n", p.name.c_str());

    for (const KillPoint& p : clean_up_points()) {
      if (::testing::Test::HasFatalFailure()) return;
      if (p.reached(state())) kill_at(p);
    }

    // The last run, not killed, ends the task.
    setup_.scenario = scenarios_.scenario_for(timed_kill(0), 1);
    setup_.kill_at_call.clear();
    TaskResult last = slot_.run(setup_);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf("crash campaign: seed %u, %d kill points, %.0f s\n", seed_, killed_, seconds);
    fflush(stdout);

    EXPECT_GE(killed_, 30);
    EXPECT_EQ(last.status, 0) << last.dump();
    EXPECT_TRUE(last.finish_called);
    EXPECT_EQ(slot_.read("output"), "Work Unit completed!\n");
    EXPECT_TRUE(slot_.registered_vms().empty()) << slot_.registry();
    EXPECT_TRUE(slot_.registered_media().empty()) << slot_.registry();
    EXPECT_TRUE(slot_.vm_processes().empty());
    EXPECT_EQ(watch.fault(), "") << "two VMs of the task";
  }

 private:
  ChainState state() const { return read_state(slot_, vm_); }

  void shuffle(std::vector<KillPoint>& points) {
    for (size_t i = points.size(); i > 1; --i) std::swap(points[i - 1], points[random_() % i]);
  }

  static size_t count_reached(const std::vector<KillPoint>& points, const ChainState& s) {
    return static_cast<size_t>(std::count_if(points.begin(), points.end(),
                                             [&](const KillPoint& p) { return p.reached(s); }));
  }

  // Takes the first point of the list that the next run reaches; the
  // others are dropped once none is reached.
  KillPoint take_reached(std::vector<KillPoint>& points, const ChainState& s) {
    for (size_t i = 0; i < points.size(); ++i) {
      if (!points[i].reached(s)) continue;
      KillPoint p = points[i];
      points.erase(points.begin() + static_cast<long>(i));
      return p;
    }
    for (const KillPoint& p : points) printf("  not reached: %s\n", p.name.c_str());
    points.clear();
    return KillPoint();
  }

  // One run of the task, killed at the point, and the checks that follow.
  void kill_at(const KillPoint& p) {
    if (p.name.empty()) return;
    ChainState before = state();
    int occurrence = p.occurrence(before);
    ++killed_;
    std::string where =
        "seed " + std::to_string(seed_) + ", kill point " + std::to_string(killed_) + ": " + p.name;
    printf("  %2d. %s (saved elapsed time %.1f s)\n", killed_, p.name.c_str(), before.elapsed);
    fflush(stdout);
    SCOPED_TRACE(where);

    setup_.scenario = scenarios_.scenario_for(p, occurrence);
    setup_.kill_at_call = with_vm(p.call, vm_);
    setup_.kill_at_occurrence = occurrence;
    setup_.kill_delay = p.delay;
    TaskSetup setup = setup_;
    setup.client.insert(setup.client.end(), p.client.begin(), p.client.end());
    TaskResult r = slot_.run(setup);
    ChainState after = state();

    ASSERT_TRUE(r.crashed) << "the task ended before the kill\n" << r.dump();
    ASSERT_TRUE(after.checkpoint_readable) << slot_.read("vbox_checkpoint.txt");
    EXPECT_GE(after.elapsed, before.elapsed) << "the saved elapsed time went back";
    EXPECT_GE(after.cpu, before.cpu) << "the saved CPU time went back";
    if (before.created) {
      EXPECT_FALSE(r.has_call("createvm")) << "a complete VM built again";
    }

    std::vector<double> reported = reported_elapsed(r);
    if (!reported.empty()) {
      EXPECT_GE(reported.front(), before.elapsed - 0.01) << "the run began before its saved time";
      EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << r.dump();
    }
    double reached = std::max(before.elapsed, reported.empty() ? 0 : reported.back());
    // A run's first checkpoint waits the offset as well.
    double interval =
        std::max(kCheckpointInterval + before.cpu + kFirstCheckpointOffset - before.elapsed,
                 kCheckpointInterval);
    EXPECT_LE(reached - after.elapsed, interval + kCheckpointSlack)
        << "more than a checkpoint interval lost\n"
        << r.dump();
    std::vector<std::string> vms = slot_.registered_vms();
    EXPECT_LE(vms.size(), 1u) << slot_.registry();
    EXPECT_LE(slot_.vm_processes().size(), 1u);
  }

  unsigned seed_;
  std::mt19937 random_;
  const std::string vm_;
  TaskSlot slot_;
  TaskSetup setup_;
  ScenarioWriter scenarios_;
  int killed_ = 0;
};

TEST(DriverCrashCampaignSlow, EveryRestartAfterAKillFinishesTheJob) {
  unsigned seed = environment_number("VMTENDER_CRASH_SEED", kDefaultSeed);
  unsigned chains = environment_number("VMTENDER_CRASH_CHAINS", 1);
  for (unsigned k = 0; k < chains && !HasFailure(); ++k) {
    SCOPED_TRACE("seed " + std::to_string(seed + k));
    Chain(seed + k).run();
  }
}

}  // namespace
