// VM control end to end: VM_CONTROL creates, starts, polls, pauses, resumes,
// checkpoints, restores, powers off and removes a VM through the VBoxManage
// stand-in, and meets the stand-in's injected faults.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/child_process.h"
#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "records/app_init_data.h"
#include "tests/support/temp_dir.h"
#include "vm/command_runner.h"
#include "vm/vm_control.h"

namespace {

// The one VM name used by the tests, which lets a second VM_CONTROL find the VM that an earlier
// one made.
const char kVm[] = "zorva_e2e0123456789ab";

// Waits of VM control stay real but short, so that the VM process moves on
// while a test does not sit through 31-second back-offs.
void short_sleep(double seconds) {
  // Caps a wait at 50 ms: a 31 s back-off becomes 50000 microseconds, while 0.02 s stays 20000.
  // Zero and negative waits return at once.
  if (seconds > 0) usleep(static_cast<useconds_t>((seconds < 0.05 ? seconds : 0.05) * 1e6));
}

// A host that can run any VM, and a current client.
APP_INIT_DATA capable_host() {
  // The vmx flag announces hardware virtualization on Intel processors. Slot 3 goes with the
  // floppy name vm_floppy_3.img in configure.
  APP_INIT_DATA aid;
  snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
  aid.major_version = 8;
  aid.slot = 3;
  return aid;
}

double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class VmControlE2e : public ::testing::Test {
 protected:
  VmControlE2e() : sleep_hook_(short_sleep) {}

  void SetUp() override {
    // A VM process outlives the command that started it. As subreaper the test becomes its parent
    // then, which is what lets waitpid collect it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);  // VM processes are reaped here
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    // In front of the old path, so that a VirtualBox installed on the machine is not the one
    // called.
    setenv("PATH", (std::string(VBOXMANAGE_STANDIN_DIR) + ":" + old_path_).c_str(), 1);
    home_ = dir_.file("home");
    slot_ = dir_.file("slot");
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    // A scenario inherited from the caller's environment must not change tests that set none.
    unsetenv("VBOX_STANDIN_SCENARIO");
    mkdir(slot_.c_str(), 0755);
    mkdir((slot_ + "/shared").c_str(), 0755);
    // Known contents let a test tell later that the image was kept and not made anew.
    dir_.write("slot/vm_image.vdi", std::string(8192, 'd'));
    // The VM's files are configured by bare names, which are looked up from the working directory.
    ASSERT_EQ(chdir(slot_.c_str()), 0);
    configure(vm_);
  }

  void TearDown() override {
    // Whatever a failing test left behind is switched off and reaped.
    run_standin("list runningvms");
    for (const std::string& line : lines_of(dir_.read("home/standin-state.txt"))) {
      if (line.compare(0, 4, "pid=") == 0) {
        // Only a VM process not reaped yet, which is still this test's child:
        // the registry keeps the number of a killed VM's process, which may
        // be another process's by now.
        pid_t pid = atoi(line.c_str() + 4);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) kill(pid, SIGKILL);
      }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0 || (errno == EINTR)) {
    }
    reap_all();
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd_;
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VBOX_USER_HOME");
    unsetenv("VBOX_STANDIN_SCENARIO");
  }

