// Feeds arbitrary bytes to the graphics status reader as
// "graphics_status.xml". A graphics program reads the file while the job
// rewrites it, so it sees half-written and stale files as a matter of course.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/graphics_status.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string private_dir;

void remove_private_dir() {
  unlink(GRAPHICS_STATUS_FILE_NAME);
  if (chdir("/") == 0) rmdir(private_dir.c_str());
}

bool enter_private_dir() {
  char pattern[] = "/tmp/fuzz_graphics_status_XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) abort();
  private_dir = pattern;
  atexit(remove_private_dir);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = enter_private_dir();
  (void)ready;
  FILE* f = fopen(GRAPHICS_STATUS_FILE_NAME, "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
  double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
  RUNTIME_STATUS status;
  status.wss = 5;
  int rc = read_graphics_status(updated, cpu, elapsed, fraction, status);
  check(rc == 0 || rc == ERR_XML_PARSE);
  // The file does not carry the working-set sizes: they read as cleared.
  check(status.wss == 0 && status.max_wss == 0);
  return 0;
}
