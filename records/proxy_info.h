// The HTTP and SOCKS proxy settings of the client, sent inside init_data.xml
// (<proxy_info>). Part of APP_INIT_DATA. The user names and passwords are
// carried as the client sends them and are never written to the log.
#pragma once

#include "lib/xml_scanner.h"

struct PROXY_INFO {
  bool present;  // a proxy server name is set
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];

  PROXY_INFO() { clear(); }
  // Every field to its default: flags false, texts empty, both ports 80.
  void clear();
  // Reads the elements after <proxy_info> (the caller clears the record
  // first). 0 at </proxy_info>, with `present` set when a server name was
  // given; ERR_XML_PARSE when the input ends first. Unknown elements are read
  // through item by item.
  int parse(XML_SCANNER& xs);
};
