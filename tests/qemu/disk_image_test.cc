// The check of a slot's disk image on what `qemu-img info --output=json`
// says of it (answers of QEMU 7.2's qemu-img, shortened, and of 8.0 and
// later, which list an image's child nodes): an image that
// would pull another host file into the guest's disk, or is not of the
// format named, is refused with its reason.
#include "qemu/disk_image.h"

#include <gtest/gtest.h>

namespace {

TEST(DiskImage, OnlyAPlainImageOfTheNamedFormatIsTaken) {
  struct {
    const char* what;
    const char* expected_format;
    const char* info;
    const char* refusal;  // "" when taken
  } cases[] = {
      {"a VDI", "vdi",
       R"({"virtual-size":1048576,"filename":"vm_image.vdi","cluster-size":1048576,)"
       R"("format":"vdi","actual-size":4096,"dirty-flag":false})",
       ""},
      // qemu-img 8.0 and later name every image's protocol node, the slot's
      // file itself, as its one child "file".
      {"a VDI with its protocol child", "vdi",
       R"({"children":[{"name":"file","info":{"children":[],"virtual-size":4096,)"
       R"("filename":"vm_image.vdi","format":"file","actual-size":4096,)"
       R"("format-specific":{"type":"file","data":{}},"dirty-flag":false}}],)"
       R"("virtual-size":1048576,"filename":"vm_image.vdi","cluster-size":1048576,)"
       R"("format":"vdi","actual-size":4096,"dirty-flag":false})",
       ""},
      {"a VDI with a second child", "vdi",
       R"({"children":[{"name":"file","info":{"format":"file"}},)"
       R"({"name":"extent.0","info":{"format":"file","filename":"/etc/shadow"}}],)"
       R"("format":"vdi"})",
       "it is made of further files"},
      {"a VDI whose child is no plain file", "vdi",
       R"({"children":[{"name":"file","info":{"format":"qcow2","filename":"x"}}],"format":"vdi"})",
       "it is made of further files"},
      {"a raw image where raw is named", "raw",
       R"({"virtual-size":100352,"filename":"x.img","format":"raw","actual-size":102400})", ""},
      {"random bytes probed as raw", "vdi",
       R"({"virtual-size":100352,"filename":"vm_image.vdi","format":"raw"})",
       "it is a raw image, not vdi"},
      {"a qcow2 on a host file", "vdi",
       R"({"backing-filename-format":"raw","virtual-size":512,"filename":"vm_image.vdi",)"
       R"("format":"qcow2","full-backing-filename":"/etc/shadow","backing-filename":"/etc/shadow"})",
       "it is a qcow2 image, not vdi"},
      {"a backing file in the expected format", "vdi",
       R"({"format":"vdi","backing-filename":"/home/volunteer/.ssh/id_rsa"})",
       "it names a backing file"},
      {"an external data file", "vdi",
       R"({"format":"vdi","format-specific":{"type":"vdi","data":{"data-file":"/etc/shadow"}}})",
       "it names an external data file"},
      {"a VMDK descriptor's extent", "vdi",
       R"({"format":"vdi","format-specific":{"type":"vmdk","data":{"create-type":"monolithicFlat",)"
       R"("extents":[{"virtual-size":4096,"filename":"/etc/shadow","format":"FLAT"}]}}})",
       "it is made of further files"},
      {"no JSON", "vdi", "qemu-img: Could not open", "qemu-img gave no description of it"},
      {"no format", "vdi", R"({"filename":"vm_image.vdi"})", "qemu-img could not tell its format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_image_refusal(c.info, c.expected_format), c.refusal) << c.what;
  }
}

}  // namespace
