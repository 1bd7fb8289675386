/*
 * Checks the argument vector that qemu_command_line builds from a QEMU_LAUNCH, without running
 * QEMU. One filled-in launch is the common base, which a test uses as it is or after changing the
 * fields it is about. Options are then looked up by name, so their order on the command line is
 * free except where a test looks at the first or last word. Comparing the full list of an option's
 * values also catches a repeated or extra one, while a search in that list only asks that one
 * value is there.
 */
#include "qemu/qemu_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every value that follows the option in the argument vector.
std::vector<std::string> values_of(const std::vector<std::string>& args,
                                   const std::string& option) {
  std::vector<std::string> values;
  // Written as i + 1 so that an empty vector ends the loop at once (size() - 1 would wrap around)
  // and an option standing last, without a value, is passed over.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) values.push_back(args[i + 1]);
  }
  return values;
}

// Matches whole words only: "-S" is not found in "-smp", nor a path inside a longer value.
bool has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Fields not set here keep their defaults, and the first test relies on them: tcg, the disk on
// ide.0, a network device and a paused start.
QEMU_LAUNCH full_launch() {
  QEMU_LAUNCH launch;
  launch.name = "zorva_0123456789abcdef";
  launch.memory_mb = 2048;
  launch.cpu_count = 2;
  launch.disk_file = "/slot/zorva_0123456789abcdef/disk.qcow2";
  launch.floppy_file = "/slot/vm_floppy.img";
  launch.share_dir = "/slot/shared";
  // Host port, guest port, remote or not: the second becomes "hostfwd=tcp::2222-:22", with no host
  // address and so open on all of them.
  launch.port_forwards = {{8080, 80, false}, {2222, 22, true}};
  launch.vnc_display = 30000;
  launch.qmp_socket = "/slot/zorva_0123456789abcdef/qmp.sock";
  launch.guest_frames_socket = "net-guest.sock";
  launch.passed_frames_fifo = "net-pass.fifo";
  launch.pid_file = "/slot/zorva_0123456789abcdef/qemu.pid";
  launch.sandbox = true;
  return launch;
}

TEST(QemuCommandLine, JobWithEverything) {
  std::vector<std::string> args = qemu_command_line(full_launch());
  EXPECT_EQ(args[0], "qemu-system-x86_64");
  EXPECT_EQ(values_of(args, "-accel"), std::vector<std::string>{"tcg"});
  EXPECT_EQ(values_of(args, "-m"), std::vector<std::string>{"2048"});
  EXPECT_EQ(values_of(args, "-smp"), std::vector<std::string>{"2"});
  EXPECT_EQ(values_of(args, "-sandbox"),
            std::vector<std::string>{
                "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"});
  EXPECT_EQ(values_of(args, "-drive"),
            (std::vector<std::string>{
                "file=/slot/zorva_0123456789abcdef/disk.qcow2,format=qcow2,if=none,id=disk0,"
                "node-name=disk0-qcow2",
                "file=/slot/vm_floppy.img,format=raw,if=floppy,readonly=on"}));
  EXPECT_TRUE(has(values_of(args, "-device"), "ide-hd,drive=disk0,bus=ide.0"));
  EXPECT_EQ(values_of(args, "-virtfs"),
            std::vector<std::string>{
                "local,path=/slot/shared,mount_tag=shared,security_model=none,id=share0"});
  // Forwards listen on the loopback address unless the rule is a remote one.
  // The network is the one the relay's rule knows, without IPv6, and every
  // frame the guest sends goes to the relay.
  EXPECT_EQ(values_of(args, "-netdev"),
            std::vector<std::string>{
                "user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3,ipv6=off,"
                "hostfwd=tcp:127.0.0.1:8080-:80,hostfwd=tcp::2222-:22"});
  // With wait=off QEMU starts without waiting for a client to connect to the socket.
  EXPECT_TRUE(has(values_of(args, "-chardev"),
                  "socket,id=netguest,path=net-guest.sock,server=on,wait=off"));
  EXPECT_TRUE(has(values_of(args, "-chardev"), "pipe,id=netpass,path=net-pass.fifo"));
  // The filter finds its ends by id, so net0, netguest and netpass must match the ids given to
  // -netdev and -chardev.
  EXPECT_EQ(values_of(args, "-object"),
            std::vector<std::string>{
                "filter-redirector,id=netfilter,netdev=net0,queue=rx,outdev=netguest,indev=netpass"});
  EXPECT_EQ(values_of(args, "-vnc"), std::vector<std::string>{"127.0.0.1:30000"});
  EXPECT_FALSE(has(args, "-display"));
  // QEMU exits with twice the value written to this port plus one: a guest's 42 becomes status 85.
  EXPECT_TRUE(has(values_of(args, "-device"), "isa-debug-exit,iobase=0xf4,iosize=0x04"));
  EXPECT_EQ(values_of(args, "-serial"), std::vector<std::string>{"chardev:console0"});
  // Pausing keeps the QEMU process and its monitor there after the guest shuts down or panics.
  EXPECT_EQ(values_of(args, "-action"), std::vector<std::string>{"shutdown=pause,panic=pause"});
  EXPECT_EQ(
      values_of(args, "-qmp"),
      std::vector<std::string>{"unix:/slot/zorva_0123456789abcdef/qmp.sock,server=on,wait=off"});
  EXPECT_EQ(values_of(args, "-pidfile"),
            std::vector<std::string>{"/slot/zorva_0123456789abcdef/qemu.pid"});
  EXPECT_EQ(args.back(), "-S");
  // Our child, so that its exit code can be read and it ends with vmtender
  // (a daemonized QEMU would escape the parent-death signal).
  EXPECT_FALSE(has(args, "-daemonize"));
}

