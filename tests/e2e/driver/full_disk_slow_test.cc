// The full-disk campaign: the slot's disk fills up while the task runs, and
// gets room again later. A checkpoint whose times cannot be saved is dropped
// (its snapshot deleted, the client not told) and tried again at the next
// interval; a temporary exit or a finish whose files cannot be written is
// tried again until they are, never ending with an empty or missing file and
// never deleting the VM of a postponed task.
//
// The slot is a small disk of its own: a tmpfs mounted over the slot
// directory in a user and mount namespace of the test process, which needs no
// privileges where the host allows unprivileged user namespaces (elsewhere
// the tests are skipped, saying why). Its log, stderr.txt, lives on another
// disk, so that the test can read what the task says meanwhile.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

bool write_proc_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Puts the test process, once, into a user namespace of its own (its own
// user and group mapped to themselves) with a mount namespace whose mounts
// nobody else sees. "" when that worked, else why not.
std::string own_mount_namespace() {
  static std::string failure = [] {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no user and mount namespace of its own: ") + strerror(errno);
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map",
                         std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_proc_file("/proc/self/gid_map",
                         std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return std::string("cannot map the user into the namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + strerror(errno);
    return std::string();
  }();
  return failure;
}

// The slot directory of a TaskSlot on a small disk of its own, with its log
// on another disk. Made after the TaskSlot, so that it goes first.
class SmallSlotDisk {
 public:
  SmallSlotDisk(const TaskSlot& slot, const TempDir& elsewhere) : slot_(slot.slot()) {
    error_ = own_mount_namespace();
    if (!error_.empty()) return;
    if (mount("vmtender-slot", slot_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755")) {
      error_ = std::string("cannot mount a small disk: ") + strerror(errno);
      return;
    }
    mounts_.push_back(slot_);
    log_ = elsewhere.file("stderr.txt");
    if (symlink(log_.c_str(), (slot_ + "/stderr.txt").c_str()) != 0)
      error_ = std::string("cannot link the log: ") + strerror(errno);
  }
  ~SmallSlotDisk() {
    free_space();
    for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
  }
  SmallSlotDisk(const SmallSlotDisk&) = delete;
  SmallSlotDisk& operator=(const SmallSlotDisk&) = delete;

  // Why the disk could not be made; "" when it is there.
  const std::string& error() const { return error_; }
  // The log of the task, on the other disk.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Keeps a directory of the slot (the VM's own folder: VirtualBox's files)
  // on the other disk.
  bool keep_elsewhere(const std::string& name, const std::string& other_dir) {
    std::string inside = slot_ + "/" + name;
    if (mkdir(inside.c_str(), 0755) != 0 || mkdir(other_dir.c_str(), 0755) != 0 ||
        mount(other_dir.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    mounts_.push_back(inside);
    return true;
  }

  // Fills the disk up to its last byte, and keeps it full (whatever the
  // task deletes is taken again at once) until free_space().
  void fill() {
    keeper_ = std::thread([this] {
      int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return;
      static const char block[65536] = {};
      while (!freed_) {
        for (size_t size : {sizeof block, size_t(4096), size_t(1)})
          while (write(fd, block, size) == static_cast<ssize_t>(size)) {
          }
        usleep(20000);
      }
      close(fd);
    });
  }
  void free_space() {
    freed_ = true;
    if (keeper_.joinable()) keeper_.join();
    unlink(filler().c_str());
  }

 private:
  std::string filler() const { return slot_ + "/filler"; }

  std::string slot_, log_, error_;
  std::vector<std::string> mounts_;
  std::thread keeper_;
  std::atomic<bool> freed_{false};
};

// Carries out actions while a run goes on, each once the task's log holds a
// text for the given time.
class WhenLogged {
 public:
  struct Step {
    std::string text;
    int times;
    std::function<void()> action;
  };
  WhenLogged(const SmallSlotDisk& disk, std::vector<Step> steps) {
    thread_ = std::thread([this, &disk, steps] {
      for (const Step& step : steps) {
        while (!done_ && occurrences(disk.log(), step.text) < step.times) usleep(50000);
        if (done_) return;
        step.action();
      }
    });
  }
  ~WhenLogged() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The first pass of the loop logs this.
const char kLoopRuns[] = "Checkpoint Interval is now";

// A slot on a small disk; each run fills the disk up once the loop runs, and
// frees it once the task has logged the given text twice.
class DriverFullDiskSlow : public ::testing::Test {
 protected:
  DriverFullDiskSlow() : disk_(slot_, elsewhere_) {}
  void SetUp() override {
    if (!disk_.error().empty()) GTEST_SKIP() << disk_.error();
  }
  TaskResult run_until_logged_twice(
      const std::string& text, const TaskSetup& setup,
      const std::function<void()>& before_freeing = [] {}) {
    WhenLogged steps(disk_, {{kLoopRuns, 1, [&] { disk_.fill(); }}, {text, 2, [&] {
                                                                       before_freeing();
                                                                       disk_.free_space();
                                                                     }}});
    return slot_.run(setup);
  }

  const std::string vm_ = vm_name_for(kResultName);
  TaskSlot slot_;
  TempDir elsewhere_;
  SmallSlotDisk disk_;
};

TEST_F(DriverFullDiskSlow, CheckpointWhoseTimesCannotBeSavedIsDroppedAndTriedAgain) {
  // VirtualBox's files of the VM lie on another disk: its snapshots work,
  // only the task's own files cannot be written.
  ASSERT_TRUE(disk_.keep_elsewhere(vm_, elsewhere_.file("vm")));
  ASSERT_TRUE(slot_.write_disk_image_from_1970());  // checkpoints due at 22 s, then every 4 s
  const char kDropped[] = "ERROR: Checkpoint state could not be saved in vbox_checkpoint.txt";
  TaskSetup setup;
  setup.job = job_xml(
      "<job_duration>120</job_duration>"
      "<minimum_checkpoint_interval>4</minimum_checkpoint_interval>");
  setup.client = {"--init-override", "checkpoint_period=1", "--at", "45", "quit"};
  // The dropped checkpoint's snapshot goes right after the drop is logged.
  std::string registry_after_drops;
  TaskResult r = run_until_logged_twice(kDropped, setup, [&] {
    for (int tries = 0; tries < 50; ++tries) {
      registry_after_drops = slot_.registry();
      if (occurrences(registry_after_drops, "\nsnapshot=") == 0) break;
      usleep(100000);
    }
  });

  EXPECT_EQ(occurrences(r.log, kDropped), 2) << r.log;
  size_t completed = r.log.find("Checkpoint completed.");
  ASSERT_NE(completed, std::string::npos) << r.log;
  EXPECT_LT(r.log.rfind(kDropped), completed);
  EXPECT_EQ(occurrences(registry_after_drops, "\nsnapshot="), 0)
      << "the dropped snapshots are gone\n"
      << registry_after_drops;
  // The snapshots taken, by their elapsed second: the first two were dropped.
  std::vector<long> taken;
  const std::string take = "snapshot " + vm_ + " take zorva_";
  for (const auto& call : r.calls)
    if (call.compare(0, take.size(), take) == 0) taken.push_back(atol(call.c_str() + take.size()));
  ASSERT_GE(taken.size(), 3u) << r.dump();
  // The client hears of the checkpoints that are on disk only.
  bool told_of_first_saved = false;
  for (const auto& rec : r.records_with({"\"channel\":\"app_status\"", "checkpoint_cpu_time"})) {
    long second = static_cast<long>(atof(json_field(rec, "checkpoint_cpu_time").c_str()));
    EXPECT_NE(second, taken[0]) << rec;
    EXPECT_NE(second, taken[1]) << rec;
    told_of_first_saved = told_of_first_saved || second == taken[2];
  }
  EXPECT_TRUE(told_of_first_saved);
  // The VM's one snapshot is the checkpoint the saved times describe.
  double saved = -1;
  ASSERT_EQ(sscanf(slot_.read("vbox_checkpoint.txt").c_str(), "%lf", &saved), 1);
  std::string registry = slot_.registry();
  EXPECT_EQ(occurrences(registry, "\nsnapshot="), 1) << registry;
  EXPECT_NE(registry.find("\tzorva_" + std::to_string(static_cast<long>(saved)) + "\t"),
            std::string::npos)
      << saved << "\n"
      << registry;
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n");
}

// In the tests below everything of the slot is on the full disk,
// VirtualBox's VM files too.
TEST_F(DriverFullDiskSlow, TemporaryExitIsRetriedAndKeepsTheVm) {
  const char kRetried[] = "ERROR: Could not write the temporary-exit file";
  slot_.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>120</job_duration>");
  setup.client = {"--at", "6", "quit"};
  TaskResult r = run_until_logged_twice(kRetried, setup);

  EXPECT_EQ(occurrences(r.log, kRetried), 2) << r.log;
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_EQ(r.temporary_exit_text, "86400\n") << "never an empty file with exit 0";
  EXPECT_FALSE(r.finish_called);
  EXPECT_FALSE(r.has_call("unregistervm")) << "the VM of a postponed task stays";
  EXPECT_EQ(slot_.registered_vms(), std::vector<std::string>{vm_});
  EXPECT_TRUE(slot_.running_vms().empty()) << slot_.registry();
}

TEST_F(DriverFullDiskSlow, FinishWaitsUntilTheJobsOutputIsWritten) {
  const char kRetried[] = "ERROR: Could not write the output file";
  slot_.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>6</job_duration><enable_plix_dataformat/>");
  TaskResult r = run_until_logged_twice(kRetried, setup);

  EXPECT_EQ(occurrences(r.log, kRetried), 2) << r.log;
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called);
  EXPECT_EQ(slot_.read("output"), "Work Unit completed!\n") << "never an empty result";
  EXPECT_TRUE(slot_.registered_vms().empty()) << slot_.registry();
  EXPECT_TRUE(slot_.vm_processes().empty());
}

TEST_F(DriverFullDiskSlow, FinishMarkerIsRetriedUntilItCanBeWritten) {
  // An empty marker needs no free block, so a full disk lets it be; a
  // directory in its place does not, until it goes.
  const char kRetried[] = "ERROR: Could not write the finish marker";
  const std::string in_the_way = slot_.slot() + "/zorva_finish_called";
  slot_.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml("<job_duration>6</job_duration>");
  TaskResult r;
  {
    WhenLogged steps(disk_, {{kLoopRuns, 1, [&] {
                                mkdir(in_the_way.c_str(), 0755);
                                mkdir((in_the_way + "/kept").c_str(), 0755);
                              }},
                             {kRetried, 2, [&] {
                                rmdir((in_the_way + "/kept").c_str());
                                rmdir(in_the_way.c_str());
                              }}});
    r = slot_.run(setup);
  }

  EXPECT_EQ(occurrences(r.log, kRetried), 2) << r.log;
  EXPECT_EQ(r.status, 0) << r.dump();
  EXPECT_TRUE(r.finish_called) << "a finished job never ends without its marker";
  EXPECT_TRUE(slot_.registered_vms().empty()) << slot_.registry();
}

}  // namespace
