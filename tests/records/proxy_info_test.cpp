/*
 * Checks how a PROXY_INFO record is filled from XML text and how it is printed back. The parse
 * tests hand over only what follows the record's opening tag, and success needs the closing tag,
 * because the flag rules are applied there. The writer tests print through a temporary file and
 * compare text. The last test joins both halves: it feeds the printed text, minus its first line,
 * to a second record and expects the same values.
 */
#include "records/proxy_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records_test_util.h"
#include "support/base.h"

namespace {

using records_test::parse_text;
using records_test::streamed;
using ::testing::HasSubstr;
using ::testing::Not;

// The result is the record parser's own return code, 0 or an error. The reader lives only for this
// call, so whatever a test checks must already be in the record.
int parse_proxy(const std::string& body, PROXY_INFO& proxy) {
  return parse_text(body, [&](XML_READER& xp) { return proxy.parse(xp); });
}

TEST(ProxyInfoParse, ServerNameAloneTurnsTheProxyOnWithPortZero) {
  PROXY_INFO proxy;
  // No port element is given, and both ports end at 0. That differs from the writer tests below,
  // where a port nobody set is printed as 80.
  ASSERT_EQ(0, parse_proxy("<http_server_name>proxy</http_server_name>\n</proxy_info>\n", proxy));
  EXPECT_TRUE(proxy.present);
  EXPECT_TRUE(proxy.use_http_proxy);
  EXPECT_FALSE(proxy.use_socks_proxy);
  EXPECT_FALSE(proxy.use_http_auth);
  EXPECT_EQ(0, proxy.http_server_port);
  EXPECT_EQ(0, proxy.socks_server_port);
}

// The flags follow the names, whatever the XML says.
TEST(ProxyInfoParse, FlagsFollowTheNames) {
  PROXY_INFO proxy;
  // Both flag elements ask for a proxy, but no server name follows, so both flags end false. The
  // user name alone turns on use_http_auth, and port 1080 is kept although no server is named.
  ASSERT_EQ(0, parse_proxy("<use_http_proxy/>\n<use_socks_proxy>1</use_socks_proxy>\n"
                           "<http_user_name>ana</http_user_name>\n"
                           "<socks_server_port>1080</socks_server_port>\n</proxy_info>\n",
                           proxy));
  EXPECT_FALSE(proxy.present);
  EXPECT_FALSE(proxy.use_http_proxy);
  EXPECT_FALSE(proxy.use_socks_proxy);
  EXPECT_TRUE(proxy.use_http_auth);
  EXPECT_EQ(1080, proxy.socks_server_port);
}

TEST(ProxyInfoParse, UnknownElementsPassSilently) {
  PROXY_INFO proxy;
  testing::internal::CaptureStderr();
  // An unknown element with a child and a stray line of text both come before the known name, so
  // the name is only found if the parser steps over them without stopping or logging.
  ASSERT_EQ(0, parse_proxy("<autodetect><x>1</x></autodetect>\ntext\n"
                           "<socks_server_name>s</socks_server_name>\n</proxy_info>\n",
                           proxy));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(proxy.use_socks_proxy);
  EXPECT_TRUE(proxy.present);
}

TEST(ProxyInfoParse, EndOfInputFailsAndSkipsTheFlagRules) {
  PROXY_INFO proxy;
  // The closing tag is missing. The name is stored as soon as it is read, but the flags are
  // derived only at the closing tag, so they stay false.
  EXPECT_EQ(ERR_XML_PARSE, parse_proxy("<http_server_name>p</http_server_name>\n", proxy));
  EXPECT_STREQ("p", proxy.http_server_name);
  EXPECT_FALSE(proxy.use_http_proxy);
  EXPECT_FALSE(proxy.present);
}

TEST(ProxyInfoWriter, ClearedRecord) {
  PROXY_INFO proxy;
  // With the flags off, no flag elements are printed at all, while empty names still get their
  // elements.
  EXPECT_EQ(
      "<proxy_info>\n"
      "    <socks_server_name></socks_server_name>\n"
      "    <socks_server_port>80</socks_server_port>\n"
      "    <http_server_name></http_server_name>\n"
      "    <http_server_port>80</http_server_port>\n"
      "    <socks5_user_name></socks5_user_name>\n"
      "    <socks5_user_passwd></socks5_user_passwd>\n"
      "    <http_user_name></http_user_name>\n"
      "    <http_user_passwd></http_user_passwd>\n"
      "    <no_proxy></no_proxy>\n"
      "</proxy_info>\n",
      streamed([&](TEXT_STREAM& out) { proxy.write(out); }));
}

// Credentials are escaped on the way out and decoded on the way back.
TEST(ProxyInfoRoundTrip, CredentialsWithMarkupCharacters) {
  PROXY_INFO proxy;
  proxy.use_http_proxy = proxy.use_http_auth = proxy.use_socks_proxy = true;
  bounded_copy(proxy.http_server_name, "http.local", sizeof proxy.http_server_name);
  proxy.http_server_port = 3128;
  bounded_copy(proxy.http_user_name, "R&D <team>", sizeof proxy.http_user_name);
  bounded_copy(proxy.http_user_passwd, "a<b&c>d", sizeof proxy.http_user_passwd);
  bounded_copy(proxy.socks_server_name, "socks.local", sizeof proxy.socks_server_name);
  bounded_copy(proxy.socks5_user_name, "s&u", sizeof proxy.socks5_user_name);
  // This password looks like an escaped ampersand. Its leading ampersand must be escaped once more
  // on writing and decoded exactly once on reading; a second decoding would leave a bare
  // ampersand.
  bounded_copy(proxy.socks5_user_passwd, "&amp;", sizeof proxy.socks5_user_passwd);
  bounded_copy(proxy.no_proxy, "localhost", sizeof proxy.no_proxy);
  std::string text = streamed([&](TEXT_STREAM& out) { proxy.write(out); });
  EXPECT_THAT(text, HasSubstr("<proxy_info>\n    <use_http_proxy/>\n    <use_socks_proxy/>\n"
                              "    <use_http_auth/>\n"));
  // Only the ampersand and the opening angle bracket are escaped; the closing bracket is printed
  // as it is.
  EXPECT_THAT(text, HasSubstr("<http_user_name>R&amp;D &lt;team></http_user_name>"));
  EXPECT_THAT(text, HasSubstr("<socks5_user_passwd>&amp;amp;</socks5_user_passwd>"));

  PROXY_INFO back;
  // Drops the first line, the opening tag, because the parser starts after it.
  ASSERT_EQ(0, parse_proxy(text.substr(text.find('\n') + 1), back));
  EXPECT_STREQ("R&D <team>", back.http_user_name);
  EXPECT_STREQ("a<b&c>d", back.http_user_passwd);
  EXPECT_STREQ("s&u", back.socks5_user_name);
  EXPECT_STREQ("&amp;", back.socks5_user_passwd);
  EXPECT_STREQ("localhost", back.no_proxy);
  EXPECT_EQ(3128, back.http_server_port);
  // The SOCKS port was never set, so the text carries 80, and that is what comes back.
  EXPECT_EQ(80, back.socks_server_port);
  EXPECT_TRUE(back.use_http_proxy && back.use_socks_proxy && back.use_http_auth && back.present);
}

}  // namespace
