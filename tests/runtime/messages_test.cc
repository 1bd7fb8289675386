// The texts of the status messages and the reading of client messages.
#include "runtime/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/channel.h"

TEST(Messages, AppStatusCarriesValuesAsGivenAndOptionalItemsWhenNonZero) {
  char buf[CHANNEL_MSG_SIZE];
  // The three zeros at the end are the optional items, and none of them may appear in the text.
  build_app_status_msg(buf, sizeof buf, 12.5, 10, 0.25, 0, 0, 0);
  EXPECT_STREQ(buf,
               "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
               "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
               "<fraction_done>2.500000e-01</fraction_done>\n");
  // The optional items are searched for one by one, so this part does not fix their order.
  build_app_status_msg(buf, sizeof buf, 1, 1, 1, 4242, 100, 2.5);
  EXPECT_NE(strstr(buf, "<other_pid>4242</other_pid>\n"), nullptr);
  EXPECT_NE(strstr(buf, "<bytes_sent>100.000000</bytes_sent>\n"), nullptr);
  EXPECT_NE(strstr(buf, "<bytes_received>2.500000</bytes_received>\n"), nullptr);
}

TEST(Messages, TimerStatusLeavesOutUnsetFractionAndAddsNetworkWish) {
  char buf[CHANNEL_MSG_SIZE];
  // A fraction of -1 stands for unset and is left out, as are the two byte counts of 0.
  build_timer_status_msg(buf, sizeof buf, 3, 2, false, -1, 0, 0);
  EXPECT_STREQ(buf,
               "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
               "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n");
  // Only the received bytes are non-zero, so no line for sent bytes may appear between the
  // fraction and the last line.
  build_timer_status_msg(buf, sizeof buf, 3, 2, true, 0.75, 0, 7);
  EXPECT_STREQ(buf,
               "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
               "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
               "<want_network>1</want_network>\n"
               "<fraction_done>7.500000e-01</fraction_done>\n"
               "<bytes_received>7.000000</bytes_received>\n");
}

TEST(Messages, HugeValuesStayWithinTheMessageBuffer) {
  // Written with %f, 1e308 alone needs 309 digits, so the text cannot fit and has to be cut.
  char buf[64];
  build_app_status_msg(buf, sizeof buf, 1e308, 1e308, 1e308, 1, 1e308, 1e308);
  // A length below the buffer size means that the terminating zero lies inside the buffer.
  EXPECT_LT(strlen(buf), sizeof buf);
}

TEST(Messages, TrickleUpAnnouncementNamesEachPendingKind) {
  char buf[CHANNEL_MSG_SIZE];
  build_trickle_up_msg(buf, sizeof buf, true, false);
  EXPECT_STREQ(buf, "<have_new_trickle_up/>\n");
  // Both kinds fit in one message, the trickle first.
  build_trickle_up_msg(buf, sizeof buf, true, true);
  EXPECT_STREQ(buf, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

TEST(Messages, HeartbeatReading) {
  struct Case {
    const char* msg;
    bool heartbeat;
    bool has_wss;
    double wss;
    int suspend_network;
  };
  // A value that is not finite counts as no value at all, while text that is no number counts as a
  // value of 0. The network request is recognised as an empty tag or with a value, where 0 means
  // no.
  const Case cases[] = {
      {"<heartbeat/>", true, false, 0, 0},
      {"<heartbeat/><wss>2.5e8</wss>", true, true, 2.5e8, 0},
      {"<wss>inf</wss>", false, false, 0, 0},              // not finite
      {"<wss>nan</wss>", false, false, 0, 0},              // not finite
      {"<wss>1e999</wss>", false, false, 0, 0},            // overflows
      {"<wss>junk</wss>", false, true, 0, 0},              // reads as 0
      {"<heart beat/><ws s>5</wss>", false, false, 0, 0},  // split tags
      {"<heartbeat/><suspend_network/>", true, false, 0, 1},
      {"<suspend_network>1</suspend_network>", false, false, 0, 1},
      {"<suspend_network>0</suspend_network>", false, false, 0, 0},
      {"<wss>1</wss><wss>2</wss>", false, true, 1, 0},  // first tag counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    HEARTBEAT_MSG hb = parse_heartbeat_msg(c.msg);
    EXPECT_EQ(hb.heartbeat, c.heartbeat);
    EXPECT_EQ(hb.has_wss, c.has_wss);
    // The number is compared only where one was reported; for a refused value its content is left
    // open.
    if (hb.has_wss) {
      EXPECT_EQ(hb.wss, c.wss);
    }
    EXPECT_EQ(hb.suspend_network, c.suspend_network);
  }
  // The longer tag comes first on purpose: a search for "wss>" without the opening bracket would
  // find 1024 and not 512.
  HEARTBEAT_MSG hb = parse_heartbeat_msg("<max_wss>1024</max_wss><wss>512</wss>");
  EXPECT_TRUE(hb.has_max_wss);
  EXPECT_EQ(hb.max_wss, 1024);
  EXPECT_EQ(hb.wss, 512);
}

TEST(Messages, ControlMessageMayCarrySeveralRequests) {
  // Opposite requests are both reported, with no choice between them made by the parser.
  CONTROL_MSG c = parse_control_msg("<suspend/>\n<resume/>");
  EXPECT_TRUE(c.suspend);
  EXPECT_TRUE(c.resume);
  EXPECT_FALSE(c.quit);
  c = parse_control_msg("<network_available/><reread_app_info/><abort/><quit/>");
  EXPECT_TRUE(c.network_available && c.reread_app_info && c.abort && c.quit);
  // Only the empty-element form counts, so a bare opening tag is no request.
  c = parse_control_msg("<quit>");
  EXPECT_FALSE(c.quit);
}

TEST(Messages, UploadStatusLine) {
  struct Case {
    const char* line;
    bool ok;
    int status;
  };
  // Numbers follow the C prefixes: 0x10 is hexadecimal 16 and 010 is octal 8. A number too large
  // for the type fails the line instead of being clamped.
  const Case cases[] = {
      {"<status>-161</status>", true, -161},
      {"<status>0x10</status>", true, 16},
      {"<status>010</status>", true, 8},
      {"<status>99999999999999999999</status>", false, 0},
      {"status 3", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A value that no case expects, so a parse that reports success without storing anything is
    // caught.
    int status = 12345;
    EXPECT_EQ(parse_upload_status_line(c.line, status), c.ok);
    if (c.ok) {
      EXPECT_EQ(status, c.status);
    }
  }
}
