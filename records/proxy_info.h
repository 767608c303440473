// PROXY_INFO: the client's proxy settings, carried inside "init_data.xml" as
// "proxy_info" so that the init data travels unchanged. Nothing else in the
// program uses them.
//
// The user names and passwords are kept and written as the client supplies
// them (the file is the client's format); never log them.
// A plain copyable record that owns nothing; one thread at a time.
#pragma once

struct TEXT_STREAM;
struct XML_READER;

struct PROXY_INFO {
  bool present;  // set by the parse when a server name was given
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
  // Autodetect settings: cleared, never set by this program.
  int autodetect_protocol;
  char autodetect_server_name[256];
  int autodetect_port;
  bool need_autodetect_proxy_settings;
  bool have_autodetect_proxy_settings;

  PROXY_INFO() { clear(); }
  // Everything empty or false, the three ports 80.
  void clear();
  // Reads up to "/proxy_info" with the reader positioned after the start
  // tag. The record starts all zero (ports too, not 80). On success the use_*
  // flags follow the server and user names, whatever the XML said.
  // 0 at the end tag; -112 at the end of input or on a broken tag (fields read
  // so far are kept).
  [[nodiscard]] int parse(XML_READER& xp);
  // Writes "<proxy_info>" ... "</proxy_info>"; user names and passwords are
  // XML-escaped. Returns 0.
  int write(TEXT_STREAM& out) const;
};
