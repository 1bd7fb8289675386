// VM creation, registration and teardown: the command lines run, in order,
// for the job settings that change them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/durable_file.h"
#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "records/app_init_data.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

// Used as the VM's name and, in the slot, as the name of its directory and of its settings file.
// Many expected commands spell it out, so changing it means changing them as well.
const char kVm[] = "zorva_0123456789abcdef";

// A newline at the end of the text adds no empty line, an empty text gives no lines, and empty
// lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The command lines of vbox_replay.txt, without "VBoxManage -q ", with the
// slot directory written as SLOT.
std::vector<std::string> replayed(const FakeVBoxManage& tool) {
  std::vector<std::string> result;
  // The replay file has one line per attempt of a traced command, in the order run. Quiet queries
  // such as state polls are not in it, so the lists compared in these tests leave them out.
  for (std::string line : lines_of(tool.dir().read("vbox_replay.txt"))) {
    const std::string prefix = "VBoxManage -q ";
    // The prefix is cut off only at the start of the line; a line without it is kept unchanged.
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    const std::string slot = tool.slot();
    // Each search starts at the front again. The loop ends because the replacement does not
    // contain the slot's path, so every pass leaves one occurrence fewer.
    for (size_t at = line.find(slot); at != std::string::npos; at = line.find(slot)) {
      line.replace(at, slot.size(), "SLOT");
    }
    result.push_back(line);
  }
  return result;
}

// Compares whole lines, so the space that ends many of the commands is part of what is wanted.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// Finds the word anywhere in a line, which suits checks that a kind of command was not run with
// any arguments.
bool any_contains(const std::vector<std::string>& lines, const std::string& word) {
  for (const std::string& line : lines) {
    if (line.find(word) != std::string::npos) return true;
  }
  return false;
}

// A host with hardware virtualisation and a current client.
APP_INIT_DATA capable_host() {
  APP_INIT_DATA aid;
  // The vmx flag makes this host capable; the acceleration test overwrites the list without it and
  // gets a different outcome.
  snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vme sse2 vmx");
  aid.major_version = 7;
  aid.minor_version = 4;
  aid.release = 0;
  // Shows up in the creation's log line as "slot#3".
  aid.slot = 3;
  return aid;
}

// Fills in the settings creation needs, leaving every optional feature at its default. Only the
// base name is set, since create_vm derives vm_name from it. Tests that call the teardown without
// creating a VM set vm_name themselves.
void basic_job(VM_CONTROL& vm) {
  vm.vm_base_name = kVm;
  vm.vm_description = "result_0";
  vm.vm_cpu_count = "2";
  vm.memory_size_mb = "512";
  vm.os_name = "Linux26";
  // Newer than 4.3.0 and with a revision suffix, which the version comparison has to cope with.
  // Tests of the older command forms replace it.
  vm.vbox_version = "4.3.12r93733";
}

TEST(CreateVm, DefaultJobRunsTheCommandsInOrder) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  // The storage controller has index 13 and the disk index 14 in this list. Other checks in this
  // file rely on these positions, so a new step before the storage means adjusting them too.
  const std::vector<std::string> expected = {
      "createvm --name \"zorva_0123456789abcdef\" --basefolder \"SLOT\" --ostype \"Linux26\" "
      "--register",
      "modifyvm \"zorva_0123456789abcdef\" --description \"result_0\" ",
      "modifyvm \"zorva_0123456789abcdef\" --cpus 2 ",
      "modifyvm \"zorva_0123456789abcdef\" --memory 512 ",
      "modifyvm \"zorva_0123456789abcdef\" --acpi on --ioapic on ",
      "modifyvm \"zorva_0123456789abcdef\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
      "modifyvm \"zorva_0123456789abcdef\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
      "modifyvm \"zorva_0123456789abcdef\" --usb off ",
      "modifyvm \"zorva_0123456789abcdef\" --uart1 off --uart2 off ",
      "modifyvm \"zorva_0123456789abcdef\" --lpt1 off --lpt2 off ",
      "modifyvm \"zorva_0123456789abcdef\" --audio none ",
      "modifyvm \"zorva_0123456789abcdef\" --clipboard disabled ",
      "modifyvm \"zorva_0123456789abcdef\" --draganddrop disabled ",
      "storagectl \"zorva_0123456789abcdef\" --name \"Hard Disk Controller\" --add \"ide\" "
      "--controller \"PIIX4\" --hostiocache off ",
      "storageattach \"zorva_0123456789abcdef\" --storagectl \"Hard Disk Controller\" --port 0 "
      "--device 0 --type hdd --setuuid \"\" --medium \"SLOT/vm_image.vdi\" ",
      "bandwidthctl \"zorva_0123456789abcdef\" add \"zorva_0123456789abcdef_net\" --type network "
      "--limit 1024G ",
  };
  // The whole list is compared, so a missing, an additional or a misplaced command fails, as does
  // a command that had to be tried twice.
  EXPECT_EQ(expected, replayed(tool));
  // The empty --setuuid value arrives as an empty argument.
  EXPECT_NE(std::string::npos, tool.calls()[14].find("[--setuuid][][--medium]"));
  EXPECT_NE(std::string::npos, log.find(" Create VM. (zorva_0123456789abcdef, slot#3) \n"));
  EXPECT_NE(std::string::npos, log.find(" Setting Memory Size for VM. (512MB)\n"));
  EXPECT_NE(std::string::npos, log.find(" Adding virtual disk drive to VM. (vm_image.vdi)\n"));
  // Creation has taken the name over from vm_base_name; the later steps work with vm_name.
  EXPECT_EQ(kVm, vm.vm_name);
}

