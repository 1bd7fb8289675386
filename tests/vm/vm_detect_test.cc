// Host and hypervisor detection against recorded VBoxManage output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/file_utils.h"
#include "records/app_init_data.h"
#include "tests/vm/fake_vboxmanage.h"
#include "vm/vm_control.h"

namespace {

// Checks how VM_CONTROL reads the text VBoxManage prints: version, guest additions path, host
// state and extension packs. Most tests load a FakeVBoxManage with canned answers keyed by
// command, call a VM_CONTROL method, then compare its return value, the fields it filled and,
// where warnings matter, the captured stderr. The version comparison needs no fake, since it works
// from vbox_version alone. State kept in the VM_CONTROL object links calls: a driver warning seen
// by detect_version must still affect a later check_host_ready. The last two tests run
// prepare_environment, which combines the queries with the choice of user home.
TEST(VersionText, NewerThanComparesThreeNumbers) {
  struct Case {
    const char* version;
    int major, minor, release;
    bool newer;
  } cases[] = {
      {"4.3.12r93733", 4, 3, 0, true},
      {"4.3.12r93733", 4, 3, 12, false},
      {"4.3.12r93733", 4, 2, 0, true},
      {"4.3.0", 4, 3, 0, false},
      {"4.2.1", 4, 2, 0, true},
      {"5.0.0", 4, 9, 9, true},
      {"4.10.0", 4, 9, 0, true},
      {"4.3", 4, 2, 0, false},  // two numbers only
      {"", 0, 0, 0, false},
      {"x4.3.1", 0, 0, 0, false},
      {"4..3", 0, 0, 0, false},
      {"99999999999999.1.1", 4, 0, 0, true},
  };
  // The comparison is strict and numeric: 4.3.12 is not newer than itself, and 4.10.0 beats 4.9.0
  // although "1" sorts before "9" as text. Text without three leading numbers is never newer, so
  // "4.3" fails even against 4.2.0. A first number too large for a 32-bit int must still count as
  // large rather than wrap to a negative value.
  for (const Case& c : cases) {
    VM_CONTROL vm;
    vm.vbox_version = c.version;
    EXPECT_EQ(c.newer, vm.version_newer_than(c.major, c.minor, c.release))
        << c.version << " vs " << c.major << "." << c.minor << "." << c.release;
  }
}

TEST(Detection, VersionLosesLineBreaksAndGuestAdditionsPathIsStripped) {
  FakeVBoxManage tool;
  tool.answer("--version", "4.3.12r93733\r\n");
  tool.answer_file("list.systemproperties", "systemproperties.txt");
  VM_CONTROL vm;
  EXPECT_EQ(0, vm.detect_version(STOP_TOKEN::never()));
  EXPECT_EQ("4.3.12r93733", vm.vbox_version);
  EXPECT_EQ(0, vm.find_guest_additions_iso(STOP_TOKEN::never()));
  EXPECT_EQ("/usr/share/virtualbox/VBoxGuestAdditions.iso", vm.guest_additions_iso);
  // The fake records each call with its arguments in brackets, in call order, so these lines also
  // pin the exact command lines.
  EXPECT_EQ("[--version]", tool.calls()[0]);
  EXPECT_EQ("[list][systemproperties]", tool.calls()[1]);
}

// Without its kernel driver VirtualBox prints a warning before the version
// (in the vendor's or a distribution's wording): the version is its own
// line, and the warning is the host problem, even when the host query that
// follows does not repeat it.
TEST(Detection, VersionComesFromItsOwnLineAndADriverWarningBeforeItIsAHostProblem) {
  struct Case {
    const char* sample;
    const char* version;
    const char* warning;  // the host problem logged, or null
  } cases[] = {
      {"version.txt", "4.3.12r93733", nullptr},
      {"version_after_vboxdrv_warning.txt", "6.1.10r138449",
       "WARNING: The vboxdrv kernel module is not loaded.\n"},
      {"version_after_vboxdrv_device_warning_ubuntu.txt", "6.1.16_Ubuntur140961",
       "WARNING: The character device /dev/vboxdrv does not exist.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    FakeVBoxManage tool;
    tool.answer_file("--version", c.sample);
    // This host answer is the one HostReadiness accepts as ready, so a "not ready" result below
    // can only come from the warning detect_version met earlier. Both calls must therefore use the
    // same VM_CONTROL.
    tool.answer_file("list.hostinfo", "hostinfo.txt");
    VM_CONTROL vm;
    EXPECT_EQ(0, vm.detect_version(STOP_TOKEN::never()));
    EXPECT_EQ(c.version, vm.vbox_version);
    // A suffix after the third number must not spoil the parse: "6.1.16_Ubuntur140961" still
    // compares as 6.1.16.
    EXPECT_TRUE(vm.version_newer_than(4, 3, 0));
    std::string reason;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.warning == nullptr, vm.check_host_ready(reason, STOP_TOKEN::never()));
    std::string log = testing::internal::GetCapturedStderr();
    if (c.warning) {
      EXPECT_EQ("Please update/recompile VirtualBox kernel drivers.", reason);
      // The leading space requires the warning to follow other text on its log line instead of
      // starting it.
      EXPECT_NE(std::string::npos, log.find(std::string(" ") + c.warning)) << log;
      EXPECT_NE(std::string::npos,
                log.find(" WARNING: Please update/recompile VirtualBox kernel drivers.\n"));
    } else {
      EXPECT_EQ("", log);
    }
  }
}

TEST(Detection, GuestAdditionsMissingOrBlank) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  // A marker value that tells two failures apart. Output without the ISO line leaves the field as
  // it was, while a line with a blank value clears it; both return ERR_NOT_FOUND.
  vm.guest_additions_iso = "kept";
  tool.answer("list.systemproperties", "API version: 4_3\n");
  EXPECT_EQ(ERR_NOT_FOUND, vm.find_guest_additions_iso(STOP_TOKEN::never()));
  EXPECT_EQ("kept", vm.guest_additions_iso);
  tool.answer("list.systemproperties", "Default Guest Additions ISO:     \n");
  EXPECT_EQ(ERR_NOT_FOUND, vm.find_guest_additions_iso(STOP_TOKEN::never()));
  EXPECT_EQ("", vm.guest_additions_iso);
  tool.answer("list.systemproperties", "Default Guest Additions ISO: /a b/c.iso");  // no line feed
  EXPECT_EQ(0, vm.find_guest_additions_iso(STOP_TOKEN::never()));
  EXPECT_EQ("/a b/c.iso", vm.guest_additions_iso);
}

