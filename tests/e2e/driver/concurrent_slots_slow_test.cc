// The concurrency campaign: eight tasks at once, each in a slot of its own
// under a client stand-in of its own, all sharing one VirtualBox user home as
// the tasks of one volunteer do, for several rounds (plain runs with
// checkpoints; a quit and the client's restart from the snapshot; suspensions
// and aborts). Every task drives only its own VM and ends as it should, and
// the shared registry is left empty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/driver/task_run.h"

namespace {

const int kSlots = 8;

struct Task {
  std::string result_name, vm;
  std::vector<std::string> script;  // client stand-in steps
  bool aborted = false;
};

// The VM names a task's traced VBoxManage commands and their output mention.
std::set<std::string> vm_names_in(const std::string& trace) {
  std::set<std::string> names;
  static const std::regex vm_name("zorva_[0-9a-f]{16}");
  for (std::sregex_iterator it(trace.begin(), trace.end(), vm_name), end; it != end; ++it)
    names.insert(it->str());
  return names;
}

std::vector<std::string> command_lines(const std::string& trace) {
  std::vector<std::string> commands;
  size_t at = 0;
  while ((at = trace.find("Command: VBoxManage", at)) != std::string::npos) {
    size_t end = trace.find('\n', at);
    commands.push_back(trace.substr(at, end - at));
    at = end;
  }
  return commands;
}

// Samples the shared registry while a round runs.
class RegistryWatch {
 public:
  RegistryWatch(const TaskSlot& any_slot, const std::set<std::string>& expected)
      : slot_(any_slot), expected_(expected) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::string> vms = slot_.registered_vms();
        most_vms_ = std::max(most_vms_, vms.size());
        most_processes_ = std::max(most_processes_, slot_.vm_processes().size());
        for (const auto& vm : vms)
          if (!expected_.count(vm)) strangers_.insert(vm);
        std::set<std::string> distinct(vms.begin(), vms.end());
        if (distinct.size() != vms.size()) doubled_ = true;
        usleep(200000);
      }
    });
  }
  ~RegistryWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  size_t most_vms_ = 0, most_processes_ = 0;
  std::set<std::string> strangers_;
  bool doubled_ = false;

 private:
  const TaskSlot& slot_;
  std::set<std::string> expected_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DriverConcurrencySlow, EightSlotsSharingOneVirtualBoxHomeEachDriveOnlyTheirOwnVm) {
  TempDir vbox_home;
  const std::string calls_log = vbox_home.file("calls.log");
  const char* const rounds[] = {"checkpoints", "quit and restart", "suspensions and aborts"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(std::string("round: ") + rounds[round]);
    std::vector<std::unique_ptr<TaskSlot>> slots;
    std::vector<Task> tasks(kSlots);
    std::set<std::string> vms;
    for (int i = 0; i < kSlots; ++i) {
      slots.emplace_back(new TaskSlot(vbox_home.path()));
      ASSERT_TRUE(slots[i]->write_disk_image_from_1970());  // first checkpoint at 22 s
      Task& t = tasks[i];
      t.result_name = "Concurrent_" + std::to_string(round) + "_" + std::to_string(i) + "_0";
      t.vm = vm_name_for(t.result_name);
      vms.insert(t.vm);
      // The quit comes a few checkpoints after the first, however slowly the
      // eight tasks start on a loaded host.
      if (round == 1) t.script = {"--at", std::to_string(30 + i % 3), "quit", "--restarts", "1"};
      if (round == 2 && i % 4 == 3) {
        t.script = {"--at", std::to_string(6 + i), "abort"};
        t.aborted = true;
      } else if (round == 2 && i % 2 == 1) {
        t.script = {"--at", "5", "suspend", "--at", std::to_string(8 + i), "resume"};
      }
    }
    const size_t calls_before = vbox_home.read("calls.log").size();

    RegistryWatch watch(*slots[0], vms);
    std::vector<TaskResult> results(kSlots);
    std::vector<std::thread> runs;
    for (int i = 0; i < kSlots; ++i) {
      runs.emplace_back([&, i] {
        TaskSetup setup;
        setup.job = job_xml("<job_duration>" + std::string(round == 1 ? "36" : "26") +
                            "</job_duration>"
                            "<minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
        setup.client = {"--init-override", "result_name=" + tasks[i].result_name,
                        "--init-override", "slot=" + std::to_string(i),
                        "--init-override", "checkpoint_period=1"};
        setup.client.insert(setup.client.end(), tasks[i].script.begin(), tasks[i].script.end());
        results[i] = slots[i]->run(setup);
      });
    }
    for (auto& r : runs) r.join();
    watch.stop();

    for (int i = 0; i < kSlots; ++i) {
      const Task& t = tasks[i];
      const TaskResult& r = results[i];
      SCOPED_TRACE("slot " + std::to_string(i) + ", VM " + t.vm);
      EXPECT_EQ(r.status, t.aborted ? 194 : 0) << r.dump();
      EXPECT_EQ(r.finish_called, !t.aborted);
      EXPECT_FALSE(r.temporary_exit);
      EXPECT_FALSE(r.logged("ERROR")) << r.log;
      EXPECT_FALSE(r.logged("Error in")) << r.log;
      std::string trace = slots[i]->read("vbox_trace.txt");
      EXPECT_EQ(vm_names_in(trace), std::set<std::string>{t.vm}) << "another task's VM driven";
      for (int j = 0; j < kSlots; ++j) {
        if (j == i) continue;
        for (const auto& command : command_lines(trace))
          EXPECT_EQ(command.find(slots[j]->slot() + "/"), std::string::npos)
              << "another task's files: " << command;
      }
      if (round == 1) {
        EXPECT_EQ(r.records_with({"\"event\":\"restart\""}).size(), 1u) << r.dump();
        EXPECT_TRUE(r.logged("Restore from previously saved snapshot.")) << r.log;
      }
    }
    // Each VM is built once, also across the client's restart, and removed once.
    const std::string calls = vbox_home.read("calls.log").substr(calls_before);
    for (const Task& t : tasks) {
      EXPECT_EQ(occurrences(calls, "createvm --name " + t.vm + " "), 1) << t.vm;
      EXPECT_EQ(occurrences(calls, "unregistervm " + t.vm + " --delete"), 1) << t.vm;
    }
    EXPECT_EQ(watch.most_vms_, static_cast<size_t>(kSlots)) << "the tasks did not run at once";
    EXPECT_LE(watch.most_processes_, static_cast<size_t>(kSlots));
    EXPECT_TRUE(watch.strangers_.empty());
    EXPECT_FALSE(watch.doubled_) << "a VM registered twice";
    EXPECT_TRUE(slots[0]->registered_vms().empty()) << slots[0]->registry();
    EXPECT_TRUE(slots[0]->registered_media().empty()) << slots[0]->registry();
    EXPECT_TRUE(slots[0]->vm_processes().empty());
    if (HasFailure()) break;
  }
}

}  // namespace
