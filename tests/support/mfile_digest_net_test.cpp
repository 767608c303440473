/*
 * Checks MD5 digests, the growing text buffer MFILE and a group of socket and address helpers
 * against fixed expected values. One digest table serves twice, hashed from memory and then from a
 * file with the same bytes, so both routes must agree. The MFILE tests follow text from the write
 * calls into buf and len, then on to a file through flush() or close(), or to the caller through
 * take_buffer(). The network tests open real sockets but connect to nothing beyond loopback, and
 * the resolver test passes its input through the globals h_errno and errno.
 */
#include "support/mfile_digest_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

using gk_test::read_file;
using gk_test::TempDir;
using gk_test::write_file;

// The pointer is borrowed from the string, so it holds only while that string lives unchanged.
const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---------------------------------------------------------------- MD5

struct DigestCase {
  std::string input;
  const char* hex;
};

// MD5 pads with one marker byte and an 8-byte length up to a multiple of 64. 55 bytes thus fill
// one block exactly (55 + 1 + 8 = 64), while 56 spill into a second.
const DigestCase DIGEST_CASES[] = {
    // The test suite of RFC 1321.
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Lengths around the padding and block boundaries, and many blocks.
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5, KnownDigestsInLowerCase) {
  for (const DigestCase& c : DIGEST_CASES) {
    int length = static_cast<int>(c.input.size());
    EXPECT_EQ(c.hex, md5_hex_text(bytes_of(c.input), length)) << "length " << length;
    char hex[40];
    // The filler makes a missing terminator visible: without a zero after the 32 digits the
    // comparison would run on into the X's.
    memset(hex, 'X', sizeof(hex));
    md5_hex_of_bytes(bytes_of(c.input), length, hex);
    EXPECT_STREQ(c.hex, hex) << "length " << length;
  }
}

TEST(Md5, FileDigestMatchesTheBytes) {
  TempDir dir;
  for (const DigestCase& c : DIGEST_CASES) {
    write_file(dir.file("f"), c.input);
    char hex[33];
    // Starts at a value no file size can have, so the empty input shows that 0 is really stored.
    double nbytes = -1;
    ASSERT_EQ(0, md5_file(dir.file("f").c_str(), hex, nbytes, false));
    EXPECT_STREQ(c.hex, hex) << "length " << c.input.size();
    EXPECT_EQ(static_cast<double>(c.input.size()), nbytes);
  }
}

