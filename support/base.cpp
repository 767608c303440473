/*
 * Turns error codes into readable text and supplies small helpers for strings, numbers, clocks and
 * waiting. The string helpers either work on char buffers, within a given size or in place, or on
 * std::string. bounded_int and sleep_seconds accept NaN and give it a defined result, so callers
 * may pass them values read from outside. The functions keep no state common to all threads:
 * error_text and time_string return pointers to per-thread buffers for some results, and such text
 * lasts only until the same thread's next call that fills the buffer.
 */
#include "support/base.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

// Known codes return string literals, which stay valid for the whole run. An unknown code returns
// the thread's buffer, so two unknown codes in one printf call would show the same text; copy the
// first if both are needed. Two constants with equal values cannot both have a case here, since
// the switch would not compile.
const char* error_text(int code) {
  switch (code) {
    case ZEMLO_SUCCESS: return "Success";
    case ERR_HTTP_NOT_FOUND: return "HTTP file not found";
    case ERR_HTTP_PROXY_AUTH: return "HTTP proxy authentication failure";
    case ERR_HTTP_RANGE: return "HTTP range request error";
    case ERR_HTTP_EXPECTATION_FAILED: return "HTTP expectation failed";
    case ERR_HTTP_INTERNAL_SERVER_ERROR: return "HTTP internal server error";
    case ERR_HTTP_NOT_IMPLEMENTED: return "HTTP not implemented";
    case ERR_HTTP_BAD_GATEWAY: return "HTTP bad gateway";
    case ERR_HTTP_SERVICE_UNAVAILABLE: return "HTTP service unavailable";
    case ERR_HTTP_GATEWAY_TIMEOUT: return "HTTP gateway timeout";
    case ERR_QMP: return "QEMU monitor refused the command";
    case ERR_NEED_HTTPS: return "HTTPS needed";
    case ERR_PIPE: return "pipe() failed";
    case ERR_PROC_PARSE: return "a /proc entry was not parsed correctly";
    case ERR_ABORTED_ON_EXIT: return "job was aborted on client exit";
    case ERR_CRYPTO: return "encryption error";
    case ERR_DB_CONN_LOST: return "DB connection lost during enumeration";
    case ERR_SYMLINK: return "symlink() failed";
    case ERR_RMDIR: return "rmdir() failed";
    case ERR_TOO_MANY_EXITS: return "application exited too many times";
    case ERR_BAD_FILENAME: return "file name is empty or has '..'";
    case ERR_HTTP_PERMANENT: return "permanent HTTP error";
    case ERR_CHOWN: return "chown() failed";
    case ERR_GETGRNAM: return "getgrnam() failed";
    case ERR_TRUNCATE: return "truncate() failed";
    case ERR_FSYNC: return "fsync() failed";
    case ERR_FFLUSH: return "fflush() failed";
    case ERR_WRITE_ACCOUNT_FILE: return "Couldn't write account file";
    case ERR_INVALID_ACCOUNT_KEY: return "Invalid account key";
    case ERR_MASTER_PAGE_PARSE: return "Couldn't parse master page";
    case ERR_MASTER_PAGE_DOWNLOAD: return "Couldn't download master page";
    case ERR_MASTER_PAGE_START: return "Couldn't start master page download";
    case ERR_ACCOUNT_CREATION_DISABLED: return "account creation disabled";
    case ERR_BAD_PASSWD: return "bad password";
    case ERR_BAD_EMAIL_ADDR: return "bad email address";
    case ERR_IN_PROGRESS: return "operation in progress";
    case ERR_NO_NETWORK_CONNECTION: return "no available network connection";
    case ERR_SHMEM_NAME: return "can't get shared mem segment name";
    case ERR_USER_PERMISSION: return "user permission";
    case ERR_WRONG_SIZE: return "wrong size";
    case ERR_RETRY: return "retry";
    case ERR_INSUFFICIENT_RESOURCE: return "insufficient resources";
    case ERR_ABORTED_VIA_GUI: return "result aborted via GUI";
    case ERR_ALREADY_DONE: return "user already did result for this workunit";
    case ERR_NO_APP_VERSION: return "no app version";
    case ERR_ALREADY_RUNNING: return "already running";
    case ERR_INVALID_EVENT: return "invalid event";
    case ERR_MKDIR: return "mkdir() failed";
    case ERR_NO_OPTION: return "no option";
    case ERR_BAD_MAJOR_VERSION: return "bad major version";
    case ERR_INVALID_URL: return "invalid URL";
    case ERR_RESULT_UPLOAD: return "result upload failed";
    case ERR_RESULT_DOWNLOAD: return "result download failed";
    case ERR_RESULT_START: return "result start failed";
    case ERR_HTTP_TRANSIENT: return "transient HTTP error";
    case ERR_PROJECT_DOWN: return "project down";
    case ERR_TIMEOUT: return "timeout";
    case ERR_LISTEN: return "listen() failed";
    case ERR_BIND: return "bind() failed";
    case ERR_SIGNAL_OP: return "signal op";
    case ERR_INVALID_PARAM: return "invalid parameter";
    case ERR_TIMER_INIT: return "timer init";
    case ERR_SOCKS_CONN_REFUSED: return "SOCKS: connection refused";
    case ERR_SOCKS_CANT_REACH_HOST: return "SOCKS: can't reach host";
    case ERR_SOCKS_UNSUPPORTED: return "SOCKS: unsupported";
    case ERR_SOCKS_UNKNOWN_SERVER_VERSION: return "SOCKS: unknown server version";
    case ERR_SOCKS_BAD_USER_PASS: return "SOCKS: bad user password";
    case ERR_SOCKS_REQUEST_FAILED: return "SOCKS: request failed";
    case ERR_SOCKS_UNKNOWN_FAILURE: return "SOCKS: unknown error";
    case ERR_FTOK: return "ftok() failed";
    case ERR_SEMOP: return "semop() failed";
    case ERR_SEMCTL: return "semctl() failed";
    case ERR_SEMGET: return "semget() failed";
    case ERR_KILL: return "kill() or TerminateProcess() failed";
    case ERR_FILE_MISSING: return "file missing";
    case ERR_NO_EXIT_STATUS: return "no exit status in scheduler request";
    case ERR_NOT_FOUND: return "not found";
    case ERR_REDUNDANT_STATE_ENTRIES: return "state files have redundant entries";
    case ERR_DB_CANT_INIT: return "can't init database";
    case ERR_BAD_RESULT_STATE: return "bad result state";
    case ERR_SELECT_ASYNC: return "async select() failed";
    case ERR_SCHED_SHMEM: return "scheduler shared memory contents bad";
    case ERR_AUTHENTICATOR: return "authentication error";
    case ERR_FCNTL: return "fcntl() failed";
    case ERR_SOCKET: return "socket() failed";
    case ERR_NETOPEN: return "netopen() failed";
    case ERR_GETHOSTNAME: return "gethostname() failed";
    case ERR_NOT_IMPLEMENTED: return "system call not implemented";
    case ERR_NOT_EXITED: return "process didn't exit";
    case ERR_EXEC: return "exec() failed";
    case ERR_FORK: return "fork() failed";
    case ERR_SHMAT: return "shmat() failed";
    case ERR_SHMCTL: return "shmctl() failed";
    case ERR_SHMGET: return "shmget() failed";
    case ERR_READDIR: return "readdir() failed";
    case ERR_SCANF: return "scanf()/fscanf() failed";
    case ERR_FGETS: return "gets()/fgets() failedj";
    case ERR_DB_CANT_CONNECT: return "can't connect to database";
    case ERR_DB_NOT_UNIQUE: return "database lookup not unique";
    case ERR_DB_NOT_FOUND: return "no database rows found in lookup/enumerate";
    case ERR_GETADDRINFO: return "getaddrinfo() failed";
    case ERR_BAD_HEX_FORMAT: return "hex format key data bad";
    case ERR_BENCHMARK_FAILED: return "benchmark failed";
    case ERR_GETRUSAGE: return "getrusage() failed";
    case ERR_FILE_TOO_BIG: return "file size too big";
    case ERR_ALREADY_ATTACHED: return "already attached to project";
    case ERR_PREFS_SAY_NO_WORK: return "user preferences say can't start work";
    case ERR_UPLOAD_PERMANENT: return "permanent upload error";
    case ERR_UPLOAD_TRANSIENT: return "transient upload error";
    case ERR_BAD_FORMAT: return "bad file format";
    case ERR_SIGNAL_CAUGHT: return "caught signal";
    case ERR_THREAD: return "thread failure";
    case ERR_NO_SIGNATURE: return "no signature";
    case ERR_DUP: return "dup() failed";
    case ERR_OPEN: return "open() failed";
    case ERR_RSA_FAILED: return "RSA key check failed for file";
    case ERR_MD5_FAILED: return "md5 checksum failed for file";
    case ERR_BUFFER_OVERFLOW: return "buffer overflow";
    case ERR_NEG: return "unexpected negative value";
    case ERR_NULL: return "unexpected null pointer";
    case ERR_UPLOAD_TIMEOUT: return "file upload timed out";
    case ERR_DOWNLOAD_TIMEOUT: return "file download timed out";
    case ERR_RESOLVE_HOST: return "can't resolve hostname";
    case ERR_XML_PARSE: return "unexpected XML tag or syntax";
    case ERR_OPENDIR: return "opendir() failed";
    case ERR_UNLINK: return "unlink() failed";
    case ERR_RENAME: return "rename() failed";
    case ERR_FOPEN: return "fopen() failed";
    case ERR_CONNECT: return "connect() failed";
    case ERR_IO: return "system I/O error";
    case ERR_FWRITE: return "fwrite() failed";
    case ERR_FREAD: return "fread() failed";
    case ERR_WRITE: return "write() failed";
    case ERR_READ: return "read() failed";
    case ERR_MALLOC: return "malloc() failed";
    case ERR_SELECT: return "select() failed";
  }
  // Per-thread so that the timer thread and the main thread can both print
  // unknown codes without overwriting each other's text.
  static thread_local char unknown[32];
  // The longest int, -2147483648, takes 11 characters, so the text needs 18 bytes with its
  // terminator and fits.
  snprintf(unknown, sizeof(unknown), "Error %d", code);
  return unknown;
}

