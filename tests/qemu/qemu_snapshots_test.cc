// The VM's snapshots as QEMU's snapshot jobs, against a fake QEMU monitor
// that knows them (FAKE_JOB_MONITOR below): a job taken, loaded and deleted
// on the disk's block node, its end read and the job dismissed; a job that
// fails or is cancelled by someone else; and a refusal by the mounted share
// told by QEMU's migration blockers, not by the wording of its error. A job
// that never ends, and a stop while one runs, on QEMU_SNAPSHOTS' own monitor
// seam. The real guest's snapshots are in qemu_guest_test.cc.
#include "qemu/qemu_snapshots.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "lib/process_utils.h"
#include "lib/stop_token.h"
#include "lib/unique_fd.h"
#include "qemu/qemu_control.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

const STOP_TOKEN kNever = STOP_TOKEN::never();

// How the fake QEMU's jobs end.
enum class JOB_END { CONCLUDES, FAILS, NEVER };

// A QEMU monitor on the VM's socket that keeps a disk's snapshots and runs
// snapshot-save, snapshot-load and snapshot-delete as jobs the way QEMU 7.2
// does: the command returns at once, query-jobs shows the job until it is
// dismissed, and a failed job's reason is its "error". Every command it is
// sent is recorded. Clients are served one after another.
class FAKE_JOB_MONITOR {
 public:
  std::string node = "disk0-qcow2";  // the disk's format node
  JOB_END job_end = JOB_END::CONCLUDES;
  std::string job_error;                      // a failed job's reason
  std::string failing_kind;                   // else only jobs of this kind fail so
  std::vector<std::string> blocked_reasons;  // query-migrate's
  std::vector<std::string> snapshots;        // names, oldest first

  explicit FAKE_JOB_MONITOR(const std::string& socket_path) {
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~FAKE_JOB_MONITOR() {
    shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }

  // The commands received, each "name" or "name arguments-as-json".
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> hold(mutex_);
    return commands_;
  }
  std::vector<std::string> commands_named(const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& c : commands())
      if (c.compare(0, name.size() + 1, name + " ") == 0 || c == name) found.push_back(c);
    return found;
  }
  size_t jobs_left() {
    std::lock_guard<std::mutex> hold(mutex_);
    return jobs_.size();
  }

 private:
  struct JOB {
    std::string status;
    std::string error;
  };

  void serve() {
    for (;;) {
      UNIQUE_FD client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) return;
      send_line(client.get(), json{{"QMP", {{"version", json::object()}, {"capabilities", json::array()}}}});
      std::string line;
      char c = 0;
      while (read(client.get(), &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        for (const json& answer : answer_to(json::parse(line, nullptr, false)))
          send_line(client.get(), answer);
        line.clear();
      }
    }
  }

  static void send_line(int fd, const json& message) {
    std::string text = message.dump() + "\n";
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  static json ok() { return {{"return", json::object()}}; }
  static json error(const std::string& text) {
    return {{"error", {{"class", "GenericError"}, {"desc", text}}}};
  }
  static json job_event(const std::string& id, const std::string& status) {
    return {{"event", "JOB_STATUS_CHANGE"}, {"data", {{"id", id}, {"status", status}}}};
  }

  // The answer lines to one command, events first.
  std::vector<json> answer_to(const json& command) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string name = command.value("execute", "");
    const json arguments = command.value("arguments", json::object());
    commands_.push_back(arguments.empty() ? name : name + " " + arguments.dump());
    if (name == "qmp_capabilities" || name == "stop" || name == "cont") return {ok()};
    if (name == "query-block") {
      json list = json::array();
      for (size_t i = 0; i < snapshots.size(); ++i)
        list.push_back({{"id", std::to_string(i + 1)}, {"name", snapshots[i]}});
      return {{{"return",
                {{{"device", "disk0"},
                  {"inserted", {{"node-name", node}, {"image", {{"snapshots", list}}}}}}}}}};
    }
    if (name == "query-migrate") {
      json info = json::object();
      if (!blocked_reasons.empty()) info["blocked-reasons"] = blocked_reasons;
      return {{{"return", info}}};
    }
    if (name == "snapshot-save" || name == "snapshot-load" || name == "snapshot-delete")
      return start_job(name, arguments);
    if (name == "query-jobs") {
      json list = json::array();
      for (const auto& [id, job] : jobs_) {
        json entry = {{"id", id}, {"status", job.status}, {"type", "snapshot-save"}};
        if (!job.error.empty()) entry["error"] = job.error;
        list.push_back(entry);
      }
      return {{{"return", list}}};
    }
    if (name == "job-dismiss") {
      auto job = jobs_.find(arguments.value("id", ""));
      if (job == jobs_.end()) return {error("Job not found")};
      if (job->second.status != "concluded")
        return {error("Job '" + job->first + "' in state '" + job->second.status +
                      "' cannot accept command verb 'dismiss'")};
      std::string id = job->first;
      jobs_.erase(job);
      return {job_event(id, "null"), ok()};
    }
    if (name == "job-cancel") return {ok()};  // a snapshot job cannot be cut short
    return {{{"error",
              {{"class", "CommandNotFound"}, {"desc", "The command " + name + " has not been found"}}}}};
  }

  std::vector<json> start_job(const std::string& kind, const json& arguments) {
    const std::string id = arguments.value("job-id", "");
    if (id.empty() || jobs_.count(id)) return {error("Job ID '" + id + "' already in use")};
    const std::string tag = arguments.value("tag", "");
    JOB job{"concluded", ""};
    const json devices = arguments.value("devices", json::array());
    const bool on_the_disk = devices == json::array({node}) &&
                             (kind == "snapshot-delete" || arguments.value("vmstate", "") == node);
    auto held = std::find(snapshots.begin(), snapshots.end(), tag);
    if (job_end == JOB_END::NEVER) {
      job.status = "running";
    } else if (!on_the_disk) {
      job.error = "No block device node '" + devices.dump() + "'";
    } else if (job_end == JOB_END::FAILS || kind == failing_kind) {
      job.error = job_error;
    } else if (kind == "snapshot-save" && held != snapshots.end()) {
      job.error = "Snapshot '" + tag + "' already exists in one or more devices";
    } else if (kind == "snapshot-save") {
      snapshots.push_back(tag);
    } else if (held == snapshots.end()) {
      if (kind == "snapshot-load") job.error = "Snapshot '" + tag + "' does not exist in one or more devices";
    } else if (kind == "snapshot-delete") {
      snapshots.erase(held);
    }
    jobs_[id] = job;
    return {job_event(id, "created"), job_event(id, "running"), ok(), job_event(id, job.status)};
  }

  UNIQUE_FD listener_;
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::map<std::string, JOB> jobs_;
};

