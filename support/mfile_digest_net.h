// Three small facilities: MFILE, a growable in-memory text that can be
// written out to a file in one piece; lower-case hexadecimal MD5 digests of
// memory and files; and thin wrappers over sockets and name resolution.
//
// Results are 0 or a negative code of support/base.h unless a function says
// otherwise. Each MFILE belongs to one user (one thread). The digest and
// network functions keep no state, except the per-thread text of
// resolver_error_text.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// A growable text buffer, always NUL-terminated after `len` bytes. Running
// out of memory while appending is fatal: one line on standard error and
// exit status 1. Not copyable (it owns `buf`).
struct MFILE {
  char* buf;  // heap text written so far; null after close() or take_buffer()
  int len;  // bytes in buf, the terminating NUL not counted
  FILE* file;  // where flush() writes; null when none

  // Allocates a 65,536-byte buffer; no file.
  MFILE();
  // Frees the buffer. Neither flushes nor closes `file`: call close().
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Opens `file` with open_file (and its retries); ERR_FOPEN on failure.
  [[nodiscard]] int open(const char* path, const char* mode);
  // Appends the formatted text; returns its length. A text of 100,000 bytes
  // or more is refused with -1 (and three lines on standard error), the
  // buffer unchanged.
  int vprintf(const char* format, va_list args);
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends size * nitems bytes; returns nitems.
  int write(const void* ptr, int size, int nitems);
  // Appends `s` without a newline; returns its length.
  int puts(const char* s);
  // Appends one byte; returns it converted to char.
  int _putchar(int c);
  // Writes the text to `file`, empties the buffer, then fflush and fsync.
  // ERR_FWRITE on a short write, ERR_FFLUSH, ERR_FSYNC; ERR_NULL when there
  // is no file (the text is kept).
  [[nodiscard]] int flush();
  // flush() and fclose() the file if there is one, then free the buffer.
  // Returns the first error of flushing and closing, else 0.
  [[nodiscard]] int close();
  // ftell of the file (bytes still in the buffer not counted); -1 without
  // a file.
  long tell();
  // Hands the buffer (the caller frees it with free()) and its length to
  // the caller; the MFILE is left with no buffer and length 0.
  void take_buffer(char*& text, int& length);

 private:
  // Makes room for n more bytes and the NUL; false when memory ran out.
  bool reserve(int n);
  // Copies n bytes after the text (room reserved) and terminates it.
  void append(const void* data, int n);
};

// MD5 of `length` bytes as 32 lower-case hex digits and a NUL into `hex`
// (33 bytes). Zero bytes are a valid input.
void md5_hex_of_bytes(const unsigned char* data, int length, char* hex);
// The same 32 digits as a string.
std::string md5_hex_text(const unsigned char* data, int length);
// MD5 of a file's bytes into `hex` (33 bytes); `nbytes` gets the file's size.
// With `gzip_member` the file must start with a gzip deflate header, whose 10
// bytes are counted in `nbytes` but left out of the digest. ERR_FOPEN (with
// a message on standard error), ERR_BAD_FORMAT for a missing gzip header.
[[nodiscard]] int md5_file(const char* path, char* hex, double& nbytes, bool gzip_member);
// 32 hex digits derived from 32 bytes of /dev/random into `hex` (33 bytes);
// -1 when the device cannot be read.
[[nodiscard]] int random_hex_string(char* hex);

// A close-on-exec TCP socket of `family` into `sock`; ERR_SOCKET (with a
// time-stamped perror line) on failure.
[[nodiscard]] int create_tcp_socket(int& sock, int family);
// A TCP port that is free at this moment on 127.0.0.1 (or on every
// interface with `any_interface`) into `port`. Nothing reserves it.
// ERR_SOCKET, ERR_BIND.
[[nodiscard]] int find_free_port(bool any_interface, int& port);
// The IPv4 address of `host` into `addr`, preferring one that is not a
// loopback address (the last loopback one when there is no other).
// ERR_GETADDRINFO (with a time-stamped perror line).
[[nodiscard]] int resolve_host(const char* host, sockaddr_storage& addr);
// A dotted IPv4 text, else an IPv6 text, else a host name resolved by
// resolve_host.
[[nodiscard]] int parse_address(const char* text, sockaddr_storage& addr);
// Same family and same address (IPv4 or IPv6 only); an IPv4 address never
// equals an IPv6 one, not even in the mapped form.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);
// 127.0.0.1 exactly, or ::1.
bool is_loopback(const sockaddr_storage& addr);
// The text of the resolver's last error (h_errno); per-thread buffer for the
// formatted ones, valid until this thread's next call.
const char* resolver_error_text();
// Sets or clears O_NONBLOCK, keeping the other flags; ERR_FCNTL.
[[nodiscard]] int set_nonblocking(int fd, bool on);
// The socket's pending error (SO_ERROR).
int socket_error(int sock);
// Re-reads the resolver configuration (after a network change).
void reload_resolver();
void close_socket(int sock);
