// Feeds arbitrary bytes to the checkpoint reader as "vbox_checkpoint.xml".
// The file lives in the slot, which a crash, a full disk or another program
// can leave in any state; what it yields becomes the job's elapsed time, CPU
// time and host ports, so it must never crash the wrapper and never hand it a
// time or port it cannot use.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/checkpoint.h"
#include "support/base.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string private_dir;

void remove_private_dir() {
  unlink(CHECKPOINT_FILENAME);
  unlink(CHECKPOINT_FILENAME ".new");
  unlink(WEBAPI_FILENAME);
  unlink(REMOTE_DESKTOP_FILENAME);
  if (chdir("/") == 0) rmdir(private_dir.c_str());
}

// The reader opens its file by a fixed name in the working directory: work
// in a folder of our own. (Its log lines go to standard error: run with
// -close_fd_mask=2 to keep them out of the fuzzer's output.)
bool enter_private_dir() {
  char pattern[] = "/tmp/fuzz_checkpoint_XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) abort();
  private_dir = pattern;
  atexit(remove_private_dir);
  return true;
}

void write_input(const uint8_t* data, size_t size) {
  FILE* f = fopen(CHECKPOINT_FILENAME, "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

void check_values(const VBOX_CHECKPOINT& c) {
  check(is_finite(c.elapsed_time) && c.elapsed_time >= 0);
  check(is_finite(c.cpu_time) && c.cpu_time >= 0);
  check(c.webapi_port >= 0 && c.webapi_port <= 65535);
  check(c.remote_desktop_port >= 0 && c.remote_desktop_port <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = enter_private_dir();
  (void)ready;
  write_input(data, size);
  VBOX_CHECKPOINT c;
  int rc = c.parse();
  check(rc == 0 || rc == ERR_XML_PARSE);
  check_values(c);
  // What was read survives its own write and read back (to the six decimals
  // the file keeps).
  VBOX_CHECKPOINT again;
  c.write();
  check(again.parse() == 0);
  check(again.webapi_port == c.webapi_port && again.remote_desktop_port == c.remote_desktop_port);
  check(again.elapsed_time - c.elapsed_time < 1e-6 * (1 + c.elapsed_time));
  check(c.elapsed_time - again.elapsed_time < 1e-6 * (1 + c.elapsed_time));
  unlink(WEBAPI_FILENAME);
  unlink(REMOTE_DESKTOP_FILENAME);
  return 0;
}