struct SNAPSHOT_SLOT {
  TempDir dir;
  std::unique_ptr<FAKE_JOB_MONITOR> qemu;  // outlives the control's session
  QEMU_CONTROL vm;
  explicit SNAPSHOT_SLOT(bool share = false) {
    vm.slot_directory = dir.path();
    vm.vm_base_name = "zorva_0123456789abcdef";
    vm.enable_shared_directory = share;
    EXPECT_EQ(make_dir(vm.vm_directory().c_str()), 0);
    qemu = std::make_unique<FAKE_JOB_MONITOR>(vm.qmp_socket_path());
    vm.online = true;
  }
};

// What the driver's log got while the calls ran.
std::string logged(const std::function<void()>& calls) {
  testing::internal::CaptureStderr();
  calls();
  return testing::internal::GetCapturedStderr();
}

// Every job the control started was dismissed, and none went through the
// human monitor.
void expect_jobs_dismissed(FAKE_JOB_MONITOR& qemu, const std::string& what) {
  EXPECT_EQ(qemu.jobs_left(), 0u) << what;
  EXPECT_TRUE(qemu.commands_named("human-monitor-command").empty()) << what;
}

TEST(QemuSnapshots, TakenLoadedAndDeletedAsJobsOnTheDisksNode) {
  // The landed version named no node: QEMU then makes one up.
  for (std::string node : {"disk0-qcow2", "#block128"}) {
    SNAPSHOT_SLOT slot;
    slot.qemu->node = node;
    int taken[3];
    std::string log = logged([&] {
      taken[0] = slot.vm.take_snapshot(600.9, kNever);
      taken[1] = slot.vm.take_snapshot(1200, kNever);
      // A name taken again (the same elapsed time after a restart) replaces
      // its snapshot, saved under a free name first.
      taken[2] = slot.vm.take_snapshot(1200, kNever);
    });
    for (int rc : taken) EXPECT_EQ(rc, 0) << node << "\n" << log;
    std::vector<std::string> saves = slot.qemu->commands_named("snapshot-save");
    ASSERT_EQ(saves.size(), 3u) << node;
    json save = json::parse(saves[0].substr(saves[0].find(' ')));
    EXPECT_EQ(save["tag"], "zorva_600") << node;
    EXPECT_EQ(save["vmstate"], node);
    EXPECT_EQ(save["devices"], json::array({node}));
    EXPECT_EQ(slot.qemu->snapshots, (std::vector<std::string>{"zorva_600", "zorva_1200_2"}))
        << node;
    EXPECT_FALSE(slot.vm.suspended) << node << ": the VM was not let run again";
    EXPECT_EQ(slot.qemu->commands().back(), "cont") << node;

    int restored = 0;
    int pruned = 0;
    int dropped = 0;
    int none_left = 0;
    log = logged([&] {
      restored = slot.vm.restore_current_snapshot(kNever);
      pruned = slot.vm.delete_stale_snapshots(false, kNever);
      dropped = slot.vm.delete_current_snapshot(kNever);
      none_left = slot.vm.restore_current_snapshot(kNever);
    });
    EXPECT_EQ(restored, 0) << node << "\n" << log;
    std::vector<std::string> loads = slot.qemu->commands_named("snapshot-load");
    ASSERT_EQ(loads.size(), 1u) << node;
    EXPECT_NE(loads[0].find("\"tag\":\"zorva_1200_2\""), std::string::npos) << loads[0];

    EXPECT_EQ(pruned, 0) << node;
    EXPECT_EQ(dropped, 0) << node;
    EXPECT_TRUE(slot.qemu->snapshots.empty()) << node << ": the oldest was not pruned or the newest not dropped";
    EXPECT_EQ(none_left, ERR_NOT_FOUND) << node;
    expect_jobs_dismissed(*slot.qemu, node);
  }
}