TEST(QemuCommandLine, IsoModeOnSataWithKvmAndNoNetwork) {
  QEMU_LAUNCH launch = full_launch();
  launch.use_kvm = true;
  launch.disk_bus = "sata";
  launch.disk_file = "";
  launch.iso_file = "/slot/boot.iso";
  launch.floppy_file = "";
  launch.share_dir = "";
  // The port forwards of the base launch stay set, yet neither a -netdev nor a filter object may
  // appear.
  launch.network_device = false;
  launch.sandbox = false;  // a QEMU built without seccomp
  // A negative display means no VNC, and "-display none" is expected in its place.
  launch.vnc_display = -1;
  launch.start_paused = false;
  std::vector<std::string> args = qemu_command_line(launch);
  EXPECT_EQ(values_of(args, "-accel"), std::vector<std::string>{"kvm"});
  EXPECT_EQ(values_of(args, "-cpu"), std::vector<std::string>{"host"});
  EXPECT_EQ(values_of(args, "-drive"),
            std::vector<std::string>{
                "file=/slot/boot.iso,format=raw,if=none,media=cdrom,readonly=on,id=cdrom0"});
  EXPECT_TRUE(has(values_of(args, "-device"), "ahci,id=ahci0"));
  EXPECT_TRUE(has(values_of(args, "-device"), "ide-cd,drive=cdrom0,bus=ahci0.1"));
  EXPECT_FALSE(has(args, "-netdev"));
  EXPECT_FALSE(has(args, "-object"));
  EXPECT_FALSE(has(args, "-virtfs"));
  EXPECT_FALSE(has(args, "-sandbox"));
  EXPECT_EQ(values_of(args, "-display"), std::vector<std::string>{"none"});
  EXPECT_NE(args.back(), "-S");
}

TEST(QemuCommandLine, CommasInPathsAreDoubled) {
  QEMU_LAUNCH launch = full_launch();
  // QEMU splits option values at commas and reads a doubled one as a literal comma. Undoubled,
  // this path would end at "/slots/a" and the rest would be taken for a format option.
  launch.disk_file = "/slots/a,format=raw/disk.qcow2";
  launch.share_dir = "/slots/a,b";
  std::vector<std::string> args = qemu_command_line(launch);
  EXPECT_EQ(values_of(args, "-drive")[0],
            "file=/slots/a,,format=raw/disk.qcow2,format=qcow2,if=none,id=disk0,"
            "node-name=disk0-qcow2");
  EXPECT_EQ(values_of(args, "-virtfs")[0],
            "local,path=/slots/a,,b,mount_tag=shared,security_model=none,id=share0");
}

}  // namespace