TEST(Detection, HostReadiness) {
  struct Case {
    std::string output;
    bool ready;
    const char* reason;
    std::vector<const char*> warnings;
  } cases[] = {
      {FakeVBoxManage::read_data("hostinfo.txt"), true, "", {}},
      {"",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
        "WARNING: Communication with VM Hypervisor failed.\n"}},
      {"Host Information:\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed.\n"}},
      {FakeVBoxManage::read_data("hostinfo_no_vboxdrv.txt"),
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The vboxdrv kernel module is not loaded.\n",
        "WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
      // A distribution's package words it after the device it checks.
      {FakeVBoxManage::read_data("hostinfo_no_vboxdrv_device_ubuntu.txt"),
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The character device /dev/vboxdrv does not exist.\n",
        "WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
  };
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    // The empty row registers no answer at all, and it expects an extra "Possibly Out of Memory"
    // warning that the header-only output does not.
    if (!c.output.empty()) tool.answer("list.hostinfo", c.output);
    VM_CONTROL vm;
    std::string reason;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.ready, vm.check_host_ready(reason, STOP_TOKEN::never())) << c.output;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.reason, reason);
    for (const char* warning : c.warnings) EXPECT_NE(std::string::npos, log.find(warning)) << log;
    // A ready host must log nothing, not merely lack the known warnings.
    if (c.warnings.empty()) {
      EXPECT_EQ("", log);
    }
  }
}