TEST(QemuSnapshots, AJobThatFailsOrIsCancelledFailsTheSnapshotWithQemusReason) {
  struct {
    const char* what;
    const char* error;
  } cases[] = {
      {"a floppy that cannot be snapshot",
       "Device 'fd0' is writable but does not support snapshots"},
      {"cancelled by another client", "Operation canceled"},
  };
  for (const auto& c : cases) {
    SNAPSHOT_SLOT slot;
    slot.qemu->snapshots = {"zorva_600"};
    slot.qemu->job_end = JOB_END::FAILS;
    slot.qemu->job_error = c.error;
    int taken = 0;
    int restored = 0;
    int deleted = 0;
    std::string log = logged([&] {
      taken = slot.vm.take_snapshot(1200, kNever);
      restored = slot.vm.restore_current_snapshot(kNever);
      deleted = slot.vm.delete_stale_snapshots(true, kNever);
    });
    EXPECT_EQ(taken, ERR_IO) << c.what;
    EXPECT_EQ(restored, ERR_IO) << c.what;
    EXPECT_EQ(deleted, ERR_IO) << c.what;
    EXPECT_NE(log.find(std::string("ERROR: Snapshot failed: ") + c.error), std::string::npos)
        << c.what << "\n" << log;
    EXPECT_NE(log.find(std::string("ERROR: Restoring snapshot zorva_600 failed: ") + c.error),
              std::string::npos)
        << c.what << "\n" << log;
    // Left paused, as a failed VirtualBox snapshot is: the task ends on it.
    EXPECT_TRUE(slot.vm.suspended) << c.what;
    expect_jobs_dismissed(*slot.qemu, c.what);
  }
}

// A checkpoint taken again at the same elapsed time (after a restart from
// it) keeps the snapshot it replaces until the new one is saved: a save that
// fails then leaves the task the checkpoint it had.
TEST(QemuSnapshots, ASnapshotReplacedByNameIsKeptUntilTheNewOneIsSaved) {
  SNAPSHOT_SLOT slot;
  slot.qemu->snapshots = {"zorva_600"};
  slot.qemu->failing_kind = "snapshot-save";
  slot.qemu->job_error = "Error while writing VM state: No space left on device";
  int taken = 0;
  std::string log = logged([&] { taken = slot.vm.take_snapshot(600.5, kNever); });
  EXPECT_EQ(taken, ERR_IO) << log;
  EXPECT_EQ(slot.qemu->snapshots, std::vector<std::string>{"zorva_600"})
      << "the checkpoint's snapshot was deleted before its replacement was saved\n" << log;

  slot.qemu->failing_kind.clear();
  log = logged([&] { taken = slot.vm.take_snapshot(600.5, kNever); });
  EXPECT_EQ(taken, 0) << log;
  ASSERT_EQ(slot.qemu->snapshots.size(), 1u) << "the replaced snapshot was not deleted";
  EXPECT_NE(slot.qemu->snapshots[0], "zorva_600") << "the old snapshot was kept, not the new";
  expect_jobs_dismissed(*slot.qemu, "replaced by name");
}

