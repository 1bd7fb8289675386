/*
 * Covers the text that is handed to the guest through a floppy image, and the hand-off itself.
 * floppy_init_data_text builds the text either as name=value lines from the fields of an
 * APP_INIT_DATA or from the init_data.xml in the working directory, and write_floppy passes a text
 * to the mailbox that vm.floppy holds. Tests that read a file first make a temporary directory the
 * working directory. Messages are caught by capturing stderr before the call and fetching it
 * afterwards.
 */
#include "driver/announcements.h"

#include <gtest/gtest.h>

#include "records/app_init_data.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

// Credits are written with up to 17 significant digits so that they read back as the same double.
// 1234.5 is exact in binary and stays short, while 0.1 is not and comes out as
// 0.10000000000000001.
TEST(FloppyText, PlixFormatHasTheSixLinesUnquoted) {
  APP_INIT_DATA aid;
  snprintf(aid.user_name, sizeof aid.user_name, "Ada L");
  snprintf(aid.authenticator, sizeof aid.authenticator, "k3y");
  aid.userid = 12;
  aid.hostid = 34;
  aid.user_total_credit = 1234.5;
  aid.host_total_credit = 0.1;
  EXPECT_EQ(floppy_init_data_text(aid, true),
            "ZORVA_USERNAME=Ada L\n"
            "ZORVA_AUTHENTICATOR=k3y\n"
            "ZORVA_USERID=12\n"
            "ZORVA_HOSTID=34\n"
            "ZORVA_USER_TOTAL_CREDIT=1234.5\n"
            "ZORVA_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

TEST(FloppyText, DefaultFormatIsTheInitDataFileAsItIs) {
  TempDir slot;
  ScopedWorkingDir in_slot(slot.path());
  APP_INIT_DATA aid;
  testing::internal::CaptureStderr();
  EXPECT_EQ(floppy_init_data_text(aid, false), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "can't write init_data.xml to floppy abstration device"),
            std::string::npos);
  // The same call now succeeds: aid is still untouched, so the text can come only from the file.
  slot.write("init_data.xml", "<app_init_data>\n</app_init_data>\n");
  EXPECT_EQ(floppy_init_data_text(aid, false), "<app_init_data>\n</app_init_data>\n");
}

// The password elements stay but lose their content, the one with an escaped character too. The
// proxy user name and the authenticator pass through unchanged.
TEST(FloppyText, TheGuestNeverSeesTheProxyPasswords) {
  TempDir slot;
  ScopedWorkingDir in_slot(slot.path());
  slot.write("init_data.xml",
             "<app_init_data>\n<authenticator>k3y</authenticator>\n<proxy_info>\n"
             "<http_user_name>ada</http_user_name>\n<http_user_passwd>s3cret</http_user_passwd>\n"
             "<socks5_user_passwd>&amp;x</socks5_user_passwd>\n</proxy_info>\n</app_init_data>\n");
  APP_INIT_DATA aid;
  EXPECT_EQ(floppy_init_data_text(aid, false),
            "<app_init_data>\n<authenticator>k3y</authenticator>\n<proxy_info>\n"
            "<http_user_name>ada</http_user_name>\n<http_user_passwd></http_user_passwd>\n"
            "<socks5_user_passwd></socks5_user_passwd>\n</proxy_info>\n</app_init_data>\n");
}

// Without a mailbox object the result is 1 whichever way enable_floppyio is set, so callers need
// not test for the floppy first.
TEST(FloppyText, NothingIsWrittenWithoutTheFloppyMailbox) {
  VM_CONTROL vm;
  vm.enable_floppyio = true;  // but this run created no floppy
  EXPECT_EQ(write_floppy(vm, "text"), 1);
  vm.enable_floppyio = false;
  EXPECT_EQ(write_floppy(vm, "text"), 1);
}

// A failed hand-off to the guest leaves a log line with the floppy's own error
// text; one that works writes the image and says nothing.
TEST(FloppyText, AFailedFloppyWriteIsLoggedWithTheFloppysErrorText) {
  TempDir slot;
  VM_CONTROL vm;
  vm.enable_floppyio = true;
  std::string image = slot.file("vm_floppy.img");
  vm.floppy.reset(new FloppyIO(image.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_floppy(vm, "hello"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Opening the image a second time shows that the text really reached the file and not just the
  // first object's memory.
  EXPECT_EQ(FloppyIO(image.c_str(), F_GUESTSIDE | F_NOCREATE | F_NOZERO).receive(), "hello");

  // The directory "missing" does not exist, so the image cannot be created and the error stays in
  // the object until write_floppy meets it.
  vm.floppy.reset(new FloppyIO(slot.file("missing/vm_floppy.img").c_str()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_floppy(vm, "hello"), -4);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR: can't hand the init data to the guest: Stream is not ready! (Error "
                     "while creating floppy I/O file!) (floppy error code -4)\n"),
            std::string::npos)
      << log;
}

}  // namespace