  // A VM's process ends shortly after the VM is off, and a loaded host may
  // take seconds for it: wait for that one process, reaping it if it is ours.
  static bool ended_within(pid_t pid, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.02) {
      waitpid(pid, nullptr, WNOHANG);
      if (!process_exists(pid)) return true;
      usleep(20 * 1000);
    }
    return false;
  }

  // Collects ended children for at most 100 rounds, about 2 s when children keep running. A result
  // of 0 from waitpid means that some still run, so it waits 20 ms; a negative one means that none
  // are left, so it returns early.
  static void reap_all() {
    for (int i = 0; i < 100; ++i) {
      pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid <= 0) {
        if (pid < 0) return;  // no children left
        usleep(20 * 1000);
      }
    }
  }

  // Applied to every VM_CONTROL that plays a later run of the same task, so that all of them
  // describe the same VM.
  void configure(VM_CONTROL& vm) {
    vm.vm_base_name = kVm;
    vm.vm_name = kVm;
    vm.os_name = "Linux26";
    vm.memory_size_mb = "256";
    vm.vm_cpu_count = "1";
    vm.vm_description = "e2e job";
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy_3.img";
    vm.enable_floppyio = true;
    vm.enable_network = true;
    vm.enable_shared_directory = true;
    vm.pf_guest_port = 80;
  }

  void set_scenario(const std::string& text) {
    setenv("VBOX_STANDIN_SCENARIO", dir_.write("scenario.txt", text).c_str(), 1);
  }

  // The stand-in's own answer to a query (through VM control's runner).
  std::string run_standin(const std::string& command_template) {
    VM_CONTROL query;
    VBOX_COMMAND command(command_template);
    std::string output;
    query.run_vboxmanage(command, output, "query", STATE_POLL, STOP_TOKEN::never());
    return output;
  }

  // The calls made so far, without "-q ", whose first word is word.
  std::vector<std::string> calls(const std::string& word) {
    std::vector<std::string> found;
    // The space after the word is part of the match: "storage" does not find "storagectl", and a
    // call without arguments is not found at all.
    for (std::string line : lines_of(dir_.read("home/calls.log"))) {
      if (line.compare(0, 3, "-q ") == 0) line.erase(0, 3);
      if (line.compare(0, word.size() + 1, word + " ") == 0) found.push_back(line);
    }
    return found;
  }

  bool poll_until(VM_CONTROL& vm, bool online, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
      vm.poll_state(true, STOP_TOKEN::never());
      if (vm.online == online) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  // Starts the configured VM from nothing; its process id comes from VBox.log.
  void start_fresh() {
    ASSERT_EQ(vm_.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_EQ(vm_.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_GT(vm_.vm_pid, 0);
    ASSERT_TRUE(poll_until(vm_, true, 5));
  }

  // No VM ("name" {uuid}) and no medium (UUID: ...) is listed; a host
  // without its kernel driver puts a warning before every list.
  bool nothing_registered() {
    // Hard disks and floppies are looked at too, because a medium can stay registered after its VM
    // has gone.
    for (const char* list : {"list vms", "list hdds", "list floppies"}) {
      std::string output = run_standin(list);
      if (output.find(" {") != std::string::npos || output.find("UUID:") != std::string::npos)
        return false;
    }
    return true;
  }

  ScopedSleepHook sleep_hook_;
  TempDir dir_;
  std::string old_cwd_, old_path_, home_, slot_;
  VM_CONTROL vm_;
};

TEST_F(VmControlE2e, DetectsTheHostAndTheStandInsVersion) {
  set_scenario("[host]\nversion = 4.3.12r93733\nextpack = oracle\n");
  ASSERT_EQ(vm_.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  EXPECT_EQ(vm_.vbox_user_home, home_);
  EXPECT_EQ(vm_.vbox_version, "4.3.12r93733");
  EXPECT_TRUE(vm_.version_newer_than(4, 3, 0));
  EXPECT_FALSE(vm_.version_newer_than(4, 3, 12));
  EXPECT_EQ(vm_.guest_additions_iso, home_ + "/VBoxGuestAdditions.iso");
}

// What VirtualBox prints differs by version and package: the version and the
// host's readiness are read right whatever the wording.
TEST_F(VmControlE2e, ReadsEveryVersionsWordingOfTheHost) {
  struct Case {
    const char* host;
    const char* version;
    bool ready;
    bool extension_pack;
  };
  const Case cases[] = {
      {"version = 4.3.12r93733\nextpack = oracle\n", "4.3.12r93733", true, true},
      {"version = 7.1.4r165100\nextpack = oracle\n", "7.1.4r165100", true, true},
      {"version = 6.1.10r138449\nvboxdrv = missing\nextpack = oracle\n", "6.1.10r138449", false,
       true},
      {"version = 6.1.16_Ubuntur140961\nvboxdrv = missing\npackage = distribution\n",
       "6.1.16_Ubuntur140961", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    set_scenario(std::string("[host]\n") + c.host);
    VM_CONTROL vm;
    ASSERT_EQ(vm.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    EXPECT_EQ(vm.vbox_version, c.version);
    EXPECT_TRUE(vm.version_newer_than(4, 2, 0)) << "the newer commands are chosen";
    std::string reason;
    EXPECT_EQ(vm.check_host_ready(reason, STOP_TOKEN::never()), c.ready) << reason;
    if (!c.ready) {
      EXPECT_EQ(reason, "Please update/recompile VirtualBox kernel drivers.");
    }
    EXPECT_EQ(vm.vrde_extension_pack_installed(STOP_TOKEN::never()), c.extension_pack);
  }
}

TEST_F(VmControlE2e, RunsAVmThroughItsWholeLifeAndLeavesNothingBehind) {
  set_scenario(
      "[vm]\nguest_log_interval = 0.2\nlifetime = 90\ncpu_share = 0.3\n"
      "cable_while_running = allow\n");
  start_fresh();
  const pid_t pid = vm_.vm_pid;
  EXPECT_FALSE(vm_.suspended);
  EXPECT_FALSE(vm_.vm_end.ended());
  EXPECT_EQ(calls("createvm").size(), 1u);
  EXPECT_EQ(calls("startvm"),
            std::vector<std::string>{std::string("startvm ") + kVm + " --type headless"});
  EXPECT_NE(vm_.pf_host_port, 0) << "a free host port was chosen for the forwarding rule";

  // The guest's log lines reach the VM log read by the poll.
  usleep(500 * 1000);
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_NE(vm_.vm_log.find("Guest Log:"), std::string::npos);
  EXPECT_GT(vm_.last_guest_log_time.fraction + vm_.last_guest_log_time.seconds, 0);

  ASSERT_EQ(vm_.pause_vm(STOP_TOKEN::never()), 0);
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_TRUE(vm_.online);
  EXPECT_TRUE(vm_.suspended);
  ASSERT_EQ(vm_.resume_vm(STOP_TOKEN::never()), 0);
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_FALSE(vm_.suspended);

  EXPECT_EQ(vm_.set_cpu_throttle(50, STOP_TOKEN::never()), 0);
  EXPECT_EQ(vm_.set_network_throttle(500, STOP_TOKEN::never()), 0);
  EXPECT_EQ(vm_.set_network_enabled(false, STOP_TOKEN::never()), 0);
  EXPECT_TRUE(vm_.network_suspended);
  EXPECT_EQ(vm_.set_network_enabled(true, STOP_TOKEN::never()), 0);
  usleep(1100 * 1000);  // the guest time behind the counters is recorded once a second
  double received = 0, sent = 0;
  EXPECT_EQ(vm_.network_bytes_received(received, STOP_TOKEN::never()), 0);
  EXPECT_EQ(vm_.network_bytes_sent(sent, STOP_TOKEN::never()), 0);
  EXPECT_GT(received, 0);
  EXPECT_GT(sent, 0);

  // The VM process's CPU time is measured, and its priority is what VM control set.
  EXPECT_GT(vm_.vm_process_cpu_time(), 0.05);
  vm_.lower_priority();
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
  vm_.restore_priority();
  if (geteuid() == 0) {  // others may not raise a priority again
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 0);
  }

  // Two checkpoints: only the newer snapshot remains, and it is current.
  ASSERT_EQ(vm_.take_snapshot(120.7, STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm_.delete_stale_snapshots(false, STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm_.take_snapshot(240.2, STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm_.delete_stale_snapshots(false, STOP_TOKEN::never()), 0);
  std::string list = run_standin(std::string("snapshot ") + kVm + " list");
  EXPECT_EQ(list.find("zorva_120"), std::string::npos) << list;
  EXPECT_NE(list.find("Name: zorva_240 (UUID: "), std::string::npos) << list;
  EXPECT_NE(list.find(") *"), std::string::npos) << list;
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_TRUE(vm_.online);
  EXPECT_FALSE(vm_.suspended) << "the VM runs again after the checkpoint";

  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  EXPECT_FALSE(vm_.online);
  reap_all();
  EXPECT_TRUE(ended_within(pid, 10));

  // The next run of the task finds its VM, restores the checkpoint and starts it.
  VM_CONTROL again;
  configure(again);
  ASSERT_EQ(again.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  ASSERT_EQ(again.run_vm(true, capable_host(), STOP_TOKEN::never()), 0);
  EXPECT_EQ(calls("createvm").size(), 1u) << "the registered VM is reused";
  EXPECT_EQ(calls("snapshot").back(), std::string("snapshot ") + kVm + " restorecurrent");
  ASSERT_TRUE(poll_until(again, true, 5));
  EXPECT_NE(again.vm_pid, pid);

  again.clean_up_vm(STOP_TOKEN::never());
  EXPECT_FALSE(again.online);
  EXPECT_TRUE(nothing_registered()) << run_standin("list vms") << run_standin("list hdds");
  struct stat info;
  EXPECT_NE(stat((slot_ + "/vm_image.vdi").c_str(), &info), 0) << "the job's disk is deleted";
  EXPECT_NE(stat((slot_ + "/vm_floppy_3.img").c_str(), &info), 0);
  EXPECT_NE(stat((slot_ + "/" + kVm).c_str(), &info), 0) << "the VM folder is gone";
  EXPECT_NE(dir_.read("slot/VBox.log"), "") << "the slot keeps its copy of the VM log";
}

TEST_F(VmControlE2e, BuildsAnIsoVmWithCacheDiskAndRemoteDesktopOnOldAndNewVirtualBox) {
  struct Case {
    const char* version;
    const char* controller_option;  // as the storage controller command gives it
    bool bandwidth_group;
  };
  const Case cases[] = {
      {"7.0.14r161095", "--controller AHCI", true},
      {"4.3.0r88000", "--controller IntelAHCI", true},  // not newer than 4.3.0
      {"4.2.0r80000", "--controller IntelAHCI", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    set_scenario(std::string("[host]\nextpack = oracle\nversion = ") + c.version +
                 "\n[vm]\nlifetime = 60\n");
    dir_.write("slot/job.iso", "iso");
    dir_.write("slot/cache.vdi", "cache");
    VM_CONTROL vm;
    configure(vm);
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.enable_remotedesktop = true;
    vm.iso_image_file = "job.iso";
    vm.cache_disk_file = "cache.vdi";
    ASSERT_EQ(vm.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_EQ(vm.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_TRUE(poll_until(vm, true, 5));
    EXPECT_NE(calls("storagectl").front().find(c.controller_option), std::string::npos)
        << calls("storagectl").front();
    EXPECT_EQ(calls("bandwidthctl").size(), c.bandwidth_group ? 1u : 0u);
    EXPECT_NE(vm.remote_desktop_port, 0);
    std::string info = run_standin(std::string("showvminfo ") + kVm + " --machinereadable");
    EXPECT_NE(info.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/job.iso\""),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\"Hard Disk Controller-1-0\"=\"" + slot_ + "/cache.vdi\""),
              std::string::npos);
    EXPECT_NE(info.find("vrde=\"on\""), std::string::npos);
    // Before bandwidth groups the throttle is a setting of the running VM,
    // which VirtualBox refuses while the VM holds its session.
    EXPECT_EQ(vm.set_network_throttle(0, STOP_TOKEN::never()),
              c.bandwidth_group ? 0 : VBOX_E_SESSION_LOCKED);
    EXPECT_EQ(vm.set_cpu_throttle(30, STOP_TOKEN::never()), 0);

    vm.clean_up_vm(STOP_TOKEN::never());
    EXPECT_TRUE(nothing_registered()) << run_standin("list vms") << run_standin("list hdds");
    EXPECT_EQ(run_standin("list dvds").find("job.iso"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((slot_ + "/job.iso").c_str(), &st), 0);
    EXPECT_NE(stat((slot_ + "/cache.vdi").c_str(), &st), 0);
    EXPECT_EQ(stat((slot_ + "/vm_image.vdi").c_str(), &st), 0) << "ISO mode leaves the disk alone";
    reap_all();
    // The next case starts from a fresh call log.
    dir_.write("home/calls.log", "");
  }
}

TEST_F(VmControlE2e, FindsItsVmAgainThroughTheSettingsFileOrClearsAStaleOne) {
  // A VM whose registration was lost but whose settings file remains.
  start_fresh();
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  ASSERT_EQ(run_standin(std::string("unregistervm ") + kVm).find("(0x"), std::string::npos);
  {
    VM_CONTROL again;
    configure(again);
    ASSERT_EQ(again.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_EQ(again.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
    EXPECT_EQ(calls("registervm").size(), 1u);
    EXPECT_EQ(calls("createvm").size(), 1u);
    ASSERT_TRUE(poll_until(again, true, 5));
    ASSERT_EQ(again.power_off_vm(STOP_TOKEN::never()), 0);
    again.clean_up_vm(STOP_TOKEN::never());
  }
  EXPECT_TRUE(nothing_registered());

  // A disk image still held by the VM of an earlier, crashed run under another name.
  dir_.write("slot/vm_image.vdi", std::string(8192, 'd'));
  for (const char* step : {"createvm --name zorva_old --basefolder \"<slot>\" --register",
                           "storagectl zorva_old --name \"Hard Disk Controller\" --add ide",
                           "storageattach zorva_old --storagectl \"Hard Disk Controller\" "
                           "--port 0 --device 0 --type hdd --medium \"<slot>/vm_image.vdi\""}) {
    VM_CONTROL query;
    VBOX_COMMAND command(step, {{"slot", slot_}});
    std::string output;
    ASSERT_EQ(query.run_vboxmanage(command, output, "set-up", RUN_MODE{true, false, false},
                                   STOP_TOKEN::never()),
              0)
        << output;
  }
  VM_CONTROL fresh;
  configure(fresh);
  ASSERT_EQ(fresh.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  ASSERT_EQ(fresh.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
  ASSERT_TRUE(poll_until(fresh, true, 5));
  std::string vms = run_standin("list vms");
  EXPECT_EQ(vms.find("zorva_old"), std::string::npos) << vms;
  EXPECT_NE(vms.find(kVm), std::string::npos) << vms;
  EXPECT_NE(run_standin("showhdinfo \"" + slot_ + "/vm_image.vdi\"").find(kVm), std::string::npos);
  ASSERT_EQ(fresh.power_off_vm(STOP_TOKEN::never()), 0);
  fresh.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

// A creation that stopped half-way (the disk never attached) leaves a VM that
// the next run does not take as it is: it is removed, the disk image kept,
// and created afresh.
TEST_F(VmControlE2e, AHalfBuiltVmIsRemovedAndBuiltAfresh) {
  set_scenario(
      "[vm]\nlifetime = 60\n"
      "[rule]\nmatch = storageattach\ntimes = 6\n"
      "output = VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  {
    VM_CONTROL first;
    configure(first);
    ASSERT_EQ(first.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    EXPECT_EQ(first.run_vm(false, capable_host(), STOP_TOKEN::never()),
              static_cast<int>(0x80BB0004u));
  }
  const std::string info_before =
      run_standin(std::string("showvminfo ") + kVm + " --machinereadable");
  ASSERT_NE(info_before.find("VMState=\"poweroff\""), std::string::npos) << "it stays registered";
  EXPECT_EQ(info_before.find("Hard Disk Controller-0-0"), std::string::npos) << info_before;

  testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  ASSERT_EQ(vm_.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string("VM ") + kVm + " was not completely created"), std::string::npos);
  EXPECT_EQ(calls("createvm").size(), 2u);
  const std::string info = run_standin(std::string("showvminfo ") + kVm + " --machinereadable");
  EXPECT_NE(info.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/vm_image.vdi\""),
            std::string::npos)
      << info;
  EXPECT_EQ(dir_.read("slot/vm_image.vdi"), std::string(8192, 'd')) << "the disk image is kept";
  ASSERT_TRUE(poll_until(vm_, true, 5));
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
  struct stat info_stat;
  EXPECT_NE(stat((slot_ + "/vbox_created.txt").c_str(), &info_stat), 0)
      << "the record goes with the VM";
}

// The slot's record and the creation mark both hold that the VM was
// created: either one damaged while the VM runs costs nothing, the next run
// finds the VM again. Both damaged, the next run powers the running copy off
// before it removes it, and builds the VM afresh on the same disk.
TEST_F(VmControlE2e, AVmLeftRunningWithoutItsRecordIsPoweredOffAndBuiltAfresh) {
  set_scenario("[vm]\nlifetime = 60\n");
  start_fresh();
  const pid_t old_pid = vm_.vm_pid;
  const std::string record = "vmtender slot state 2\nhypervisor=virtualbox\nvm=" +
                             std::string(kVm) + "\ncreated=yes\nfinish=none\n";
  EXPECT_EQ(dir_.read("slot/vmtender_slot.txt"),
            "vmtender slot state 2\nhypervisor=virtualbox\nvm=" + std::string(kVm) +
                "\ncreated=yes\n");
  const std::string garbage = "\x01\xfe" + record.substr(0, 30);
  struct Case {
    const char* what;
    bool mark;           // vbox_created.txt names the VM
    std::string slot;    // vmtender_slot.txt
    bool built_afresh;
  } cases[] = {
      {"the creation mark removed", false, record, false},
      {"the slot's record damaged", true, garbage, false},
      {"both", false, garbage, true},
  };
  std::optional<VM_CONTROL> again;  // each row a run of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((slot_ + "/vbox_created.txt").c_str());
    if (c.mark) dir_.write("slot/vbox_created.txt", std::string(kVm) + "\n");
    dir_.write("slot/vmtender_slot.txt", c.slot);
    const size_t created_before = calls("createvm").size();
    again.emplace();
    configure(*again);
    ASSERT_EQ(again->prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(again->run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("was not completely created") != std::string::npos, c.built_afresh) << log;
    EXPECT_EQ(calls("createvm").size(), created_before + (c.built_afresh ? 1 : 0)) << log;
    EXPECT_EQ(again->created_afresh, c.built_afresh);
  }
  reap_all();
  EXPECT_TRUE(ended_within(old_pid, 10)) << "the old copy is off";
  EXPECT_EQ(dir_.read("slot/vm_image.vdi"), std::string(8192, 'd')) << "the disk image is kept";
  ASSERT_TRUE(poll_until(*again, true, 5));
  again->clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered()) << run_standin("list vms");
}

// A removal that hangs once is done on its second try; one that hangs for
// good leaves the clean-up undone: its code is the result, the VM and the
// record of its creation stay for a later run, which completes it.
TEST_F(VmControlE2e, TheCleanUpEndsOnlyWhenTheVmIsGone) {
  set_scenario(
      "[vm]\nlifetime = 60\n"
      "[rule]\nmatch = unregistervm\ntimes = 3\ndelay = 1000\n");
  start_fresh();
  vm_.clean_up_step_time_limit = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.clean_up_vm(STOP_TOKEN::never()), ERR_TIMEOUT);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string(" ERROR: VM ") + kVm + " is still registered after the clean-up"),
            std::string::npos)
      << log;
  EXPECT_EQ(calls("unregistervm").size(), 2u) << "tried again once";
  EXPECT_FALSE(nothing_registered());
  EXPECT_EQ(dir_.read("slot/vbox_created.txt"), std::string(kVm) + "\n");

  VM_CONTROL again;
  configure(again);
  again.clean_up_step_time_limit = 1;
  ASSERT_EQ(again.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(again.clean_up_vm(STOP_TOKEN::never()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(nothing_registered()) << run_standin("list vms");
  struct stat info;
  EXPECT_NE(stat((slot_ + "/vbox_created.txt").c_str(), &info), 0);
}

// A standalone run removes its VM but keeps the disk image, the
// administrator's own file.
TEST_F(VmControlE2e, AStandaloneCleanUpKeepsTheDiskImage) {
  set_scenario("[vm]\nlifetime = 60\n");
  vm_.keep_disk_image = true;
  start_fresh();
  EXPECT_EQ(vm_.clean_up_vm(STOP_TOKEN::never()), 0);
  EXPECT_TRUE(nothing_registered()) << run_standin("list vms") << run_standin("list hdds");
  EXPECT_EQ(dir_.read("slot/vm_image.vdi"), std::string(8192, 'd'));
  struct stat info;
  EXPECT_NE(stat((slot_ + "/vm_floppy_3.img").c_str(), &info), 0) << "the floppy image is ours";
}

TEST_F(VmControlE2e, SessionLockIsRetriedAndReportedWhenItLasts) {
  set_scenario(
      "[vm]\nlifetime = 60\n"
      "[rule]\nmatch = controlvm * pause\ntimes = 7\n"
      "output = VBoxManage: error: The machine is already locked for a session (or being "
      "unlocked)\n"
      "output = VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  start_fresh();
  EXPECT_EQ(vm_.pause_vm(STOP_TOKEN::never()), VBOX_E_SESSION_LOCKED);
  EXPECT_FALSE(vm_.suspended);
  EXPECT_EQ(calls("controlvm").size(), 6u) << "one attempt and five retries";
  EXPECT_EQ(vm_.pause_vm(STOP_TOKEN::never()), 0) << "the seventh lock was the last";
  EXPECT_TRUE(vm_.suspended);
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, CallsOnAVmThatIsNotRunningFailThoughVirtualBoxGivesNoCode) {
  set_scenario("[vm]\nlifetime = 60\n");
  start_fresh();
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.pause_vm(STOP_TOKEN::never()), ERR_BAD_RESULT_STATE);
  EXPECT_FALSE(vm_.suspended);
  EXPECT_EQ(vm_.set_cpu_throttle(50, STOP_TOKEN::never()), ERR_BAD_RESULT_STATE);
  double received = 1234;
  EXPECT_EQ(vm_.network_bytes_received(received, STOP_TOKEN::never()), ERR_BAD_RESULT_STATE);
  EXPECT_EQ(received, 1234) << "the counter keeps its last value";
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Error in pause VM for VM: -158 (ERR_BAD_RESULT_STATE)\n"), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("VBoxManage: error: Machine '" + std::string(kVm) + "' is not currently running.\n"),
      std::string::npos)
      << log;
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, AHungCallEndsAtItsTimeLimitWithALogLine) {
  set_scenario("[rule]\nmatch = showvminfo\ndelay = 1000\n");
  VBOX_COMMAND command("showvminfo \"<vm>\" --machinereadable ", {{"vm", kVm}});
  std::string output;
  const double start = seconds_now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_TIMEOUT, vm_.run_vboxmanage(command, output, "VM state",
                                            STATE_POLL.with_time_limit(1), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LT(seconds_now() - start, 2.0);
  EXPECT_NE(log.find(" ERROR: VBoxManage gave no answer within 1 seconds and was stopped: "
                     "VBoxManage -q showvminfo \"" +
                     std::string(kVm) + "\" --machinereadable \n"),
            std::string::npos)
      << log;
  // The killed call left VirtualBox's registry free for the next one.
  unsetenv("VBOX_STANDIN_SCENARIO");
  EXPECT_EQ(vm_.run_vboxmanage(VBOX_COMMAND("list vms "), output, "list", STATE_POLL,
                               STOP_TOKEN::never()),
            0);
  EXPECT_LT(seconds_now() - start, 3.0);
}

TEST_F(VmControlE2e, AStopInterruptsAHungCallWithinASecond) {
  set_scenario("[vm]\nlifetime = 60\n");
  start_fresh();
  set_scenario("[vm]\nlifetime = 60\n[rule]\nmatch = controlvm * pause\ndelay = 1000\n");
  double start = seconds_now();
  const STOP_TOKEN stop([&start] { return seconds_now() - start > 1.0; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.pause_vm(stop), ERR_ABORTED_ON_EXIT);
  std::string log = testing::internal::GetCapturedStderr();
  const double took = seconds_now() - start;
  EXPECT_GT(took, 1.0);
  EXPECT_LT(took, 2.0) << "the quit, abort or lost client waits no longer";
  EXPECT_FALSE(vm_.suspended);
  EXPECT_NE(log.find(" Error in pause VM for VM: -232 (ERR_ABORTED_ON_EXIT)\n"), std::string::npos)
      << log;
  // The driver's exit then runs its own calls.
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, AProcessHoldingTheOutputOpenDoesNotStallThePoll) {
  set_scenario("[vm]\nlifetime = 60\n");
  start_fresh();
  set_scenario(
      "[vm]\nlifetime = 60\n[rule]\nmatch = showvminfo\ntimes = 0\nlinger = 5\n"
      "then = run\n");
  vm_.online = false;
  const double start = seconds_now();
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_LT(seconds_now() - start, 2.0);
  EXPECT_TRUE(vm_.online) << "the answer was read";
  unsetenv("VBOX_STANDIN_SCENARIO");
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, TheCableOfARunningVmIsPluggedThroughTheVmItself) {
  // VirtualBox changes no setting of a VM whose process holds the session, so
  // a running VM's cable goes through controlvm and a stopped one's through
  // modifyvm.
  set_scenario("[vm]\nlifetime = 60\n");
  start_fresh();
  EXPECT_EQ(vm_.set_network_enabled(false, STOP_TOKEN::never()), 0);
  EXPECT_TRUE(vm_.network_suspended);
  EXPECT_EQ(calls("controlvm").back(), std::string("controlvm ") + kVm + " setlinkstate1 off");
  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  vm_.poll_state(false, STOP_TOKEN::never());
  EXPECT_EQ(vm_.set_network_enabled(true, STOP_TOKEN::never()), 0)
      << "a powered-off VM takes the setting";
  EXPECT_FALSE(vm_.network_suspended);
  EXPECT_EQ(calls("modifyvm").back(), std::string("modifyvm ") + kVm + " --cableconnected1 on");
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, SeesAVmThatEndsByItselfAndTheLinesItsLogCarries) {
  struct Case {
    const char* scenario;
    VM_END_REASON reason;
    const char* marker;
  };
  const Case cases[] = {
      {"[vm]\nrun_seconds = 0.5\nend = poweroff\nlog = 0.1 EXIT_OUT_OF_MEMORY\n",
       VM_END_REASON::POWERED_OFF, "EXIT_OUT_OF_MEMORY"},
      // An abort for want of host memory is that, not a crash of the VM.
      {"[vm]\nrun_seconds = 0.5\nend = aborted\nexit_code = 3\nlog = 0 VERR_NO_MEMORY\n",
       VM_END_REASON::HOST_OUT_OF_MEMORY, "VERR_NO_MEMORY"},
      // VirtualBox 7 keeps the saved state of a VM that crashed restoring it.
      {"[vm]\nrun_seconds = 0.5\nend = aborted-saved\n", VM_END_REASON::CRASHED,
       "terminated abnormally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    set_scenario(std::string(c.scenario) + "lifetime = 30\n");
    VM_CONTROL vm;
    configure(vm);
    ASSERT_EQ(vm.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_EQ(vm.run_vm(false, capable_host(), STOP_TOKEN::never()), 0);
    ASSERT_TRUE(poll_until(vm, false, 10)) << "the VM stays online";
    EXPECT_EQ(vm.vm_end.reason, c.reason) << vm.vm_end.detail;
    EXPECT_NE(vm.vm_log.find(c.marker), std::string::npos) << vm.vm_log;
    vm.clean_up_vm(STOP_TOKEN::never());
    EXPECT_TRUE(nothing_registered());
    reap_all();
    dir_.write("slot/vm_image.vdi", std::string(8192, 'd'));
  }
}

// A guest that floods its log neither doubles it on the volunteer's disk
// (the slot's copy is its head and tail) nor floods the task's log.
TEST_F(VmControlE2e, AFloodingGuestIsBoundedInTheSlotCopyAndTheEcho) {
  set_scenario("[vm]\nlog_flood = 8000000\nguest_log_interval = 0\nlifetime = 60\n");
  start_fresh();
  const std::string live = slot_ + "/" + kVm + "/Logs/VBox.log";
  struct stat info;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100 && (stat(live.c_str(), &info) != 0 || info.st_size < 3 * LOG_COPY_LIMIT);
       ++i) {
    vm_.poll_state(true, STOP_TOKEN::never());
    usleep(50 * 1000);
  }
  std::string echoed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(stat(live.c_str(), &info), 0);
  ASSERT_GE(info.st_size, 3 * LOG_COPY_LIMIT) << "the guest floods its log";
  ASSERT_EQ(stat((slot_ + "/VBox.log").c_str(), &info), 0);
  EXPECT_LE(info.st_size, LOG_COPY_LIMIT);
  size_t lines = 0;
  for (size_t at = echoed.find("Guest Log:"); at != std::string::npos;
       at = echoed.find("Guest Log:", at + 1))
    ++lines;
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 30u);

  ASSERT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  std::string log;
  ASSERT_EQ(vm_.read_vm_log(log, true), 0);
  const std::string copy = dir_.read("slot/VBox.log");
  const std::string whole = dir_.read(std::string("slot/") + kVm + "/Logs/VBox.log");
  EXPECT_LE(copy.size(), static_cast<size_t>(LOG_COPY_LIMIT));
  EXPECT_EQ(copy.compare(0, LOG_COPY_HEAD, whole, 0, LOG_COPY_HEAD), 0) << "the head";
  EXPECT_NE(copy.find("Process ID: " + std::to_string(vm_.vm_pid)), std::string::npos);
  EXPECT_EQ(copy.compare(copy.size() - LOG_COPY_TAIL, LOG_COPY_TAIL, whole,
                         whole.size() - LOG_COPY_TAIL, LOG_COPY_TAIL),
            0)
      << "the tail";
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

TEST_F(VmControlE2e, AVmThatRefusesToPowerOffIsKilled) {
  set_scenario("[vm]\nrefuse_poweroff = error\nlifetime = 60\n");
  start_fresh();
  const pid_t pid = vm_.vm_pid;
  EXPECT_EQ(vm_.power_off_vm(STOP_TOKEN::never()), 0);
  reap_all();
  EXPECT_TRUE(ended_within(pid, 10));
  vm_.poll_state(true, STOP_TOKEN::never());
  EXPECT_FALSE(vm_.online);
  EXPECT_EQ(vm_.vm_end.reason, VM_END_REASON::CRASHED) << "VirtualBox sees the killed VM as aborted";
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

// Disabled: a VM in guru meditation is not online, so power_off_vm returns at
// once and leaves its process running; the clean-up then cannot unregister
// the VM, which stays behind. Enable once VM control powers off such a VM.
TEST_F(VmControlE2e, AVmInGuruMeditationIsPoweredOffAndRemovedByTheCleanUp) {
  set_scenario("[vm]\nrun_seconds = 0.5\nend = gurumeditation\nlifetime = 30\n");
  start_fresh();
  ASSERT_TRUE(poll_until(vm_, false, 10));
  EXPECT_EQ(vm_.vm_end.reason, VM_END_REASON::CRASHED);
  EXPECT_NE(vm_.vm_log.find("Guru Meditation"), std::string::npos);
  const pid_t pid = vm_.vm_pid;
  vm_.clean_up_vm(STOP_TOKEN::never());
  reap_all();
  EXPECT_TRUE(ended_within(pid, 10));
  EXPECT_TRUE(nothing_registered()) << run_standin("list vms");
}

TEST_F(VmControlE2e, AStartWithoutTheKernelDriverFailsWithTheCodeAndTheLogMarker) {
  set_scenario("[host]\nvboxdrv = missing\n");
  ASSERT_EQ(vm_.prepare_environment(capable_host(), STOP_TOKEN::never()), 0);
  // VirtualBox's start-failure text names the VM process's exit code as
  // "(0x1)" before its own code, and the first "(0x" is what counts.
  EXPECT_EQ(vm_.run_vm(false, capable_host(), STOP_TOKEN::never()), 1);
  std::string log;
  EXPECT_EQ(vm_.read_vm_log(log, true), 0);
  EXPECT_NE(log.find("VERR_VM_DRIVER_NOT_INSTALLED"), std::string::npos) << log;
  vm_.clean_up_vm(STOP_TOKEN::never());
  EXPECT_TRUE(nothing_registered());
}

}  // namespace
