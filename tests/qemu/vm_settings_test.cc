// The settings a QEMU VM keeps in its folder: what is written reads back,
// and a file cut short or of another form is no settings at all (the VM is
// then created anew rather than run with half its ports).
#include "qemu/vm_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(VmSettings, WrittenSettingsReadBackAndDamagedOnesAreRefused) {
  QEMU_VM_SETTINGS written;
  written.port_forwards = {{2222, 22, true}, {8080, 80, false}};
  written.remote_desktop_port = 5901;
  QEMU_VM_SETTINGS read;
  ASSERT_TRUE(parse_settings(settings_text(written), read));
  ASSERT_EQ(read.port_forwards.size(), 2u);
  EXPECT_EQ(read.port_forwards[0].host_port, 2222);
  EXPECT_TRUE(read.port_forwards[0].is_remote);
  EXPECT_EQ(read.port_forwards[1].guest_port, 80);
  EXPECT_FALSE(read.port_forwards[1].is_remote);
  EXPECT_EQ(read.remote_desktop_port, 5901);

  const char* damaged[] = {
      "forward=2222:22:1\nremote_desktop_port=59",  // cut short
      "forward=2222:22\nremote_desktop_port=0\n",    // a field missing
      "forward=2222\nremote_desktop_port=0\n",
      "forward=-1:22:0\nremote_desktop_port=0\n",    // out of range
      "forward=22 22:22:0\nremote_desktop_port=0\n",
      "remote_desktop_port=\n",
      "memory=128\n",                                // unknown key
  };
  for (const char* text : damaged) {
    QEMU_VM_SETTINGS untouched;
    untouched.remote_desktop_port = 7;
    EXPECT_FALSE(parse_settings(text, untouched)) << text;
    EXPECT_EQ(untouched.remote_desktop_port, 7) << text;
  }
}

}  // namespace
