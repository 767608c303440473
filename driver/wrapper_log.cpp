#include "driver/wrapper_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[256] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
  va_list args;
  va_start(args, format);
  int count = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return count;
}