TEST(Md5, GzipMemberDigestSkipsTheFixedHeader) {
  TempDir dir;
  // The explicit length is needed because the header holds zero bytes, at which a plain C string
  // would end.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string body = "message digest";
  write_file(dir.file("ok.gz"), header + body);
  char hex[33];
  double nbytes = 0;
  ASSERT_EQ(0, md5_file(dir.file("ok.gz").c_str(), hex, nbytes, true));
  EXPECT_STREQ("f96b697d7cb7938d525a2f31aaf161d0", hex);
  // The count covers the whole file, 10 header bytes plus 14 of body, though the digest covers the
  // body alone. The body is hashed as it stands, without being inflated; it is not even deflate
  // data.
  EXPECT_EQ(24, nbytes);

  // Each entry breaks one thing: the leading magic bytes, the method byte (7 in place of 8) with
  // the length still sufficient, or the length with the first bytes correct.
  struct Case {
    const char* what;
    std::string content;
  } bad[] = {
      {"plain text", "just some text, long enough"},
      {"not deflate", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03zz", 12)},
      {"short header", std::string("\x1f\x8b\x08\x00", 4)},
  };
  for (const Case& c : bad) {
    write_file(dir.file("bad"), c.content);
    EXPECT_EQ(ERR_BAD_FORMAT, md5_file(dir.file("bad").c_str(), hex, nbytes, true)) << c.what;
  }
  EXPECT_EQ(ERR_FOPEN, md5_file(dir.file("missing").c_str(), hex, nbytes, false));
  // A failed open must leave the count at 0, not at the 24 of the good file.
  EXPECT_EQ(0, nbytes);
}

TEST(Md5, RandomHexStringsDiffer) {
  char a[33], b[33];
  ASSERT_EQ(0, random_hex_string(a));
  ASSERT_EQ(0, random_hex_string(b));
  // Together with the length check this proves exactly 32 lower-case hex digits: strspn alone
  // would also accept a longer string with other characters after them.
  EXPECT_EQ(32u, strspn(a, "0123456789abcdef"));
  EXPECT_EQ(32u, strlen(a));
  EXPECT_STRNE(a, b);
}

// ---------------------------------------------------------------- MFILE

std::string text_of(const MFILE& m) { return std::string(m.buf, m.len); }

TEST(Mfile, AppendsEveryKindOfWrite) {
  MFILE m;
  EXPECT_EQ(6, m.printf("<%s>%d", "ab", 42));
  EXPECT_EQ(3, m.puts("xyz"));
  EXPECT_EQ('!', m._putchar('!'));
  // Size and count work as in fwrite: 2 items of 3 bytes append "012345", and the result is the
  // number of items, not of bytes.
  EXPECT_EQ(2, m.write("0123456789", 3, 2));
  EXPECT_EQ("<ab>42xyz!012345", text_of(m));
  // The buffer keeps a terminating zero just past the text, which len does not count.
  EXPECT_EQ(0, m.buf[m.len]);
}

TEST(Mfile, GrowsPastItsFirstBuffer) {
  MFILE m;
  std::string expected;
  for (int i = 0; i < 3000; i++) {
    std::string line = "line " + std::to_string(i) + " of a text longer than the first buffer\n";
    m.puts(line.c_str());
    expected += line;
  }
  // Guards the test's own input: the 3000 lines come to about 146,000 bytes, so the buffer must
  // have grown on the way.
  ASSERT_GT(expected.size(), 65536u);
  EXPECT_EQ(expected, text_of(m));
  EXPECT_EQ(0, m.buf[m.len]);
}

TEST(Mfile, OverlongFormattedTextIsRefused) {
  MFILE m;
  m.puts("kept");
  std::string big(150000, 'x');
  // A refused printf adds nothing, not even a truncated part, and leaves the earlier text in
  // place.
  EXPECT_EQ(-1, m.printf("%s", big.c_str()));
  EXPECT_EQ("kept", text_of(m));
  std::string just_fits(99999, 'y');
  EXPECT_EQ(99999, m.printf("%s", just_fits.c_str()));
  // The total passes 100,000 here, so the limit applies to the output of one printf call and not
  // to the whole buffer.
  EXPECT_EQ(4 + 99999, m.len);
}

TEST(Mfile, FlushWritesTheTextAndEmptiesTheBuffer) {
  TempDir dir;
  std::string path = dir.file("out.txt");
  MFILE m;
  ASSERT_EQ(0, m.open(path.c_str(), "w"));
  EXPECT_EQ(0, m.flush()) << "nothing written still flushes and syncs";
  EXPECT_EQ("", read_file(path));
  m.printf("first %d\n", 1);
  // tell() gives the position in the file, so it moves only when a flush has written the text:
  // from 0 to the 8 bytes of "first 1\n".
  EXPECT_EQ(0, m.tell()) << "buffered text is not yet in the file";
  EXPECT_EQ(0, m.flush());
  EXPECT_EQ(0, m.len);
  EXPECT_EQ("first 1\n", read_file(path));
  EXPECT_EQ(8, m.tell());
  m.puts("second\n");
  // No flush comes before this, so close() itself has to write the pending line before it releases
  // the file and the buffer.
  EXPECT_EQ(0, m.close());
  EXPECT_EQ(nullptr, m.file);
  EXPECT_EQ(nullptr, m.buf);
  EXPECT_EQ("first 1\nsecond\n", read_file(path));
  EXPECT_EQ(-1, m.tell());
}

TEST(Mfile, WithoutFile) {
  MFILE m;
  m.puts("text");
  // With nowhere to write, flush() reports an error and keeps the text, so nothing is lost.
  EXPECT_EQ(ERR_NULL, m.flush());
  EXPECT_EQ("text", text_of(m));
  EXPECT_EQ(-1, m.tell());
  TempDir dir;
  EXPECT_EQ(ERR_FOPEN, m.open(dir.file("missing").c_str(), "r"));
  EXPECT_EQ(0, m.close());
}

TEST(Mfile, TakeBufferHandsOverTheText) {
  MFILE m;
  m.puts("hello");
  char* text = nullptr;
  int length = -1;
  // Ownership passes to the caller, who must release the text with free(). The MFILE forgets its
  // buffer, so its own cleanup cannot free it a second time.
  m.take_buffer(text, length);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("hello", text);
  EXPECT_EQ(5, length);
  free(text);
  EXPECT_EQ(nullptr, m.buf);
  EXPECT_EQ(0, m.len);
  m.puts("again");  // a buffer is made anew on the next write
  EXPECT_EQ("again", text_of(m));
}

// ---------------------------------------------------------------- network

sockaddr_storage address(const char* text) {
  sockaddr_storage addr;
  memset(&addr, 0, sizeof(addr));
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
  // function must return one.
  EXPECT_EQ(0, parse_address(text, addr)) << text;
  return addr;
}

sockaddr_in loopback_port(int port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

TEST(Network, FreePortCanBeBoundByAnotherSocket) {
  for (bool any_interface : {false, true}) {
    int port = 0;
    ASSERT_EQ(0, find_free_port(any_interface, port));
    EXPECT_GE(port, 1);
    EXPECT_LE(port, 65535);

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr = loopback_port(port);
    // Succeeds only if find_free_port has closed its own socket. The bind is to loopback in both
    // rounds, also when the port was sought on any interface.
    EXPECT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << port;
    close(sock);
  }
}

TEST(Network, TcpSocketIsCloseOnExec) {
  int sock = -1;
  ASSERT_EQ(0, create_tcp_socket(sock, AF_INET));
  EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
  close_socket(sock);
  // -1 is no address family, so the socket call itself fails.
  EXPECT_EQ(ERR_SOCKET, create_tcp_socket(sock, -1));
}

TEST(Network, ParseAddressForms) {
  sockaddr_storage v4 = address("10.1.2.3");
  EXPECT_EQ(AF_INET, v4.ss_family);
  EXPECT_EQ(htonl(0x0a010203), reinterpret_cast<sockaddr_in&>(v4).sin_addr.s_addr);
  sockaddr_storage v6 = address("fe80::1");
  EXPECT_EQ(AF_INET6, v6.ss_family);
  EXPECT_EQ(0xfe, reinterpret_cast<sockaddr_in6&>(v6).sin6_addr.s6_addr[0]);
  sockaddr_storage named = address("localhost");
  EXPECT_EQ(AF_INET, named.ss_family);
  EXPECT_TRUE(is_loopback(named));
}

TEST(Network, SameAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"1.2.3.4", "::ffff:1.2.3.4", false},  // the mapped form is another family
      {"::1", "::1", true},
      {"::1", "::2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, same_address(address(c.a), address(c.b))) << c.a << " " << c.b;
  }
  sockaddr_storage unix_a, unix_b;
  memset(&unix_a, 0, sizeof(unix_a));
  memset(&unix_b, 0, sizeof(unix_b));
  unix_a.ss_family = unix_b.ss_family = AF_UNIX;
  // The two are identical byte for byte, yet a family other than IPv4 and IPv6 never counts as the
  // same address here.
  EXPECT_FALSE(same_address(unix_a, unix_b));
}

TEST(Network, IsLoopback) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.0.0.2", false}, {"10.0.0.1", false},
      {"::1", true},       {"::2", false},       {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.loopback, is_loopback(address(c.addr))) << c.addr;
}

