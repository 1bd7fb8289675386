// Finding QEMU and reading its version, with stand-ins for its programs
// named through the environment as a host with QEMU outside PATH names them.
#include "qemu/qemu_installation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/error_codes.h"
#include "qemu/qemu_control.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(QemuInstallation, VersionIsReadFromTheFirstLine) {
  struct {
    const char* output;
    const char* version;  // "" when none is read
    int major, minor;
  } cases[] = {
      {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\nCopyright (c) 2003-2022 "
       "Fabrice Bellard\n",
       "7.2.22", 7, 2},
      {"QEMU emulator version 5.2.0 (Debian 1:5.2+dfsg-11+deb11u3)\n", "5.2.0", 5, 2},
      {"QEMU emulator version 6.2.0 (qemu-kvm-6.2.0-11.module+el8.6.0+16538+01ea313d.6)\n",
       "6.2.0", 6, 2},
      {"QEMU emulator version 10.0\n", "10.0", 10, 0},
      {"qemu-system-x86_64: unknown option\n", "", 0, 0},
      {"QEMU emulator\nversion 7.2.0\n", "", 0, 0},  // not on the first line
      {"QEMU emulator version x.y\n", "", 0, 0},
  };
  for (const auto& c : cases) {
    std::string version;
    int major = 0, minor = 0;
    EXPECT_EQ(parse_qemu_version(c.output, version, major, minor), *c.version != '\0') << c.output;
    EXPECT_EQ(version, c.version) << c.output;
    EXPECT_EQ(major, c.major) << c.output;
    EXPECT_EQ(minor, c.minor) << c.output;
  }
}

// A QEMU older than 6.0 refuses -action: the task must wait for a host
// that can run it (detection fails, which postpones it), never fail for good.
TEST(QemuInstallation, ProgramsNamedByTheEnvironmentAndAVersionTooOldAreTold) {
  TempDir dir;
  // Each prints its version line; one built without seccomp refuses -sandbox.
  auto program = [&](const std::string& name, const std::string& version_line,
                     bool sandbox = true) {
    std::string refusal = sandbox ? "" : "[ \"$1\" = -sandbox ] && exit 1\n";
    std::string path = dir.write(name, "#!/bin/sh\n" + refusal + "echo '" + version_line + "'\n");
    chmod(path.c_str(), 0755);
    return path;
  };
  const std::string img = program("qemu-img-7", "qemu-img version 7.2.0");
  setenv("VMTENDER_QEMU_IMG", img.c_str(), 1);
  struct {
    std::string qemu;
    const char* problem;  // "" when QEMU can run tasks
    bool sandbox;
  } cases[] = {
      {program("qemu-kvm-7", "QEMU emulator version 7.2.0"), "", true},
      {program("qemu-kvm-6", "QEMU emulator version 6.0.1", false), "", false},
      {program("qemu-kvm-5", "QEMU emulator version 5.2.0 (Debian 1:5.2+dfsg-11+deb11u3)"),
       "is too old: vmtender needs 6.0 or later", true},
      {program("qemu-kvm-mute", ""), "--version did not give its version", true},
      {dir.file("missing"), "VMTENDER_QEMU names", false},
  };
  for (const auto& c : cases) {
    setenv("VMTENDER_QEMU", c.qemu.c_str(), 1);
    QEMU_INSTALLATION found = find_qemu_installation(STOP_TOKEN::never());
    if (*c.problem == '\0') {
      EXPECT_EQ(found.problem, "") << c.qemu;
      EXPECT_EQ(found.qemu, c.qemu);
      EXPECT_EQ(found.qemu_img, img);
      EXPECT_EQ(found.sandbox, c.sandbox) << c.qemu;
    } else {
      EXPECT_NE(found.problem.find(c.problem), std::string::npos) << c.qemu << ": " << found.problem;
    }
    QEMU_CONTROL vm;
    testing::internal::CaptureStderr();
    int rc = vm.prepare_environment(STOP_TOKEN::never());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, *c.problem == '\0' ? 0 : ERR_NOT_FOUND) << log;
    if (*c.problem == '\0') {
      EXPECT_EQ(vm.qemu_program, c.qemu);
    }
  }
  unsetenv("VMTENDER_QEMU");
  unsetenv("VMTENDER_QEMU_IMG");
}

}  // namespace
