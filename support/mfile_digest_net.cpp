/*
 * Holds an in-memory output buffer that is written to a file on demand, an MD5 implementation with
 * helpers that return hex text, and thin wrappers over sockets and name lookup. Output added to an
 * MFILE collects in one growing, terminated block; flush or close sends it to the file, while
 * take_buffer hands the block to the caller instead. The MD5 helpers run init, append any number
 * of times, then finish, on a context kept on the caller's stack. The network part works on
 * sockaddr_storage so that IPv4 and IPv6 share one type, and reports most failures as result
 * codes.
 */
#include "support/mfile_digest_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/base.h"
#include "support/file_helpers.h"

// ---------------------------------------------------------------- MFILE

namespace {

constexpr int MFILE_INITIAL_SIZE = 65536;
// Counts the terminator, so the longest text one formatted call can add is 99999 characters.
constexpr int MFILE_FORMAT_LIMIT = 100000;

// Ends the process, so the appending methods can go straight on to append after a reserve that
// returned.
[[noreturn]] __attribute__((format(printf, 1, 2))) void out_of_memory(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  exit(1);
}

}  // namespace

MFILE::MFILE() : buf(static_cast<char*>(malloc(MFILE_INITIAL_SIZE))), len(0), file(nullptr) {
  if (buf) buf[0] = 0;
}

// Releases only the memory. Buffered text reaches the file through flush or close, so call close
// before the object goes away.
MFILE::~MFILE() { free(buf); }

// The block is allocated again here because close and take_buffer leave it null. Close an earlier
// file first: its handle is overwritten.
int MFILE::open(const char* path, const char* mode) {
  file = open_file(path, mode);
  if (!file) return ERR_FOPEN;
  if (!buf) {
    buf = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
    if (buf) buf[0] = 0;
  }
  return 0;
}

// Makes room for n more bytes plus the terminator. The block is resized to exactly that, so it may
// also shrink: with len 0, adding 5 bytes takes the initial 65536 down to 6. A null block, as
// take_buffer leaves it, is replaced by a new one of at least the initial size.
bool MFILE::reserve(int n) {
  size_t needed = static_cast<size_t>(len) + n + 1;
  char* grown;
  if (buf) {
    grown = static_cast<char*>(realloc(buf, needed));
  } else {
    grown = static_cast<char*>(malloc(needed > MFILE_INITIAL_SIZE ? needed : MFILE_INITIAL_SIZE));
  }
  // The result went into a separate pointer, so on failure buf still owns the old block and its
  // text.
  if (!grown) return false;
  buf = grown;
  return true;
}

// Needs a successful reserve(n) just before. The new bytes overwrite the old terminator and a new
// one follows them, so buf can be read as a C string between calls.
void MFILE::append(const void* data, int n) {
  memcpy(buf + len, data, n);
  len += n;
  buf[len] = 0;
}

// Formats into a stack array first, so a text that is too long is reported and returns -1 with the
// buffer unchanged.
int MFILE::vprintf(const char* format, va_list args) {
  char text[MFILE_FORMAT_LIMIT];
  int k = vsnprintf(text, sizeof(text), format, args);
  if (k < 0 || k >= MFILE_FORMAT_LIMIT) {
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_FORMAT_LIMIT);
    return -1;
  }
  int n = static_cast<int>(strlen(text));
  if (!reserve(n)) out_of_memory("ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, n);
  append(text, n);
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int k = vprintf(format, args);
  va_end(args);
  return k;
}