// Switches on all optional devices together with an old version, to check the order in which they
// are added, their ports on the shared controller and the older spelling of the controller
// options.
TEST(CreateVm, EveryFeatureOnOldVirtualBox) {
  FakeVBoxManage tool;
  tool.answer_file("list.extpacks", "extpacks.txt");
  VM_CONTROL vm;
  basic_job(vm);
  vm.vbox_version = "4.3.0";  // not newer than 4.3.0
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.enable_floppyio = true;
  vm.enable_network = true;
  vm.enable_remotedesktop = true;
  vm.enable_shared_directory = true;
  vm.iso_image_file = "vm_isocontext.iso";
  vm.cache_disk_file = "vm_cache.vdi";
  vm.floppy_image_file = "vm_floppy_3.img";
  vm.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  // Asks for one forwarding whose host port the code picks itself, since pf_host_port is left at
  // 0.
  vm.pf_guest_port = 80;
  // Host port 5000 goes to guest port 22. With the flag true the rule has no host address,
  // ",tcp,,5000,,22", while the rule made from pf_guest_port is bound to 127.0.0.1.
  vm.port_forwards.push_back(PORT_FORWARD{5000, 22, true});
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = replayed(tool);
  // Skips createvm and the twelve modifyvm commands, which the default job's test already
  // compares, and starts at the storage controller.
  std::vector<std::string> tail(lines.begin() + 13, lines.end());
  // The two ports are picked during creation and are built into the expected lines below, so they
  // must have been set first.
  ASSERT_NE(0, vm.pf_host_port);
  ASSERT_NE(0, vm.remote_desktop_port);
  const std::string v = "\"zorva_0123456789abcdef\"";
  // On the one controller the ISO image takes port 0, the cache disk port 1 and the guest
  // additions port 2, which is why three ports are asked for. The ports are not attached in
  // numeric order: the additions come before the cache disk.
  const std::vector<std::string> expected = {
      "storagectl " + v +
          " --name \"Hard Disk Controller\" --add \"sata\" --controller "
          "\"IntelAHCI\" --hostiocache off --sataportcount 3",
      "storagectl " + v + " --name \"Floppy Controller\" --add floppy ",
      "storageattach " + v +
          " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type "
          "dvddrive --medium \"SLOT/vm_isocontext.iso\" ",
      "storageattach " + v +
          " --storagectl \"Hard Disk Controller\" --port 2 --device 0 --type "
          "dvddrive --medium \"/usr/share/virtualbox/VBoxGuestAdditions.iso\" ",
      "storageattach " + v +
          " --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type "
          "hdd --setuuid \"\" --medium \"SLOT/vm_cache.vdi\" ",
      "bandwidthctl " + v + " add \"zorva_0123456789abcdef_net\" --type network --limit 1024G ",
      "storageattach " + v +
          " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium "
          "\"SLOT/vm_floppy_3.img\" ",
      "modifyvm " + v + " --cableconnected1 on ",
      "modifyvm " + v + " --natpf1 \",tcp,,5000,,22\" ",
      "modifyvm " + v + " --natpf1 \",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80\" ",
      "list extpacks",
      "modifyvm " + v +
          " --vrde on --vrdeextpack default --vrdeauthlibrary default "
          "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
          std::to_string(vm.remote_desktop_port) + " ",
      "sharedfolder add " + v + " --name \"shared\" --hostpath \"SLOT/shared\"",
  };
  EXPECT_EQ(expected, tail);
  EXPECT_EQ("sata", vm.vm_disk_controller_type);
  // The stored model is AHCI, although the command for this old version says IntelAHCI: the older
  // spelling is used for the command line alone.
  EXPECT_EQ("AHCI", vm.vm_disk_controller_model);
  // The next line dereferences the floppy object, which exists only when floppy I/O is enabled.
  ASSERT_TRUE(vm.floppy);
  EXPECT_TRUE(vm.floppy->ready());
  struct stat image;
  // The image file must really be in the slot, as the attach command above refers to it by path.
  EXPECT_EQ(0, stat(tool.dir().file("vm_floppy_3.img").c_str(), &image));
  EXPECT_NE(std::string::npos, log.find(" Updating drive controller type and model"));
  EXPECT_NE(std::string::npos, log.find(" forwarding host port " + std::to_string(vm.pf_host_port) +
                                        " to guest port 80\n"));
  // The rule from pf_guest_port was added behind the one the job brought, so the list holds both.
  EXPECT_EQ(2u, vm.port_forwards.size());
  EXPECT_FALSE(vm.network_suspended);
}

// A job with an ISO image cannot stay on an IDE controller and is moved to SATA, while SCSI is
// kept. The port count belongs to SATA only, and the type is recognised in any case while its
// spelling is passed on.
TEST(CreateVm, ControllerOptionsOnNewVirtualBoxAndOtherModels) {
  struct Case {
    const char* type;
    const char* model;
    bool iso;
    const char* command_end;
  } cases[] = {
      {"ide", "PIIX4", true,
       "--add \"sata\" --controller \"AHCI\" --hostiocache off --portcount 3"},
      {"scsi", "LsiLogic", true, "--add \"scsi\" --controller \"LsiLogic\" --hostiocache off "},
      {"SATA", "IntelAhci", false,
       "--add \"SATA\" --controller \"IntelAhci\" --hostiocache off --portcount 3"},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    VM_CONTROL vm;
    basic_job(vm);
    vm.vm_disk_controller_type = c.type;
    vm.vm_disk_controller_model = c.model;
    vm.enable_isocontextualization = c.iso;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
    testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed(tool);
    // Makes sure that index 13, the storage controller's place, exists before it is read.
    ASSERT_GT(lines.size(), 13u);
    const std::string& line = lines[13];
    EXPECT_EQ(0u, line.find("storagectl")) << line;
    // The text must stand at the very end of the line, so the SCSI case also proves that no port
    // count follows.
    EXPECT_EQ(line.size() - strlen(c.command_end), line.rfind(c.command_end)) << line;
  }
}

// The acceleration verdict (tests/vm/acceleration_test.cc) is carried out:
// switched off before the storage is added, or creation stops there.
TEST(CreateVm, AccelerationVerdictIsCarriedOut) {
  struct Case {
    const char* os_name;
    int result;
    // Also checked when false: the command must then be absent.
    bool hwvirtex_off;
  } cases[] = {
      {"Linux26", 0, true},
      {"Linux26_64", ERR_INVALID_PARAM, false},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    VM_CONTROL vm;
    basic_job(vm);
    vm.os_name = c.os_name;
    APP_INIT_DATA aid = capable_host();
    // Replaces the whole feature list of the capable host, so the virtualisation flag is gone. The
    // 32-bit guest can run without it; the 64-bit one cannot, and its creation is refused.
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "sse2");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, vm.create_vm(aid, STOP_TOKEN::never())) << c.os_name;
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed(tool);
    EXPECT_NE(std::string::npos, log.find(" Hardware acceleration CPU extensions not detected."));
    EXPECT_EQ(c.hwvirtex_off,
              has_line(lines, "modifyvm \"zorva_0123456789abcdef\" --hwvirtex off "))
        << c.os_name;
    // Storage is added after the verdict, so a storagectl line appears exactly when creation was
    // allowed to go on.
    EXPECT_EQ(c.result == 0, any_contains(lines, "storagectl")) << c.os_name;
  }
}

