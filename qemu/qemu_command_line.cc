#include "qemu/qemu_command_line.h"

#include "qemu/guest_packet_filter.h"
#include "qemu/qemu_installation.h"

const char kQemuConsoleDevice[] = "console0";
const char kQemuNetDevice[] = "net0";
const char kQemuDiskDevice[] = "disk0";
const char kQemuDiskNode[] = "disk0-qcow2";

std::string qemu_option_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    value += c;
    if (c == ',') value += ',';
  }
  return value;
}

std::vector<std::string> qemu_command_line(const QEMU_LAUNCH& launch) {
  std::vector<std::string> args = {
      launch.program, "-name", qemu_option_value(launch.name), "-nodefaults", "-no-user-config",
      "-machine",     "pc"};
  if (launch.use_kvm) {
    args.insert(args.end(), {"-accel", "kvm", "-cpu", "host"});
  } else {
    args.insert(args.end(), {"-accel", "tcg"});
  }
  if (launch.sandbox) args.insert(args.end(), {"-sandbox", kQemuSandbox});
  args.insert(args.end(), {"-m", std::to_string(launch.memory_mb), "-smp",
                           std::to_string(launch.cpu_count), "-rtc", "base=utc"});

  // Boot from the disk, else from the ISO image.
  args.insert(args.end(), {"-boot", "order=cd"});
  std::string bus = launch.disk_bus == "sata" ? "ahci0.0" : "ide.0";
  if (launch.disk_bus == "sata") args.insert(args.end(), {"-device", "ahci,id=ahci0"});
  std::string cdrom_bus = launch.disk_bus == "sata" ? "ahci0.1" : "ide.1";
  if (!launch.disk_file.empty()) {
    args.insert(args.end(),
                {"-drive",
                 "file=" + qemu_option_value(launch.disk_file) + ",format=qcow2,if=none,id=" +
                     kQemuDiskDevice + ",node-name=" + kQemuDiskNode,
                 "-device", "ide-hd,drive=" + std::string(kQemuDiskDevice) + ",bus=" + bus});
  }
  if (!launch.iso_file.empty()) {
    args.insert(args.end(), {"-drive",
                             "file=" + qemu_option_value(launch.iso_file) +
                                 ",format=raw,if=none,media=cdrom,readonly=on,id=cdrom0",
                             "-device", "ide-cd,drive=cdrom0,bus=" + cdrom_bus});
  }
  // Read-only to the guest: a writable raw floppy would block every snapshot.
  // The host still writes the image file, and the guest sees those writes.
  if (!launch.floppy_file.empty()) {
    args.insert(args.end(), {"-drive", "file=" + qemu_option_value(launch.floppy_file) +
                                           ",format=raw,if=floppy,readonly=on"});
  }
  if (!launch.share_dir.empty()) {
    args.insert(args.end(), {"-virtfs", "local,path=" + qemu_option_value(launch.share_dir) +
                                            ",mount_tag=shared,security_model=none,id=share0"});
  }
  if (launch.network_device) {
    // IPv6 is off: its host alias would be the host's ::1, out of the
    // relay's rule.
    std::string netdev = "user,id=" + std::string(kQemuNetDevice) + ",net=" + kGuestNetwork +
                         ",host=" + kGuestGateway + ",dns=" + kGuestNameServer + ",ipv6=off";
    for (const PORT_FORWARD& rule : launch.port_forwards) {
      netdev += ",hostfwd=tcp:" + std::string(rule.is_remote ? "" : "127.0.0.1") + ":" +
                std::to_string(rule.host_port) + "-:" + std::to_string(rule.guest_port);
    }
    args.insert(args.end(), {"-netdev", netdev, "-device",
                             "virtio-net-pci,netdev=" + std::string(kQemuNetDevice) + ",id=nic0"});
    // Every frame the guest sends (the network's receive queue) goes to the
    // relay instead, and what the relay passes back goes on from this filter.
    args.insert(args.end(),
                {"-chardev",
                 "socket,id=netguest,path=" + qemu_option_value(launch.guest_frames_socket) +
                     ",server=on,wait=off",
                 "-chardev", "pipe,id=netpass,path=" + qemu_option_value(launch.passed_frames_fifo),
                 "-object",
                 "filter-redirector,id=netfilter,netdev=" + std::string(kQemuNetDevice) +
                     ",queue=rx,outdev=netguest,indev=netpass"});
  }
  // The serial console goes into a file QEMU writes as the guest prints, so
  // nothing of it is lost when QEMU ends; the ring buffer is only the
  // device that takes it, bounded in QEMU's memory.
  args.insert(args.end(), {"-chardev",
                           "ringbuf,id=" + std::string(kQemuConsoleDevice) +
                               ",size=" + std::to_string(launch.console_ring_bytes) +
                               ",logfile=" + qemu_option_value(launch.console_file) +
                               ",logappend=off",
                           "-serial", "chardev:" + std::string(kQemuConsoleDevice)});
  // The guest's exit code: a value v written to port 0xf4 ends QEMU with
  // status (v << 1) | 1.
  args.insert(args.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  // A guest that powers off or panics leaves QEMU paused instead of gone, so
  // that its last console lines can still be read; the control ends it then.
  args.insert(args.end(), {"-device", "pvpanic", "-action", "shutdown=pause,panic=pause"});
  args.insert(args.end(), {"-vga", "std"});
  if (launch.vnc_display >= 0) {
    args.insert(args.end(), {"-vnc", "127.0.0.1:" + std::to_string(launch.vnc_display)});
  } else {
    args.insert(args.end(), {"-display", "none"});
  }
  args.insert(args.end(),
              {"-qmp", "unix:" + qemu_option_value(launch.qmp_socket) + ",server=on,wait=off",
               "-pidfile", launch.pid_file});
  if (launch.start_paused) args.push_back("-S");
  return args;
}