int MFILE::write(const void* ptr, int size, int nitems) {
  int n = size * nitems;
  if (!reserve(n)) {
    out_of_memory("ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len,
                  static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
  }
  append(ptr, n);
  return nitems;
}

int MFILE::puts(const char* s) {
  int n = static_cast<int>(strlen(s));
  if (!reserve(n)) out_of_memory("ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len, n);
  append(s, n);
  return n;
}

int MFILE::_putchar(int c) {
  char byte = static_cast<char>(c);
  if (!reserve(1)) out_of_memory("ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
  append(&byte, 1);
  return byte;
}

// Writes the buffered bytes and pushes them through to the disk. fflush must precede fsync, which
// only covers data that has already left the stdio buffer.
int MFILE::flush() {
  if (!file) return ERR_NULL;
  size_t written = len ? fwrite(buf, 1, len, file) : 0;
  bool short_write = written < static_cast<size_t>(len);
  // The buffer is emptied before the result is checked, so after a failed write the bytes are gone
  // and a second flush does not repeat them.
  len = 0;
  if (buf) buf[0] = 0;
  if (short_write) return ERR_FWRITE;
  if (fflush(file)) return ERR_FFLUSH;
  if (fsync(fileno(file))) return ERR_FSYNC;
  return 0;
}

// The first error wins: a failing fclose is reported only when flush succeeded. With no file open,
// only the memory is released and 0 is returned.
int MFILE::close() {
  int rc = 0;
  if (file) {
    rc = flush();
    // A failed close can lose what flush handed to the system.
    if (fclose(file) && rc == 0) rc = ERR_FWRITE;
    file = nullptr;
  }
  free(buf);
  buf = nullptr;
  return rc;
}

// Position in the file itself; bytes still waiting in the buffer are not counted.
long MFILE::tell() { return file ? ftell(file) : -1; }

// Ownership of the block passes to the caller, who releases it with free. The file stays open, and
// a later flush no longer writes these bytes. The next append allocates a new block.
void MFILE::take_buffer(char*& text, int& length) {
  text = buf;
  length = len;
  buf = nullptr;
  len = 0;
}

// ---------------------------------------------------------------- MD5
// After RFC 1321: 64-byte blocks, four rounds of 16 steps, the length in
// bits appended little-endian.

namespace {

// block holds the count % 64 bytes not yet transformed. The two count words together form a 64-bit
// byte count.
struct MD5_CONTEXT {
  uint32_t count[2];  // bytes fed so far, low word first
  uint32_t state[4];
  unsigned char block[64];
};

constexpr uint32_t MD5_SINE[64] = {0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
                                   0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
                                   0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
                                   0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
                                   0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
                                   0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
                                   0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
                                   0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
                                   0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
                                   0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
                                   0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int MD5_SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; the table's values run from 4 to
// 23.
uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one full block into state. The words are assembled byte by byte, lowest first, so the
// result does not depend on the host's byte order or on the block's alignment.
void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    int round = i / 16;
    uint32_t f;
    int k;
    // Each round has its own mixing function and its own order of reading the 16 words. Step 16
    // reads word (5*16+1) % 16 = 1, step 32 word (3*32+5) % 16 = 5 and step 48 word (7*48) % 16 =
    // 0.
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    uint32_t rotated = rotate_left(a + f + x[k] + MD5_SINE[i], MD5_SHIFT[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Added to the old state, not stored over it, so each block's result depends on all blocks
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// block needs no clearing, because its bytes are written before they are read.
void md5_init(MD5_CONTEXT& ctx) {
  ctx.count[0] = ctx.count[1] = 0;
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
}

// Accepts pieces of any size; how the input is divided does not change the digest. With 60 bytes
// counted, adding 10 puts 4 into the block, transforms it and leaves 6 waiting, which matches 70 %
// 64.
void md5_append(MD5_CONTEXT& ctx, const unsigned char* data, size_t length) {
  size_t used = ctx.count[0] % 64;
  uint32_t low = ctx.count[0] + static_cast<uint32_t>(length);
  // An unsigned sum smaller than before means the low word wrapped, so one is carried into the
  // high word.
  if (low < ctx.count[0]) ctx.count[1]++;
  ctx.count[0] = low;
  ctx.count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32);
  while (length > 0) {
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(ctx.block + used, data, take);
    used += take;
    data += take;
    length -= take;
    if (used == 64) {
      md5_transform(ctx.state, ctx.block);
      used = 0;
    }
  }
}

void md5_finish(MD5_CONTEXT& ctx, unsigned char digest[16]) {
  unsigned char length_bits[8];
  // Bytes times 8, taken before the padding is appended, since md5_append also counts the padding.
  // The three bits shifted out of the low word move into the high one.
  uint32_t bits_low = ctx.count[0] << 3;
  uint32_t bits_high = ctx.count[1] << 3 | ctx.count[0] >> 29;
  for (int i = 0; i < 4; i++) {
    length_bits[i] = static_cast<unsigned char>(bits_low >> (8 * i));
    length_bits[4 + i] = static_cast<unsigned char>(bits_high >> (8 * i));
  }
  static const unsigned char padding[64] = {0x80};
  size_t used = ctx.count[0] % 64;
  // Pads to 56 bytes modulo 64, so the 8 length bytes exactly fill the last block. With 3 bytes
  // used, 53 are added; with 60 used, there is no room for the length and 60 are added, running
  // into another block. At least one byte is always added.
  md5_append(ctx, padding, used < 56 ? 56 - used : 120 - used);
  md5_append(ctx, length_bits, 8);
  for (int i = 0; i < 16; i++) digest[i] = static_cast<unsigned char>(ctx.state[i / 4] >> (8 * (i % 4)));
}

// hex needs 33 bytes. Each step writes two digits and a terminator, which the next step
// overwrites; the last one stays.
void md5_hex_finish(MD5_CONTEXT& ctx, char* hex) {
  unsigned char digest[16];
  md5_finish(ctx, digest);
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

}  // namespace

// A negative length counts as 0 and gives the digest of empty input.
void md5_hex_of_bytes(const unsigned char* data, int length, char* hex) {
  MD5_CONTEXT ctx;
  md5_init(ctx);
  md5_append(ctx, data, length > 0 ? length : 0);
  md5_hex_finish(ctx, hex);
}

std::string md5_hex_text(const unsigned char* data, int length) {
  char hex[33];
  md5_hex_of_bytes(data, length, hex);
  return hex;
}

// nbytes is the number of bytes read, including the 10 header bytes of a gzip member, although the
// digest leaves those out. On an error return hex is not written and nbytes is 0.
int md5_file(const char* path, char* hex, double& nbytes, bool gzip_member) {
  nbytes = 0;
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "md5_file: can't open %s\n", path);
    perror("md5_file");
    return ERR_FOPEN;
  }
  if (gzip_member) {
    // The fixed gzip header: magic 1f 8b and method 8 (deflate). The digest
    // covers only what follows it.
    unsigned char header[10];
    if (fread(header, 1, sizeof(header), f) != sizeof(header) || header[0] != 0x1f || header[1] != 0x8b ||
        header[2] != 0x08) {
      fclose(f);
      return ERR_BAD_FORMAT;
    }
    nbytes = sizeof(header);
  }
  MD5_CONTEXT ctx;
  md5_init(ctx);
  unsigned char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) {
    nbytes += n;
    md5_append(ctx, block, n);
  }
  md5_hex_finish(ctx, hex);
  fclose(f);
  return 0;
}

int random_hex_string(char* hex) {
  FILE* f = fopen("/dev/random", "rb");
  if (!f) return -1;
  unsigned char bytes[32];
  // Read as one item of 32 bytes, so a short read counts as 0 items and fails instead of hashing a
  // partly filled array.
  size_t items = fread(bytes, sizeof(bytes), 1, f);
  fclose(f);
  if (items != 1) return -1;
  md5_hex_of_bytes(bytes, sizeof(bytes), hex);
  return 0;
}

// ---------------------------------------------------------------- network

namespace {

// perror with the current local time in front: "<time>: <what>: <error>".
void perror_stamped(const char* what) {
  char text[128];
  snprintf(text, sizeof(text), "%s: %s", time_string(wall_clock()), what);
  perror(text);
}

// Valid only when the address family is AF_INET; the cast does not check it. ipv6_of likewise
// needs AF_INET6.
const in_addr& ipv4_of(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
}

const in6_addr& ipv6_of(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
}

}  // namespace

int create_tcp_socket(int& sock, int family) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror_stamped("socket");
    return ERR_SOCKET;
  }
  return 0;
}

// Binding to port 0 makes the system choose an unused port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved for the caller.
int find_free_port(bool any_interface, int& port) {
  int sock;
  int rc = create_tcp_socket(sock, AF_INET);
  if (rc) return rc;
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    close(sock);
    return ERR_BIND;
  }
  socklen_t size = sizeof(addr);
  // getsockname cannot fail on a bound socket of ours.
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &size);
  port = ntohs(addr.sin_port);
  close(sock);
  return 0;
}