// The mounted share blocks snapshots as a migration blocker, which QEMU
// lists; the job's error text is worded as no earlier QEMU worded it. The
// guest is let run between tries, and the VM runs on after the last.
TEST(QemuSnapshots, ARefusalByTheMountedShareIsToldByQemusBlockersNotItsWording) {
  for (bool share : {true, false}) {
    SNAPSHOT_SLOT slot(share);
    slot.qemu->job_end = JOB_END::FAILS;
    slot.qemu->job_error = "Migration is disabled while a 9p export is in use";
    slot.qemu->blocked_reasons = {slot.qemu->job_error};
    ScopedFakeTime time;
    int rc = 0;
    std::string log = logged([&] { rc = slot.vm.take_snapshot(600, kNever); });
    const size_t tries = slot.qemu->commands_named("snapshot-save").size();
    if (share) {
      EXPECT_EQ(rc, ERR_IN_PROGRESS) << log;
      EXPECT_GT(tries, 1u) << "the guest was not let release the share";
      EXPECT_NE(log.find("the guest has the shared directory mounted"), std::string::npos) << log;
      EXPECT_FALSE(slot.vm.suspended) << "the VM does not run on";
      EXPECT_EQ(slot.qemu->commands().back(), "cont");
    } else {
      // Without a share the blocker is no passing state of the guest.
      EXPECT_EQ(rc, ERR_IO) << log;
      EXPECT_EQ(tries, 1u);
      EXPECT_NE(log.find("Migration is disabled while a 9p export is in use"), std::string::npos)
          << log;
    }
    expect_jobs_dismissed(*slot.qemu, share ? "with a share" : "without a share");
  }
}

// A job that never ends is given up at its limit, or at once when the task
// ends meanwhile; either way the wait is bounded, and the job is looked at
// no more often than the safety net asks once it has run a while. (On the
// snapshots' own monitor seam, with a clock that moves as the waits ask.)
TEST(QemuSnapshots, AJobThatNeverEndsIsGivenUpAtItsLimitOrAtAStop) {
  for (bool stop : {false, true}) {
    double now = 0;
    std::vector<std::string> sent;
    std::string job_id;
    QEMU_SNAPSHOTS::MONITOR monitor;
    monitor.clock = [&] { return now; };
    monitor.await_job_change = [&](double timeout) { now += timeout; };
    monitor.execute = [&](const std::string& command, QMP_REPLY& reply, double) {
      json line = json::parse(command);
      sent.push_back(line["execute"]);
      reply.kind = QMP_KIND::RETURN;
      reply.value = "{}";
      if (sent.back() == "query-block") {
        reply.value =
            "[{\"device\": \"disk0\", \"inserted\": {\"node-name\": \"n\", \"image\": {}}}]";
      } else if (sent.back() == "snapshot-save") {
        job_id = line["arguments"]["job-id"];
      } else if (sent.back() == "query-jobs") {
        reply.value = json::array({{{"id", job_id}, {"status", "running"}}}).dump();
      }
      return 0;
    };
    QEMU_SNAPSHOTS snapshots(
        monitor, "disk0", stop ? STOP_TOKEN([&] { return now > 5; }) : STOP_TOKEN::never());
    int rc = 0;
    std::string log = logged([&] { rc = snapshots.save("zorva_600"); });
    const long looks = std::count(sent.begin(), sent.end(), "query-jobs");
    if (stop) {
      EXPECT_EQ(rc, ERR_ABORTED_ON_EXIT) << log;
      EXPECT_LT(now, 5 + QEMU_SNAPSHOTS::kLongestJobPoll + 0.01);
    } else {
      EXPECT_EQ(rc, ERR_TIMEOUT) << log;
      EXPECT_GE(now, QEMU_SNAPSHOTS::kJobTimeout);
      EXPECT_LT(now, QEMU_SNAPSHOTS::kJobTimeout + QEMU_SNAPSHOTS::kLongestJobPoll + 0.01);
      EXPECT_EQ(snapshots.failure(rc), "QEMU's snapshot job did not end within 600 seconds");
      EXPECT_EQ(sent.back(), "job-cancel");
      EXPECT_LT(looks, QEMU_SNAPSHOTS::kJobTimeout / QEMU_SNAPSHOTS::kLongestJobPoll + 10);
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "job-dismiss"), 0) << "a running job dismissed";
  }
}

}  // namespace