// Returns the full length of src, not the number of bytes copied, so a result of size or more
// means the text was cut. Copying abcdef with size 4 stores abc and returns 6. The two buffers
// must not overlap, as memcpy requires.
size_t bounded_copy(char* dst, const char* src, size_t size) {
  size_t length = strlen(src);
  // Leaves dst untouched and keeps size - 1 below from wrapping round to a huge value.
  if (size == 0) return length;
  size_t n = length < size - 1 ? length : size - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
  return length;
}

// The size is that of the whole buffer, not the room left, and dst must already be terminated.
// Appending cdef to ab with size 5 leaves room for 2, stores abcd and returns 6; as in
// bounded_copy, a result of size or more means the text was cut.
size_t bounded_append(char* dst, const char* src, size_t size) {
  size_t have = strlen(dst);
  size_t add = strlen(src);
  if (size > 0 && have < size - 1) {
    size_t room = size - 1 - have;
    size_t n = add < room ? add : room;
    memcpy(dst + have, src, n);
    dst[have + n] = 0;
  }
  return have + add;
}

namespace {

// isspace() of a byte >= 128 depends on the locale and is undefined for a
// negative char: such bytes are text, never white space.
bool is_white(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && isspace(u);
}

}  // namespace

// The end is trimmed first and then bounds the search for the start, so a text of nothing but
// white space becomes empty. White space inside the text is kept.
void strip_string(std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_white(text[end - 1])) end--;
  size_t start = 0;
  while (start < end && is_white(text[start])) start++;
  text = text.substr(start, end - start);
}