// Looks up IPv4 addresses only and prefers one outside 127.x.x.x: the loop stops at the first such
// address. When all are loopback, the last one copied remains. On failure addr is left untouched.
int resolve_host(const char* host, sockaddr_storage& addr) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results;
  if (getaddrinfo(host, nullptr, &hints, &results)) {
    perror_stamped("getaddrinfo");
    return ERR_GETADDRINFO;
  }
  for (addrinfo* r = results; r; r = r->ai_next) {
    memcpy(&addr, r->ai_addr, r->ai_addrlen);
    // s_addr is in network order, so its first byte in memory is the leading number of the dotted
    // address on any host.
    unsigned char first = reinterpret_cast<const unsigned char*>(&ipv4_of(addr).s_addr)[0];
    if (first != 127) break;
  }
  freeaddrinfo(results);
  return 0;
}

// Tries numeric IPv4, then numeric IPv6, and only then a name lookup, so a literal address needs
// no resolver. The result is built in a zeroed copy, which leaves the port 0 for literals.
int parse_address(const char* text, sockaddr_storage& addr) {
  sockaddr_storage parsed;
  memset(&parsed, 0, sizeof(parsed));
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(parsed).sin_addr) == 1) {
    parsed.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(parsed).sin6_addr) == 1) {
    parsed.ss_family = AF_INET6;
  } else {
    return resolve_host(text, addr);
  }
  addr = parsed;
  return 0;
}