TEST(CreateVm, NetworkSettingsDecideForwarding) {
  // Without enable_network no rule is installed and no port is chosen.
  {
    FakeVBoxManage tool;
    VM_CONTROL vm;
    basic_job(vm);
    // A guest port alone is not enough: with the network disabled it must have no effect.
    vm.pf_guest_port = 80;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(any_contains(replayed(tool), "--natpf1"));
    // Zero stands for "no host port chosen yet", so the field must not be touched when nothing is
    // forwarded.
    EXPECT_EQ(0, vm.pf_host_port);
    EXPECT_TRUE(vm.port_forwards.empty());
  }
  // A host port from the checkpoint is kept.
  {
    FakeVBoxManage tool;
    VM_CONTROL vm;
    basic_job(vm);
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    // A nonzero host port counts as already chosen. Picking a new one would break the link with
    // whoever was told the earlier port.
    vm.pf_host_port = 8123;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        has_line(replayed(tool),
                 "modifyvm \"zorva_0123456789abcdef\" --natpf1 \",tcp,127.0.0.1,8123,,80\" "));
  }
}

// A failing memory setting ends the creation, and its own code is handed to the caller unchanged.
TEST(CreateVm, StoppingStepReturnsItsCode) {
  FakeVBoxManage tool;
  // The answer holds for each call of this command, so a retry would not get past it.
  tool.answer("modifyvm.--memory", FakeVBoxManage::read_data("invalid_arg.txt"));
  tool.answer("modifyvm.--usb", "(0x80bb0002)\n");  // ignored step
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  EXPECT_EQ(static_cast<int>(0x80BB0002u), vm.create_vm(capable_host(), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find(" Error in modifymem for VM: -2135228414 (VBOX_E_INVALID_VM_STATE)\n"));
  // The ACPI setting is the step right after the memory size, so its absence shows that creation
  // stopped at once.
  EXPECT_FALSE(any_contains(replayed(tool), "--acpi"));
}

// A missing extension pack costs the job its remote desktop, not the VM: creation goes on and
// returns 0.
TEST(CreateVm, RemoteDesktopWithoutExtensionPack) {
  FakeVBoxManage tool;
  tool.answer_file("list.extpacks", "extpacks_none.txt");
  VM_CONTROL vm;
  basic_job(vm);
  vm.enable_remotedesktop = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find(" Required extension pack not installed, remote desktop not enabled.\n"));
  EXPECT_FALSE(any_contains(replayed(tool), "--vrde"));
  // No port is reserved for a desktop that was not enabled, and 0 tells callers so.
  EXPECT_EQ(0, vm.remote_desktop_port);
}

// ---- registration ----

const char kPoweroff[] = "name=\"zorva_0123456789abcdef\"\nVMState=\"poweroff\"\n";

// run_vm takes the VM's process id from this log, so a test that starts a VM has to write it
// first. The directories are made one level at a time, as mkdir creates no parents. Where a
// directory exists already, the failed mkdir does no harm.
void write_vm_log(const FakeVBoxManage& tool, const std::string& content) {
  mkdir(tool.dir().file(kVm).c_str(), 0755);
  mkdir(tool.dir().file(std::string(kVm) + "/Logs").c_str(), 0755);
  tool.dir().write(std::string(kVm) + "/Logs/VBox.log", content);
}