// Adds the surrounding quotes itself. The unsigned loop variable matters: with a signed char,
// bytes from 0x80 up would be negative and fall into the control-character branch. They pass
// through unchanged, so UTF-8 text stays UTF-8.
std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Works in place, so the caller's pointer stays valid. The terminator is not white space and stops
// the first loop on blank text. The ranges may overlap, hence memmove, and length + 1 carries the
// terminator along: two spaces, ab and a space shift left by 2, then lose the last space.
void strip_string(char* text) {
  size_t start = 0;
  while (is_white(text[start])) start++;
  size_t length = strlen(text + start);
  memmove(text, text + start, length + 1);
  while (length > 0 && is_white(text[length - 1])) text[--length] = 0;
}

// An empty part is found at position 0, so the answer is then true for every text.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool is_finite(double value) { return std::isfinite(value); }

// The tests are written as negations so that NaN, which fails every comparison, gives lo. Both
// limits are checked before the cast because converting a double outside int's range is undefined.
// The cast drops the fraction toward zero: within -10 to 10, 7.9 gives 7 and -2.5 gives -2, while
// 1e12 gives 10.
int bounded_int(double value, int lo, int hi) {
  if (!(value > lo)) return lo;
  if (!(value < hi)) return hi;
  return static_cast<int>(value);
}

// This clock can jump when the system time is set, so measure intervals with monotonic_clock
// instead.
double wall_clock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Its starting point is arbitrary: only the difference between two readings has a meaning, and it
// is no date for time_string.
double monotonic_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
  // A negative or NaN wait would turn into an enormous sleep.
  if (!(seconds > 0)) return;
  // Waiting for an absolute deadline on the same clock never ends early,
  // and a signal (the runtime's timer interrupts every 0.1 s) only resumes
  // the same wait. Waits beyond a year are taken a year at a time.
  const double kLongestWait = 365.0 * 86400;
  // 912.5 days take three rounds of 365, 365 and 182.5 days. The last round subtracts exactly what
  // remains and ends the loop; an infinite wait never runs out.
  double remaining = seconds;
  while (remaining > 0) {
    const double wait = remaining < kLongestWait ? remaining : kLongestWait;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    double whole = floor(wait);
    // clock_nanosleep rejects a nanosecond field of a full second or more, so the excess is
    // carried. With 800000000 on the clock and a wait of 0.5 s, the sum 1300000000 adds 1 s and
    // leaves 300000000.
    long nanos = deadline.tv_nsec + static_cast<long>((wait - whole) * 1e9);
    deadline.tv_sec += static_cast<time_t>(whole) + nanos / 1000000000L;
    deadline.tv_nsec = nanos % 1000000000L;
    // clock_nanosleep returns its error number directly instead of setting errno. Other errors end
    // this round.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    remaining -= wait;
  }
}

// Gives local time with the fraction of a second dropped, and a dash text for zero. Two calls in
// one printf share the buffer and would show the same date, so copy the first result if both are
// needed.
const char* time_string(double t) {
  static thread_local char buf[64];
  if (t == 0) return "---";
  time_t seconds = static_cast<time_t>(t);
  struct tm local;
  // A time the C library cannot convert has no date to show either.
  if (!localtime_r(&seconds, &local)) return "---";
  // The C locale needs 20 characters for a four-digit year; the rest of the buffer leaves room for
  // longer month names.
  strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &local);
  return buf;
}