// Compares family and address only; ports are ignored. Families other than IPv4 and IPv6 never
// match, not even with themselves.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) return memcmp(&ipv4_of(a), &ipv4_of(b), sizeof(in_addr)) == 0;
  if (a.ss_family == AF_INET6) return memcmp(&ipv6_of(a), &ipv6_of(b), sizeof(in6_addr)) == 0;
  return false;
}

bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ipv4_of(addr).s_addr == htonl(INADDR_LOOPBACK);
  if (addr.ss_family == AF_INET6) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &ipv6_of(addr), text, sizeof(text)) && strcmp(text, "::1") == 0;
  }
  return false;
}

const char* resolver_error_text() {
  // Used only for the texts that contain a number; such a text is valid until this thread's next
  // call that formats one.
  static thread_local char text[64];
  switch (h_errno) {
    case HOST_NOT_FOUND: return "host not found";
    case TRY_AGAIN: return "host not found or server failure";
    case NO_RECOVERY: return "a nonrecoverable error occurred";
    case NO_DATA: return "valid name, no data record of requested type";
    case NETDB_INTERNAL: snprintf(text, sizeof(text), "network internal error %d", errno); break;
    default: snprintf(text, sizeof(text), "error %d", h_errno); break;
  }
  return text;
}

// Reads the flags first and changes one bit, so the descriptor's other status flags survive.
int set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return ERR_FCNTL;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) < 0 ? ERR_FCNTL : 0;
}

// Fetches the pending error, for example the outcome of a non-blocking connect. Reading SO_ERROR
// also clears it, so a second call does not report the same error again.
int socket_error(int sock) {
  int error = 0;
  socklen_t size = sizeof(error);
  getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

// Makes the C library read its resolver configuration again, so that changed name servers take
// effect in a running process.
void reload_resolver() { res_init(); }

void close_socket(int sock) { close(sock); }
