// What a disk image from the slot may be before QEMU VM control copies it
// into the VM's qcow2 disk. The image comes from the project or the
// volunteer's disk and is not trusted: qemu-img left to probe its format
// follows a qcow2's backing file or a VMDK descriptor's extents to any path
// of the host, and copies that file into the guest's disk. So the format is
// always named to qemu-img, and what `qemu-img info` reads of the image is
// checked here first: the expected format, no backing file, no external
// data file. Pure; qemu/qemu_control.cc runs qemu-img.
#pragma once

#include <string>

// The reason an image described by `qemu-img info --output=json` must not
// be used as a disk of the expected format ("vdi", "raw"), or "" when it may.
std::string disk_image_refusal(const std::string& info_json, const std::string& expected_format);
