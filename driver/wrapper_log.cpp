/*
 * Writes each log line straight to stderr as prefix, message and newline, so no buffer limits the
 * message's length.
 */
#include "driver/wrapper_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

void format_log_prefix(char* buf, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[256] = "";
  // If localtime_r fails, the stamp stays empty and the prefix still carries the process id.
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(buf, size, "%s (%d): ", stamp, static_cast<int>(getpid()));
}

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  char prefix[300];
  format_log_prefix(prefix, sizeof prefix);
  fputs(prefix, stderr);
  va_list args;
  va_start(args, format);
  // Negative on an output error, and returned as such.
  int count = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return count;
}