// Runs run_vm in a registration-only run, which stops once the VM is
// registered; the log it wrote.
std::string register_only(VM_CONTROL& vm) {
  // The VM is to be registered but not started.
  vm.register_only = true;
  testing::internal::CaptureStderr();
  // ERR_FOPEN is the expected end of a registration-only run, not a fault. A caller of this helper
  // therefore learns from the log and the commands whether the registration itself went well.
  EXPECT_EQ(ERR_FOPEN, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
  return testing::internal::GetCapturedStderr();
}

// The record a completed creation leaves in the slot.
const char kCreationMark[] = "vbox_created.txt";
void mark_created(const FakeVBoxManage& tool) {
  // The record consists of the VM's name and a newline. Its content matters, because a record that
  // names another VM does not count.
  tool.dir().write(kCreationMark, std::string(kVm) + "\n");
}

TEST(RunVm, RegisteredVmIsStartedWithoutCreation) {
  FakeVBoxManage tool;
  mark_created(tool);
  tool.answer("showvminfo", kPoweroff);
  write_vm_log(tool, FakeVBoxManage::read_data("vbox_log_start.txt"));
  VM_CONTROL vm;
  // No job settings are needed, since nothing is created. If run_vm did try to create the VM, the
  // list of commands below would show it.
  vm.vm_base_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = replayed(tool);
  // The state is looked at again before the start, but that poll is not traced, so a single
  // showvminfo line is expected.
  const std::vector<std::string> expected = {
      "showvminfo \"zorva_0123456789abcdef\" --machinereadable ",
      "startvm \"zorva_0123456789abcdef\" --type headless",
  };
  EXPECT_EQ(expected, lines);
  // The process id comes from the VM's log file written above; the start command's output is not
  // its source.
  EXPECT_EQ(4242, vm.vm_pid);
  EXPECT_NE(std::string::npos, log.find(" Successfully started VM. (PID = '4242')\n"));
}

TEST(RunVm, UnknownVmWithSettingsFileIsRegistered) {
  FakeVBoxManage tool;
  // Only the first query fails. From the second on the VM is known, as it would be after a
  // successful registration.
  tool.answer_call("showvminfo", 1, FakeVBoxManage::read_data("showvminfo_not_found.txt"));
  tool.answer("showvminfo", kPoweroff);
  write_vm_log(tool, "00:00:00.000216 Process ID: 77\n");
  // The settings file lies in a directory named after the VM, and the registervm command has to
  // find it there.
  tool.dir().write(std::string(kVm) + "/" + kVm + ".vbox", "<VirtualBox/>");
  // Without the record the settings file would count as left over from an incomplete creation and
  // would not be registered.
  mark_created(tool);
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  vm.register_only = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_FOPEN, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = replayed(tool);
  ASSERT_EQ(2u, lines.size());
  // The settings file is registered in place, and with two lines in total nothing has been
  // created.
  EXPECT_EQ("registervm \"SLOT/zorva_0123456789abcdef/zorva_0123456789abcdef.vbox\" ", lines[1]);
}

// The slot's disk image is still registered with a VM from an earlier job. That VM is known only
// by the UUID in the answer about the disk, and it must be gone before the image can be attached
// to the new one.
TEST(RunVm, StaleDiskRegistrationIsClearedBeforeCreation) {
  FakeVBoxManage tool;
  tool.answer_call("showvminfo", 1, FakeVBoxManage::read_data("showvminfo_not_found.txt"));
  tool.answer("showvminfo", kPoweroff);
  tool.answer_file("showhdinfo", "showhdinfo_in_use.txt");
  tool.answer_file("snapshot.list", "snapshot_none.txt");
  VM_CONTROL vm;
  basic_job(vm);
  vm.register_only = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_FOPEN, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = replayed(tool);
  const std::string old = "\"6b0c3c2e-1d2e-4f5a-9b8c-7d6e5f4a3b2c\"";
  // The disk is queried twice before anything is removed. Then the old VM is taken apart in the
  // order the tool accepts: bandwidth group, controller, registration and last the medium. The
  // bandwidth group's name is built from the UUID, like all names in this removal.
  const std::vector<std::string> expected_start = {
      "showvminfo \"zorva_0123456789abcdef\" --machinereadable ",
      "showhdinfo \"SLOT/vm_image.vdi\" ",
      "showhdinfo \"SLOT/vm_image.vdi\" ",
      "snapshot " + old + " list ",
      "bandwidthctl " + old + " remove \"6b0c3c2e-1d2e-4f5a-9b8c-7d6e5f4a3b2c_net\" ",
      "storagectl " + old + " --name \"Hard Disk Controller\" --remove ",
      "unregistervm " + old + " --delete ",
      "closemedium disk \"SLOT/vm_image.vdi\" ",
      "createvm --name \"zorva_0123456789abcdef\" --basefolder \"SLOT\" --ostype \"Linux26\" "
      "--register",
  };
  ASSERT_GE(lines.size(), expected_start.size());
  // Only the first nine lines are compared, up to createvm; the steps after it are those of any
  // creation. The size check above keeps the range valid.
  EXPECT_EQ(expected_start, std::vector<std::string>(lines.begin(), lines.begin() + 9));
  EXPECT_FALSE(any_contains(lines, "startvm"));
  // The removal addressed the old VM by its UUID. The object must be back on its own name
  // afterwards, or the creation would work on the wrong VM.
  EXPECT_EQ(kVm, vm.vm_name);
}

TEST(RunVm, RunningCopyIsPoweredOffThenSnapshotRestored) {
  FakeVBoxManage tool;
  mark_created(tool);
  // Three answers say the VM is running: to the registration check, to the look taken by the
  // power-off, and to the first look after it. The power-off therefore has to wait until the state
  // really changes.
  tool.answer_call("showvminfo", 1, "name=\"zorva_0123456789abcdef\"\nVMState=\"running\"\n");
  tool.answer_call("showvminfo", 2, "name=\"zorva_0123456789abcdef\"\nVMState=\"running\"\n");
  tool.answer_call("showvminfo", 3, "name=\"zorva_0123456789abcdef\"\nVMState=\"running\"\n");
  tool.answer("showvminfo", kPoweroff);
  write_vm_log(tool, "00:00:00.000216 Process ID: 4242\n");
  VM_CONTROL vm;
  vm.vm_base_name = kVm;
  testing::internal::CaptureStderr();
  // The first argument asks for the snapshot to be restored, which has to happen between the
  // power-off and the start.
  EXPECT_EQ(0, vm.run_vm(true, capable_host(), STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  // False, because the VM was found complete with its record. A driver may then rely on the state
  // in its snapshot.
  EXPECT_FALSE(vm.created_afresh);
  std::vector<std::string> lines = replayed(tool);
  const std::vector<std::string> expected = {
      "showvminfo \"zorva_0123456789abcdef\" --machinereadable ",
      "controlvm \"zorva_0123456789abcdef\" poweroff",
      "snapshot \"zorva_0123456789abcdef\" restorecurrent ",
      "startvm \"zorva_0123456789abcdef\" --type headless",
  };
  EXPECT_EQ(expected, lines);
}

// A VM created in this run has no snapshot, whatever the checkpoint file
// says: it boots from its disk, and the driver learns it was made afresh.
TEST(RunVm, AVmCreatedInThisRunRestoresNoSnapshot) {
  FakeVBoxManage tool;
  // Unknown to VirtualBox, without a record and without a settings file in the slot, so the VM has
  // to be created.
  tool.answer_call("showvminfo", 1, FakeVBoxManage::read_data("showvminfo_not_found.txt"));
  tool.answer("showvminfo", kPoweroff);
  write_vm_log(tool, "00:00:00.000216 Process ID: 77\n");
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  // A restore is asked for, as a checkpoint file from an earlier run would do. Trying it on a VM
  // that has no snapshot would fail the start.
  EXPECT_EQ(0, vm.run_vm(true, capable_host(), STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(vm.created_afresh);
  std::vector<std::string> lines = replayed(tool);
  EXPECT_TRUE(any_contains(lines, "createvm"));
  EXPECT_FALSE(any_contains(lines, "restorecurrent"));
  // The start comes last, directly from the fresh disk.
  EXPECT_EQ("startvm \"zorva_0123456789abcdef\" --type headless", lines.back());
}

// The VM is known by its name line as a whole line: another key that ends in
// "name" (or a value holding the text) is no proof, and is reported.
TEST(RunVm, RegistrationIsReadFromTheWholeNameLine) {
  struct Case {
    const char* output;
    // True where the output lacks a proper name line. A carriage return at the line's end is
    // tolerated.
    bool reported;
  } cases[] = {
      {"name=\"zorva_0123456789abcdef\"\nVMState=\"poweroff\"\n", false},
      {"name=\"zorva_0123456789abcdef\"\r\nVMState=\"poweroff\"\r\n", false},
      {"hostname=\"zorva_0123456789abcdef\"\nVMState=\"poweroff\"\n", true},
      {"description=\"x name=\"zorva_0123456789abcdef\"\"\nVMState=\"poweroff\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    FakeVBoxManage tool;
    // The record is present, so whatever differs between the cases comes from reading the name
    // line and not from an incomplete creation.
    mark_created(tool);
    tool.answer("showvminfo", c.output);
    VM_CONTROL vm;
    basic_job(vm);
    std::string log = register_only(vm);
    // The code in this report is 0 because the query itself succeeded; what was wrong is its
    // content.
    EXPECT_EQ(c.reported, log.find(" Error in registration for VM: 0\n") != std::string::npos)
        << log;
    // An unclear answer must not lead to a second VM being created over the existing one.
    EXPECT_FALSE(any_contains(replayed(tool), "createvm"));
  }
}

// A VM counts as created only with the record of a completed creation; one
// without it, or one VirtualBox cannot read, is removed without deleting any
// file (the slot's disk image stays) and created afresh.
TEST(RunVm, IncompleteVmIsRemovedAndCreatedAfresh) {
  const std::string settings = std::string(kVm) + "/" + kVm + ".vbox";
  struct Case {
    const char* what;
    std::string registration;  // the answer to the registration check
    bool settings_file;
    // Null where VirtualBox does not know the VM, as there is then nothing to unregister. The
    // inaccessible VM has to be addressed by its UUID, since its name cannot be read.
    const char* unregistered;  // the unregistervm call, or null
    const char* logged;
  } cases[] = {
      {"registered without the record", kPoweroff, true, "unregistervm \"zorva_0123456789abcdef\" ",
       "was not completely created"},
      {"only a settings file without the record",
       FakeVBoxManage::read_data("showvminfo_not_found.txt"), true, nullptr,
       "is from an incomplete creation"},
      {"registered but inaccessible", FakeVBoxManage::read_data("showvminfo_inaccessible.txt"),
       false, "unregistervm \"5c9e3a41-7a6e-4b8c-9f20-0d3c1e6b7a55\" ",
       "VirtualBox cannot read its settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVBoxManage tool;
    // Only the registration check gets this answer. Later queries see a powered-off VM, as after a
    // good creation.
    tool.answer_call("showvminfo", 1, c.registration);
    tool.answer("showvminfo", kPoweroff);
    tool.answer_file("showhdinfo", "showhdinfo_free.txt");  // the disk it registered
    write_vm_log(tool, "00:00:00.000216 Process ID: 77\n");
    if (c.settings_file) tool.dir().write(settings, "<VirtualBox/>");
    // Known content, so the comparison at the end can tell the kept image from one that was
    // deleted or rewritten.
    tool.dir().write("vm_image.vdi", "disk");
    VM_CONTROL vm;
    basic_job(vm);
    std::string log = register_only(vm);
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    std::vector<std::string> lines = replayed(tool);
    if (c.unregistered) {
      ASSERT_GE(lines.size(), 2u);
      // The removal comes directly after the registration check, before any step of the new
      // creation.
      EXPECT_EQ(c.unregistered, lines[1]);
    }
    for (const std::string& line : lines) {
      // The search is held to position 0, so an unregistervm line, which contains the same word
      // further on, does not count.
      EXPECT_NE(0u, line.rfind("registervm", 0)) << "the settings file is not taken";
    }
    // With --delete VirtualBox would remove attached disk files as well, and the slot's image is
    // needed for the new VM.
    EXPECT_FALSE(any_contains(lines, "--delete"));
    // The image is released from the earlier registration without being deleted, so that it can be
    // attached again.
    EXPECT_TRUE(has_line(lines, "closemedium disk \"SLOT/vm_image.vdi\" "));
    EXPECT_TRUE(any_contains(lines, "createvm"));
    EXPECT_EQ("disk", tool.dir().read("vm_image.vdi"));
    // The old settings file must be out of the way, as createvm refuses to work where one exists
    // already.
    EXPECT_EQ("", tool.dir().read(settings));
    // The new creation ran to its end and wrote its own record.
    EXPECT_EQ(std::string(kVm) + "\n", tool.dir().read(kCreationMark));
  }
}

// A VM without its record may still run (the record damaged after it
// started): it is powered off before it is removed; one that cannot be
// removed is neither built over nor robbed of its settings file.
TEST(RunVm, AnIncompleteVmStillRunningIsPoweredOffBeforeItIsRemoved) {
  const std::string settings = std::string(kVm) + "/" + kVm + ".vbox";
  const std::string running = std::string("name=\"") + kVm + "\"\nVMState=\"running\"\n";
  struct Case {
    const char* what;
    std::string unregister_answer;
    int code;
  } cases[] = {
      {"removed once off", "", ERR_FOPEN},  // registration only: created, not started
      {"refused", FakeVBoxManage::read_data("session_locked.txt"), VBOX_E_SESSION_LOCKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVBoxManage tool;
    tool.answer_call("showvminfo", 1, running);  // the registration check
    tool.answer_call("showvminfo", 2, running);  // the power-off's own look
    tool.answer("showvminfo", kPoweroff);
    // An empty answer lets the removal succeed. The other case refuses each attempt, so the
    // retries end with the lock's code.
    tool.answer("unregistervm", c.unregister_answer);
    tool.answer_file("showhdinfo", "showhdinfo_free.txt");
    tool.dir().write("vm_image.vdi", "disk");
    mkdir(tool.dir().file(kVm).c_str(), 0755);
    tool.dir().write(settings, "<VirtualBox/>");
    VM_CONTROL vm;
    basic_job(vm);
    vm.register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.code, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
    testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed(tool);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("controlvm \"zorva_0123456789abcdef\" poweroff", lines[1]);
    EXPECT_EQ("unregistervm \"zorva_0123456789abcdef\" ", lines[2]);
    // A registration-only run that got through ends with ERR_FOPEN, so this code means that the
    // old VM was removed and a new one created.
    const bool removed = c.code == ERR_FOPEN;
    EXPECT_EQ(removed, any_contains(lines, "createvm"));
    // After a refused removal the VM is still registered and its settings file must stay, or
    // VirtualBox would be left with a VM it cannot read.
    EXPECT_EQ(removed ? "" : "<VirtualBox/>", tool.dir().read(settings));
    EXPECT_EQ("disk", tool.dir().read("vm_image.vdi"));
  }
}

// A creation, a registration or a start whose tool a signal ended (the task's
// process group got SIGPIPE) may have done its work all the same: the VM is
// looked at, and a command that took effect is not made again (a second one
// fails on the VM the first made or started).
TEST(RunVm, ACommandThatASignalEndedIsNotMadeAgainOnceItTookEffect) {
  const std::string not_found = FakeVBoxManage::read_data("showvminfo_not_found.txt");
  const std::string running = std::string("name=\"") + kVm + "\"\nVMState=\"running\"\n";
  struct Case {
    const char* key;  // the command a signal ends
    // Decides which path run_vm takes: a known VM is started at once, the others are created or
    // registered first.
    bool known;       // registered and recorded as created before the run
    bool settings;    // its settings file is in the slot
    std::string refusal;  // what a second such command gets
  } cases[] = {
      {"createvm", false, false,
       "VBoxManage: error: Machine settings file 'x.vbox' already exists\n"
       "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n"},
      {"registervm", false, true,
       "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n"},
      {"startvm", true, true,
       "VBoxManage: error: The machine is already locked for a session\n"
       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    FakeVBoxManage tool;
    // The third query is the look-up after the killed startvm. It sees a running VM and so proves
    // that the start took effect. The two queries before it get the powered-off default.
    if (c.known) {
      // The registration check, the look before the start, then the look-up.
      tool.answer_call("showvminfo", 3, running);
    } else {
      // Only the first query misses the VM. The look-up after the killed createvm or registervm
      // finds it registered, and the command counts as done.
      tool.answer_call("showvminfo", 1, not_found);
    }
    tool.answer("showvminfo", kPoweroff);
    // The registervm case needs the record too, or its settings file would be discarded as
    // incomplete. The createvm case has neither.
    if (c.settings || c.known) mark_created(tool);
    if (c.settings) {
      mkdir(tool.dir().file(kVm).c_str(), 0755);
      tool.dir().write(std::string(kVm) + "/" + kVm + ".vbox", "<VirtualBox/>");
    }
    write_vm_log(tool, "00:00:00.000216 Process ID: 4242\n");
    tool.kill_call(c.key, 1, "PIPE");
    // A second call would be refused with a code, so a needless repeat shows up twice: in the
    // result and in the count of calls.
    tool.answer_call(c.key, 2, c.refusal);
    VM_CONTROL vm;
    basic_job(vm);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
    const std::string log = testing::internal::GetCapturedStderr();
    // The brackets match one whole argument, so "[registervm]" does not also count an unregistervm
    // call.
    EXPECT_EQ(1u, tool.calls_with("[" + std::string(c.key) + "]").size()) << log;
    EXPECT_EQ(1u, tool.calls_with("[startvm]").size()) << log;
    // The process id is read from the log also when the start's own answer was lost.
    EXPECT_EQ(4242, vm.vm_pid);
  }
}

// A creation step that a signal ended may have done its work, and its repeat
// is then refused for it ("already exists"): the half-made VM is removed and
// created afresh, once, its disk image kept.
TEST(RunVm, ACreationStepRefusedForWhatItsUnansweredCallDidStartsTheCreationOver) {
  FakeVBoxManage tool;
  tool.answer_call("showvminfo", 1, FakeVBoxManage::read_data("showvminfo_not_found.txt"));
  tool.answer("showvminfo", kPoweroff);
  tool.dir().write("vm_image.vdi", "disk");
  write_vm_log(tool, "00:00:00.000216 Process ID: 4242\n");
  const std::string key = "storagectl";
  // The first storagectl call is ended by the signal. Unlike createvm this step is simply made
  // again, and the repeat meets the controller the first call may have added.
  tool.kill_call(key, 1, "PIPE");
  // Refused on each repeat of the first creation.
  for (int n = 2; n <= 6; ++n) {
    tool.answer_call(key, n,
                     "VBoxManage: error: Storage controller named 'Hard Disk Controller' already "
                     "exists\nVBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n");
  }
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  // The refusal does not reach the caller, because starting the creation over repairs it within
  // the same run.
  EXPECT_EQ(0, vm.run_vm(false, capable_host(), STOP_TOKEN::never()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(vm.created_afresh);
  // Two creations with one removal between them, and one start at the end. The counts also show
  // that the creation is started over just once.
  EXPECT_EQ(2u, tool.calls_with("[createvm]").size()) << log;
  EXPECT_EQ(1u, tool.calls_with("[unregistervm]").size()) << log;
  EXPECT_EQ(1u, tool.calls_with("[startvm]").size()) << log;
  EXPECT_EQ("disk", tool.dir().read("vm_image.vdi"));
  EXPECT_NE(std::string::npos, log.find(" A command of the VM's creation gave no answer: VM "
                                        "zorva_0123456789abcdef is removed and created afresh.\n"))
      << log;
}

// The record is creation's last step: a stale one goes first, and a creation
// that stops part-way leaves none; the clean-up removes it with the VM.
TEST(CreateVm, RecordOfTheCompletedCreationIsItsLastStep) {
  {
    FakeVBoxManage tool;
    // Left by an earlier creation. If it stayed, the half-made VM below would pass for a complete
    // one on the next run.
    tool.dir().write(kCreationMark, std::string(kVm) + "\n");
    // The disk cannot be attached, so creation stops after the VM has been registered but before
    // its last step.
    tool.answer("storageattach", FakeVBoxManage::read_data("invalid_arg.txt"));
    VM_CONTROL vm;
    basic_job(vm);
    testing::internal::CaptureStderr();
    EXPECT_NE(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file_exists(tool.dir().file(kCreationMark).c_str()));
  }
  FakeVBoxManage tool;
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
  EXPECT_EQ(std::string(kVm) + "\n", tool.dir().read(kCreationMark));
  // The clean-up takes the record away together with the VM. Its messages fall into the same
  // capture that began before the creation.
  vm.clean_up_vm(STOP_TOKEN::never());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(file_exists(tool.dir().file(kCreationMark).c_str()));
  // A record names its VM: another VM's record does not count.
  FakeVBoxManage other;
  other.dir().write(kCreationMark, "zorva_fedcba9876543210\n");
  other.answer("showvminfo", kPoweroff);
  VM_CONTROL registered;
  basic_job(registered);
  // The VM is registered and a record exists, but the name in it differs, so the VM is treated as
  // incomplete and made anew.
  EXPECT_NE(std::string::npos, register_only(registered).find("was not completely created"));
}

// Whatever stands where the record goes in a fresh slot, or where it is
// written first, is cleared and the record written, a link removed and its
// target left alone; a record that cannot be written at all does not fail a
// VM that is complete.
TEST(CreateVm, AnythingInTheRecordsPlaceIsClearedAndNeverFailsTheCreation) {
  // Lives through all the cases, so damage done through a link in one of them is still visible in
  // the checks of the next.
  TempDir outside;
  mkdir(outside.file("kept").c_str(), 0755);
  outside.write("kept/file", "keep");
  // The record is written under this name first and then moved into place, so an obstacle here
  // would block it just as well as one at the final name.
  const std::string tmp = std::string(kCreationMark) + ".tmp";
  struct Case {
    const char* what;
    // Puts the obstacle into the slot before the creation starts.
    std::function<void(const TempDir& slot)> plant;
    // False for the cases in which the write of the record is made to fail; the VM must come out
    // complete all the same.
    bool recorded;
  } cases[] = {
      {"a directory with a file in it",
       [](const TempDir& slot) {
         mkdir(slot.file(kCreationMark).c_str(), 0755);
         mkdir(slot.file(std::string(kCreationMark) + "/inner").c_str(), 0755);
         slot.write(std::string(kCreationMark) + "/inner/x", "x");
       },
       true},
      {"a FIFO", [](const TempDir& slot) { mkfifo(slot.file(kCreationMark).c_str(), 0644); },
       true},
      {"a link to a file outside the slot",
       [&](const TempDir& slot) {
         symlink(outside.file("kept/file").c_str(), slot.file(kCreationMark).c_str());
       },
       true},
      {"a link to a directory outside the slot",
       [&](const TempDir& slot) {
         symlink(outside.file("kept").c_str(), slot.file(kCreationMark).c_str());
       },
       true},
      {"a dangling link",
       [](const TempDir& slot) { symlink("/nonexistent", slot.file(kCreationMark).c_str()); },
       true},
      {"a directory where the record is written first",
       [&](const TempDir& slot) {
         mkdir(slot.file(tmp).c_str(), 0755);
         slot.write(tmp + "/x", "x");
       },
       true},
      // The slot's record answers for the mark.
      {"a write that fails", [](const TempDir&) {}, false},
      {"a write that fails, and the slot's record cannot be written",
       [](const TempDir& slot) { mkdir(slot.file("vmtender_slot.txt").c_str(), 0755); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVBoxManage tool;
    c.plant(tool.dir());
    std::unique_ptr<ScopedFailingDurableWrite> failing;
    // Held by a pointer so that it is active only where wanted. It lasts to the end of this pass,
    // which also covers the look at the record below, and is gone before the next case.
    if (!c.recorded) failing.reset(new ScopedFailingDurableWrite(kCreationMark));
    VM_CONTROL vm;
    basic_job(vm);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm(capable_host(), STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    struct stat info;
    if (c.recorded) {
      // lstat does not follow links. With stat, a link left in place would pass for the regular
      // file it points to.
      ASSERT_EQ(0, lstat(tool.dir().file(kCreationMark).c_str(), &info));
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(std::string(kVm) + "\n", tool.dir().read(kCreationMark));
    } else {
      // Only when neither record holds the creation does the next run rebuild the VM.
      const bool in_slot_record = !is_dir(tool.dir().file("vmtender_slot.txt").c_str());
      // With the mark unwritten, the slot's record has to vouch for the creation. A directory in
      // that file's place rules this out, and then no record is left.
      EXPECT_EQ(vm.creation_mark_present(), in_slot_record);
      // The warning is due only when both records are missing; otherwise nothing is lost and the
      // log stays quiet.
      EXPECT_EQ(log.find(" WARNING: Could not record that the VM was created") == std::string::npos,
                in_slot_record)
          << log;
    }
    // Clearing the record's place must remove a link itself and not reach through it into the
    // directory or file outside.
    EXPECT_EQ("keep", outside.read("kept/file"));
  }
}

// ---- teardown ----

// A standalone run (keep_disk_image) closes the job's own media and deletes
// none of them: they are the administrator's files. The floppy image is ours.
TEST(DeregisterVm, MediaClosedByJobSettings) {
  struct Case {
    // The ISO image replaces the slot's disk image as the medium to close, and the cache disk
    // counts only together with it: with cache alone, just vm_image.vdi is closed. keep_disk_image
    // takes --delete away from disk and ISO media, but not from the floppy image.
    bool iso, cache, floppy, delete_media, keep_disk_image;
    // The closemedium commands in order: ISO or disk image, then cache disk, then floppy.
    std::vector<std::string> closed;
  } cases[] = {
      {false, false, false, true, false, {"closemedium disk \"SLOT/vm_image.vdi\" --delete "}},
      {false, false, false, false, false, {"closemedium disk \"SLOT/vm_image.vdi\" "}},
      {true,
       false,
       true,
       true,
       false,
       {"closemedium dvd \"SLOT/vm_isocontext.iso\" --delete ",
        "closemedium floppy \"SLOT/vm_floppy_3.img\" --delete "}},
      {false, true, false, true, false, {"closemedium disk \"SLOT/vm_image.vdi\" --delete "}},
      {true,
       true,
       false,
       false,
       false,
       {"closemedium dvd \"SLOT/vm_isocontext.iso\" ", "closemedium disk \"SLOT/vm_cache.vdi\" "}},
      {false, false, true, true, true,
       {"closemedium disk \"SLOT/vm_image.vdi\" ",
        "closemedium floppy \"SLOT/vm_floppy_3.img\" --delete "}},
      {true, true, false, true, true,
       {"closemedium dvd \"SLOT/vm_isocontext.iso\" ", "closemedium disk \"SLOT/vm_cache.vdi\" "}},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer_file("snapshot.list", "snapshot_list.txt");
    tool.answer("unregistervm", "(0x80bb0001)\n");  // failures do not stop the clean-up
    VM_CONTROL vm;
    basic_job(vm);
    // Set by hand, because deregister_vm works on vm_name and no creation ran here to fill it.
    vm.vm_name = kVm;
    vm.vbox_version = "4.2.0";  // no bandwidth group
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    vm.enable_floppyio = c.floppy;
    vm.keep_disk_image = c.keep_disk_image;
    vm.iso_image_file = "vm_isocontext.iso";
    vm.cache_disk_file = "vm_cache.vdi";
    vm.floppy_image_file = "vm_floppy_3.img";
    testing::internal::CaptureStderr();
    // The removal's code is the result; the media are closed all the same.
    EXPECT_EQ(static_cast<int>(0x80BB0001u), vm.deregister_vm(c.delete_media, STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed(tool);
    const std::string v = "\"zorva_0123456789abcdef\"";
    // The order matters: snapshots go first, as they hold on to the disks, then the controllers,
    // which detaches the media, then the VM itself. A medium can be closed only when no VM holds
    // it.
    std::vector<std::string> expected = {
        "snapshot " + v + " list ",
        "snapshot " + v + " delete \"3d2c8d1a-4e5f-6071-acbd-2e3f4a5b6c7d\" ",
        "snapshot " + v + " delete \"2e1b7c0f-3d4e-5f60-9bac-1d2e3f4a5b6c\" ",
        "snapshot " + v + " delete \"1f0a6b9e-2c3d-4e5f-8a9b-0c1d2e3f4a5b\" ",
        "storagectl " + v + " --name \"Hard Disk Controller\" --remove ",
    };
    if (c.floppy) expected.push_back("storagectl " + v + " --name \"Floppy Controller\" --remove ");
    // Passing --delete is harmless to kept media at this point, since removing the controllers has
    // already detached them.
    expected.push_back("unregistervm " + v + " --delete ");
    expected.insert(expected.end(), c.closed.begin(), c.closed.end());
    EXPECT_EQ(expected, lines);
    // The clean-up steps are quiet calls, so even the refused removal is not reported as an error
    // by the runner.
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
  }
}

TEST(DeregisterVm, KeptMediaAreNeverDeletedWithAVmStillHoldingThem) {
  // unregistervm --delete deletes what is still attached: when the disk's
  // controller could not be removed, only the clean-up at the end of a job
  // (which deletes the media anyway) may pass it.
  struct Case {
    bool delete_media, keep_disk_image;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    const bool delete_media = c.delete_media;
    FakeVBoxManage tool;
    tool.answer_file("snapshot.list", "snapshot_none.txt");
    // The controller cannot be removed, so the disk stays attached to the VM while it is being
    // unregistered.
    tool.answer("storagectl", "VBoxManage: error: The machine is already locked (0x80bb0007)\n");
    VM_CONTROL vm;
    basic_job(vm);
    vm.vm_name = kVm;
    vm.vbox_version = "4.2.0";
    vm.keep_disk_image = c.keep_disk_image;
    testing::internal::CaptureStderr();
    vm.deregister_vm(delete_media, STOP_TOKEN::never());
    testing::internal::GetCapturedStderr();
    const std::string unregister = "unregistervm \"zorva_0123456789abcdef\" ";
    // Only delete_media without keep_disk_image gives --delete. With {true, true} the disk belongs
    // to somebody else, so the VM is unregistered without it.
    const std::string expected =
        delete_media && !c.keep_disk_image ? unregister + "--delete " : unregister;
    std::vector<std::string> lines = replayed(tool);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), expected)) << delete_media;
    // Counts every form of the command. Without this a further call with --delete next to the
    // expected one would go unnoticed.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("unregistervm", 0) == 0;
              }));
  }
}

// The clean-up is done only once VirtualBox knows the VM no more: a removal
// that hung, or whose tool could not be started, is tried again; one that
// VirtualBox refuses, or that hangs again, is the result, and the record of
// the creation stays for the run that completes the clean-up.
TEST(CleanUpVm, DoneOnlyOnceTheVmIsGone) {
  struct Case {
    const char* what;
    std::function<void(FakeVBoxManage&)> fault;
    // The result of clean_up_vm, where 0 stands for a VM that VirtualBox no longer knows.
    int code;
  } cases[] = {
      {"removed", [](FakeVBoxManage&) {}, 0},
      {"a removal that hung once", [](FakeVBoxManage& t) { t.hang_call("unregistervm", 1); }, 0},
      {"a tool that could not start for a while",
       [](FakeVBoxManage& t) { t.unstartable_until_sleep(3); }, 0},
      {"a removal refused",
       [](FakeVBoxManage& t) { t.answer_file("unregistervm", "session_locked.txt"); },
       VBOX_E_SESSION_LOCKED},
      {"a removal that hangs", [](FakeVBoxManage& t) { t.hang("unregistervm"); }, ERR_TIMEOUT},
      {"a VM whose settings VirtualBox cannot read, known by its UUID only",
       [](FakeVBoxManage& t) {
         t.answer_file("showvminfo", "showvminfo_inaccessible.txt");
         // The first removal, made by name, is told that there is no such VM. It has to be
         // repeated with the UUID from the inaccessible VM's entry.
         t.answer_call("unregistervm", 1, FakeVBoxManage::read_data("showvminfo_not_found.txt"));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVBoxManage tool;
    // This answer has to end with the removal: the clean-up looks for the VM again and believes
    // that look more than the code of unregistervm.
    tool.answer("showvminfo", kPoweroff);  // registered until it is unregistered
    mark_created(tool);
    VM_CONTROL vm;
    basic_job(vm);
    vm.vm_name = kVm;
    // Keeps the hanging cases short; the case that keeps hanging runs into this limit twice.
    vm.clean_up_step_time_limit = 0.3;
    // Planted after the ordinary answers, because one case gives showvminfo a different one.
    c.fault(tool);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.code, vm.clean_up_vm(STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.code == 0, tool.vm_unregistered());
    // The record outlives a failed clean-up, so the next run recognises the VM as complete and can
    // finish removing it.
    EXPECT_EQ(c.code != 0, file_exists(tool.dir().file(kCreationMark).c_str()));
    if (c.code != 0) {
      EXPECT_NE(std::string::npos, log.find(" ERROR: VM zorva_0123456789abcdef is still registered"))
          << log;
    }
  }
}

// No VM holds the image, so nothing has to be taken apart and only the media are released.
TEST(RemoveStaleRegistration, ImageHeldByNoVmOnlyClosesMedia) {
  FakeVBoxManage tool;
  tool.answer_file("showhdinfo", "showhdinfo_free.txt");
  // Closing the ISO image fails at each attempt. That must neither change the result nor keep the
  // cache disk from being closed.
  tool.answer("closemedium.dvd", "(0x80bb000c)\n");
  VM_CONTROL vm;
  basic_job(vm);
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.iso_image_file = "vm_isocontext.iso";
  vm.cache_disk_file = "vm_cache.vdi";
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.remove_stale_registration(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = replayed(tool);
  // One query, one close of the disk image, six attempts at the ISO image and one close of the
  // cache disk make nine.
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("closemedium disk \"SLOT/vm_image.vdi\" ", lines[1]);
  for (int i = 2; i < 8; ++i) EXPECT_EQ("closemedium dvd \"SLOT/vm_isocontext.iso\" ", lines[i]);
  EXPECT_EQ("closemedium disk \"SLOT/vm_cache.vdi\" ", lines[8]);
  // Five pauses lie between the six attempts at the ISO image; the other commands succeed at once.
  EXPECT_EQ(5u, recorded_sleeps().size());
}

TEST(RemoveStaleRegistration, CutIdNamesNoVm) {
  FakeVBoxManage tool;
  // The answer ends in the middle of the UUID, with no closing bracket. A cut id could fit the
  // wrong VM or none, so it must not be used in a command.
  tool.answer("showhdinfo", "In use by VMs:  zorva_old (UUID: 6b0c3c2e-1d2e");
  VM_CONTROL vm;
  basic_job(vm);
  vm.vm_name = kVm;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vm.remove_stale_registration(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  // Without a usable id the image is only closed; no snapshot, storagectl or unregistervm command
  // is run.
  const std::vector<std::string> expected = {"showhdinfo \"SLOT/vm_image.vdi\" ",
                                             "closemedium disk \"SLOT/vm_image.vdi\" "};
  EXPECT_EQ(expected, replayed(tool));
  EXPECT_EQ(kVm, vm.vm_name);
}

TEST(RemoveStaleRegistration, FailingQueryIsReturned) {
  FakeVBoxManage tool;
  tool.answer_file("showhdinfo", "showhdinfo_unknown.txt");
  VM_CONTROL vm;
  basic_job(vm);
  testing::internal::CaptureStderr();
  // When the disk cannot be queried there is no telling who holds it, so the query's code is
  // returned to the caller.
  EXPECT_EQ(static_cast<int>(0x80BB0004u), vm.remove_stale_registration(STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  // For the plain question the same failure means no: a disk VirtualBox cannot look up is not
  // registered.
  EXPECT_FALSE(vm.disk_image_registered(STOP_TOKEN::never()));
}

}  // namespace
