/*
 * Resets, reads and writes the proxy settings that travel inside the init data. The parser does
 * not trust the flags in the XML: at the end tag it works them out from the names it has read. The
 * writer prints the flags as empty elements, only when they are set, and the ports always, so a
 * cleared record comes back with port 80 although parsing starts from 0.
 */
#include "records/proxy_info.h"

#include "records/record_fields.h"
#include "support/base.h"
#include "support/xml_reader.h"

namespace {
const int DEFAULT_PROXY_PORT = 80;
// Room for 255 characters at up to six each, 1530 plus the terminator.
const int CREDENTIAL_BUF_SIZE = 2048;
}  // namespace

void PROXY_INFO::clear() {
  // The zeroing has to come first, since it wipes the ports too. It compiles only while the record
  // stays plain data, so a std::string member would be refused.
  zero_record(*this);
  http_server_port = DEFAULT_PROXY_PORT;
  socks_server_port = DEFAULT_PROXY_PORT;
  autodetect_port = DEFAULT_PROXY_PORT;
}

int PROXY_INFO::parse(XML_READER& xp) {
  // Deliberately all zero, ports included: a port the client leaves out
  // reads as 0, as it always has.
  zero_record(*this);
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/proxy_info")) {
      // A server name of "proxy1" turns its flag on even if the XML has no flag, and a flag
      // without a name is turned off. Authentication depends on the HTTP user name alone. When the
      // end tag is never reached, the flags stay as read and `present` stays false.
      present = http_server_name[0] || socks_server_name[0];
      use_http_proxy = http_server_name[0] != 0;
      use_socks_proxy = socks_server_name[0] != 0;
      use_http_auth = http_user_name[0] != 0;
      return 0;
    }
    // An element that none of these takes is not skipped as a whole; the loop just goes on, so
    // tags inside it are tried as well.
    if (xp.read_bool("use_http_proxy", use_http_proxy) || xp.read_bool("use_socks_proxy", use_socks_proxy) ||
        xp.read_bool("use_http_auth", use_http_auth) || xp.read_int("http_server_port", http_server_port) ||
        xp.read_int("socks_server_port", socks_server_port) ||
        read_text_cut(xp, "http_server_name", http_server_name) ||
        read_text_cut(xp, "http_user_name", http_user_name) ||
        read_text_cut(xp, "http_user_passwd", http_user_passwd) ||
        read_text_cut(xp, "socks_server_name", socks_server_name) ||
        read_text_cut(xp, "socks5_user_name", socks5_user_name) ||
        read_text_cut(xp, "socks5_user_passwd", socks5_user_passwd) ||
        read_text_cut(xp, "no_proxy", no_proxy)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
  // Four buffers, because all four escaped texts must exist at the same time for the single print
  // call below.
  char socks_user[CREDENTIAL_BUF_SIZE], socks_passwd[CREDENTIAL_BUF_SIZE];
  char http_user[CREDENTIAL_BUF_SIZE], http_passwd[CREDENTIAL_BUF_SIZE];
  out.print("<proxy_info>\n");
  if (use_http_proxy) out.print("    <use_http_proxy/>\n");
  if (use_socks_proxy) out.print("    <use_socks_proxy/>\n");
  if (use_http_auth) out.print("    <use_http_auth/>\n");
  out.print(
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n"
      "    <socks5_user_name>%s</socks5_user_name>\n"
      "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
      "    <http_user_name>%s</http_user_name>\n"
      "    <http_user_passwd>%s</http_user_passwd>\n"
      "    <no_proxy>%s</no_proxy>\n"
      "</proxy_info>\n",
      socks_server_name, socks_server_port, http_server_name, http_server_port,
      escaped(socks5_user_name, socks_user, sizeof socks_user),
      escaped(socks5_user_passwd, socks_passwd, sizeof socks_passwd),
      escaped(http_user_name, http_user, sizeof http_user),
      escaped(http_user_passwd, http_passwd, sizeof http_passwd), no_proxy);
  return 0;
}
