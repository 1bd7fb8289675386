/*
 * Loads the client's proxy settings from XML into a fixed-size record. clear() supplies the
 * defaults and parse() overwrites the fields whose elements appear, so on a cleared record a port
 * that is not mentioned stays 80. The present flag is derived from the server names at the closing
 * tag and keeps its earlier value if the input ends before that.
 */
#include "records/proxy_info.h"

#include "lib/error_codes.h"
#include "records/field_readers.h"

void PROXY_INFO::clear() {
  present = false;
  use_http_proxy = false;
  use_http_auth = false;
  http_server_name[0] = '\0';
  http_server_port = 80;
  http_user_name[0] = '\0';
  http_user_passwd[0] = '\0';
  use_socks_proxy = false;
  socks_server_name[0] = '\0';
  socks_server_port = 80;
  socks5_user_name[0] = '\0';
  socks5_user_passwd[0] = '\0';
  no_proxy[0] = '\0';
}

int PROXY_INFO::parse(XML_SCANNER& xs) {
  while (!xs.next_tag()) {
    if (!xs.is_tag) continue;
    if (xs.tag_is("/proxy_info")) {
      // This waits for the end tag because the names may come in any order. The use_ flags play no
      // part: a SOCKS server name alone gives true, and use_http_proxy without a server name gives
      // false.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    if (xs.element_bool("use_http_proxy", use_http_proxy)) continue;
    if (xs.element_bool("use_socks_proxy", use_socks_proxy)) continue;
    if (xs.element_bool("use_http_auth", use_http_auth)) continue;
    if (read_text_field(xs, "socks_server_name", socks_server_name)) continue;
    if (xs.element_int("socks_server_port", socks_server_port)) continue;
    if (read_text_field(xs, "http_server_name", http_server_name)) continue;
    if (xs.element_int("http_server_port", http_server_port)) continue;
    if (read_text_field(xs, "socks5_user_name", socks5_user_name)) continue;
    if (read_text_field(xs, "socks5_user_passwd", socks5_user_passwd)) continue;
    if (read_text_field(xs, "http_user_name", http_user_name)) continue;
    if (read_text_field(xs, "http_user_passwd", http_user_passwd)) continue;
    if (read_text_field(xs, "no_proxy", no_proxy)) continue;
    // Anything else is read past item by item.
  }
  return ERR_XML_PARSE;
}