TEST(Detection, ExtensionPack) {
  FakeVBoxManage tool;
  VM_CONTROL vm;
  tool.answer_file("list.extpacks", "extpacks.txt");
  EXPECT_TRUE(vm.vrde_extension_pack_installed(STOP_TOKEN::never()));
  tool.answer_file("list.extpacks", "extpacks_7_1.txt");  // the pack's name since 7.1
  EXPECT_TRUE(vm.vrde_extension_pack_installed(STOP_TOKEN::never()));
  tool.answer_file("list.extpacks", "extpacks_none.txt");
  EXPECT_FALSE(vm.vrde_extension_pack_installed(STOP_TOKEN::never()));
  // An otherwise good listing that carries an error code must count as no pack, so the failure
  // outranks the matching name.
  tool.answer("list.extpacks", FakeVBoxManage::read_data("extpacks.txt") + "(0x80bb0001)\n");
  EXPECT_FALSE(vm.vrde_extension_pack_installed(STOP_TOKEN::never()));
}

// Environment variables of one test, put back afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the test. The old value is copied into a string first,
  // because the pointer from getenv may go stale once setenv or unsetenv runs.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Separates a variable that was unset from one set to an empty string, which old_ alone could
  // not do.
  bool had_;
  std::string old_;
};

TEST(Detection, UserHomeChoice) {
  struct Case {
    const char* vbox_user_home;
    const char* home;
    bool sandbox;
    const char* expected;  // "<project>" stands for the project-based path
    bool exported;
  } cases[] = {
      {"/srv/vbox", "/home/v", false, "/srv/vbox", false},
      {nullptr, "/home/v", false, "/home/v/.VirtualBox", false},
      {"/srv/vbox", "/home/v", true, "<project>", true},
      {"/srv/vbox", nullptr, false, "<project>", true},
  };
  // VBOX_USER_HOME wins, then HOME with "/.VirtualBox" added. A sandbox or a missing HOME forces
  // the project-based path, even when VBOX_USER_HOME is set.
  for (const Case& c : cases) {
    FakeVBoxManage tool;
    tool.answer("--version", "4.3.12\n");
    tool.answer_file("list.systemproperties", "systemproperties.txt");
    // prepare_environment may itself change this variable, so the guard also keeps one row's
    // export from leaking into the next.
    ScopedEnv user_home("VBOX_USER_HOME", c.vbox_user_home);
    ScopedEnv home("HOME", c.home);
    APP_INIT_DATA aid;
    const std::string project = tool.dir().file("projects/example");
    // The expected path passes through "projects/example/..", which resolves only if the project
    // directory exists.
    ASSERT_EQ(0, system(("mkdir -p '" + project + "'").c_str()));
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s", project.c_str());
    aid.using_sandbox = c.sandbox;
    VM_CONTROL vm;
    EXPECT_EQ(0, vm.prepare_environment(aid, STOP_TOKEN::never()));
    const std::string expected =
        strcmp(c.expected, "<project>") == 0 ? project + "/../virtualbox" : c.expected;
    EXPECT_EQ(expected, vm.vbox_user_home);
    const char* now = getenv("VBOX_USER_HOME");
    if (c.exported) {
      ASSERT_NE(nullptr, now);
      EXPECT_EQ(expected, now);
      // The mkdir above did not create the "virtualbox" directory, so prepare_environment has to.
      EXPECT_TRUE(file_exists(expected.c_str()));
    } else if (c.vbox_user_home) {
      // When nothing is exported, the variable must stay exactly as the row set it.
      EXPECT_STREQ(c.vbox_user_home, now);
    } else {
      EXPECT_EQ(nullptr, now);
    }
    EXPECT_EQ("4.3.12", vm.vbox_version);
  }
}

TEST(Detection, PrepareEnvironmentStopsAtAFailedVersionQuery) {
  FakeVBoxManage tool;
  // The hexadecimal code inside the printed text is what becomes the return value, here
  // VBOX_E_NO_SERVICE.
  tool.answer("--version", "VBoxManage: error: (0x80080005)\n");
  VM_CONTROL vm;
  testing::internal::CaptureStderr();
  APP_INIT_DATA aid;
  EXPECT_EQ(VBOX_E_NO_SERVICE, vm.prepare_environment(aid, STOP_TOKEN::never()));
  testing::internal::GetCapturedStderr();
  // The guest additions query comes after the version query, so its absence from the recorded
  // calls shows the early return.
  EXPECT_TRUE(tool.calls_with("systemproperties").empty());
}

}  // namespace
