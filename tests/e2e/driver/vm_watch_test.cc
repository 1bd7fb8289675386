// A VM that changes without vmtender's doing while vmtender watches it: its
// process killed, the VM paused by another VirtualBox client, a Guru
// Meditation. Each is noticed within a second, though vmtender asks
// VirtualBox for the VM's state only every ten seconds while nothing shows a
// change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "tests/e2e/driver/task_run.h"

namespace {

const char kVm[] = "zorva_standalone";

// The wall clock of the first driver line that holds one of the texts (its
// time stamp counts whole seconds), or -1.
double logged_at(const TaskResult& r, const std::vector<std::string>& texts) {
  size_t at = std::string::npos;
  for (const std::string& text : texts) at = std::min(at, r.log.find(text));
  if (at == std::string::npos) return -1;
  size_t line = r.log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  struct tm local = {};
  if (!strptime(r.log.c_str() + line, "%Y-%m-%d %H:%M:%S", &local)) return -1;
  local.tm_isdst = -1;
  return static_cast<double>(mktime(&local));
}

// Runs a standalone job while change(), on a thread of its own, changes the
// VM once it has run for a few seconds; change returns the wall clock of the
// change. Checks that one of the lines `noticed` came within a second of it.
void expect_noticed_within_a_second(const std::string& scenario,
                                    const std::function<double(TaskSlot&)>& change,
                                    const std::vector<std::string>& noticed) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job_xml("<job_duration>10</job_duration>");
  setup.scenario = scenario;
  std::atomic<double> changed_at{-1};
  std::thread changer([&] {
    const std::string live_log = slot.slot() + "/" + kVm + "/Logs/VBox.log";
    std::string log;
    for (int i = 0; i < 3000; ++i) {
      read_file_string(live_log.c_str(), log);
      if (log.find("Process ID: ") != std::string::npos) break;
      usleep(10000);
    }
    sleep(3);  // the loop runs, and VirtualBox was asked for the state a moment ago
    changed_at = change(slot);
  });
  TaskResult r = slot.run(setup);
  changer.join();
  ASSERT_GT(changed_at, 0) << r.dump();
  const double seen = logged_at(r, noticed);
  ASSERT_GT(seen, 0) << noticed.front() << "\n" << r.log;
  // The stamp counts whole seconds: a change noticed within the second is
  // stamped at most a second after the change.
  EXPECT_LE(seen - changed_at, 1.0) << r.log;
}

TEST(DriverVmWatch, AKilledVmProcessIsNoticedWithinASecond) {
  expect_noticed_within_a_second(
      "",
      [](TaskSlot& slot) {
        for (int pid : slot.vm_processes()) kill(pid, SIGKILL);
        return wall_time();
      },
      // Watching, the process's end says so; asking every second, VirtualBox's
      // state does.
      {"Status Report: virtualbox/vboxheadless is no longer running.",
       "VM state change detected. (old = 'running', new = 'aborted')"});
}

TEST(DriverVmWatch, AVmPausedByAnotherClientIsNoticedWithinASecond) {
  expect_noticed_within_a_second(
      "",
      [](TaskSlot& slot) {
        const std::string command = "VBOX_USER_HOME='" + slot.vbox_home() + "' PATH='" +
                                    VBOXMANAGE_DIR + ":/usr/bin:/bin' VBoxManage -q controlvm " +
                                    kVm + " pause >/dev/null 2>&1";
        EXPECT_EQ(system(command.c_str()), 0);
        return wall_time();
      },
      {"VM state change detected. (old = 'running', new = 'paused')"});
}

TEST(DriverVmWatch, AGuruMeditationIsNoticedWithinASecond) {
  expect_noticed_within_a_second(
      "[vm]\nrun_seconds = 5\nend = gurumeditation\n",
      [](TaskSlot& slot) {
        const std::string live_log = slot.slot() + "/" + kVm + "/Logs/VBox.log";
        std::string log;
        for (int i = 0; i < 2000; ++i) {
          read_file_string(live_log.c_str(), log);
          if (log.find("Guru Meditation") != std::string::npos) break;
          usleep(5000);
        }
        return wall_time();
      },
      {"VM state change detected. (old = 'running', new = 'gurumeditation')"});
}

}  // namespace