TEST(Network, ResolverErrorTexts) {
  struct Case {
    int h_error;
    int sys_error;
    const char* text;
  } cases[] = {
      {HOST_NOT_FOUND, 0, "host not found"},
      {TRY_AGAIN, 0, "host not found or server failure"},
      {NO_RECOVERY, 0, "a nonrecoverable error occurred"},
      {NO_DATA, 0, "valid name, no data record of requested type"},
      {NETDB_INTERNAL, EIO, "network internal error 5"},
      {7, 0, "error 7"},
  };
  for (const Case& c : cases) {
    // resolver_error_text() takes no arguments and reads these globals, so both are set right
    // before the call. The errno value shows up only in the NETDB_INTERNAL text; an unknown code
    // such as 7 is printed as a number.
    h_errno = c.h_error;
    errno = c.sys_error;
    EXPECT_STREQ(c.text, resolver_error_text()) << c.h_error;
  }
}

TEST(Network, NonblockingKeepsOtherFlags) {
  TempDir dir;
  int fd = open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, set_nonblocking(fd, true));
  int flags = fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  // F_SETFL replaces the whole set of status flags, so the helper must start from the current
  // ones. O_APPEND would vanish if it did not.
  EXPECT_TRUE(flags & O_APPEND);
  EXPECT_EQ(0, set_nonblocking(fd, false));
  flags = fcntl(fd, F_GETFL);
  EXPECT_FALSE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  close(fd);
  // The descriptor was closed just above and nothing has been opened since, so its number is
  // invalid and fcntl fails.
  EXPECT_EQ(ERR_FCNTL, set_nonblocking(fd, true));
}

TEST(Network, SocketErrorReportsARefusedConnection) {
  int port = 0;
  ASSERT_EQ(0, find_free_port(false, port));
  int sock = -1;
  ASSERT_EQ(0, create_tcp_socket(sock, AF_INET));
  EXPECT_EQ(0, socket_error(sock));
  ASSERT_EQ(0, set_nonblocking(sock, true));
  sockaddr_in addr = loopback_port(port);
  // A nonblocking connect may report the refusal later: it returns EINPROGRESS, poll wakes once
  // the attempt has ended, and the outcome is then read from the socket, not from errno.
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ASSERT_EQ(EINPROGRESS, errno);
    pollfd p = {sock, POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(ECONNREFUSED, socket_error(sock));
  } else {
    ADD_FAILURE() << "connected to a port nobody listens on";
  }
  close_socket(sock);
}

}  // namespace
