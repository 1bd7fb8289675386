/*
 * Checks how proxy settings are read from XML into PROXY_INFO, and that the present flag follows
 * from a server name being given.
 */
#include "records/proxy_info.h"

#include <gtest/gtest.h>

#include "lib/error_codes.h"
#include "tests/records/scan_text.h"

namespace {

TEST(ProxyInfo, HttpProxyWithPort) {
  PROXY_INFO p;
  ScanText in(
      "<use_http_proxy/><http_server_name>cache1</http_server_name>"
      "<http_server_port>3128</http_server_port>"
      "<http_user_name>u &amp; v</http_user_name><http_user_passwd>s&lt;3</http_user_passwd>"
      "<socks5_remote_dns>1</socks5_remote_dns></proxy_info>");
  ASSERT_EQ(0, p.parse(in.scanner));
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_FALSE(p.use_socks_proxy);
  EXPECT_EQ(3128, p.http_server_port);
  EXPECT_STREQ("cache1", p.http_server_name);
  // Entities are decoded in the name and the password, so both may contain markup characters.
  EXPECT_STREQ("u & v", p.http_user_name);
  EXPECT_STREQ("s<3", p.http_user_passwd);
  EXPECT_TRUE(p.present);
}

TEST(ProxyInfo, PresentOnlyWithAServerName) {
  PROXY_INFO p;
  // A port without a server name does not count as a proxy. The HTTP port, not given here, shows
  // its default of 80.
  ScanText port_only("<socks_server_port>1080</socks_server_port></proxy_info>");
  ASSERT_EQ(0, p.parse(port_only.scanner));
  EXPECT_FALSE(p.present);
  EXPECT_EQ(80, p.http_server_port);
  EXPECT_EQ(1080, p.socks_server_port);

  ScanText socks("<socks_server_name>s</socks_server_name></proxy_info>");
  ASSERT_EQ(0, p.parse(socks.scanner));
  EXPECT_TRUE(p.present);
  p.clear();
  EXPECT_FALSE(p.present);
  // clear() puts the port back to the default of 80, not to 0.
  EXPECT_EQ(80, p.socks_server_port);
  EXPECT_STREQ("", p.socks_server_name);
}

TEST(ProxyInfo, UnknownElementsAreReadThroughAndAnEarlyEndFails) {
  PROXY_INFO p;
  // A known field inside an unknown element is still taken, as in HOST_INFO.
  ScanText nested("<wrapper><http_server_port>8080</http_server_port></wrapper></proxy_info>");
  ASSERT_EQ(0, p.parse(nested.scanner));
  EXPECT_EQ(8080, p.http_server_port);
  ScanText cut("<http_server_name>a</http_server_name>");
  EXPECT_EQ(ERR_XML_PARSE, p.parse(cut.scanner));
}

}  // namespace
