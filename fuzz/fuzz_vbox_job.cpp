// Feeds arbitrary bytes to the job description parser. The project writes
// "vbox_job.xml", but a damaged download or a hostile file must never crash
// the wrapper or make it allocate without bound.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/vbox_job.h"
#include "support/xml_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The parser reports every unexpected item; keep the fuzzer's output quiet.
bool silence_log() {
  return freopen("/dev/null", "w", stderr) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool silenced = silence_log();
  (void)silenced;
  std::string text(reinterpret_cast<const char*>(data), size);
  TEXT_STREAM stream;
  stream.attach_string(text.c_str());
  XML_READER xp(&stream);
  VBOX_JOB job;
  int rc = job.parse(xp);
  check(rc == 0 || rc == -112);
  // Ranges are expanded into single rules, each within the port number space
  // when it came from a range; a rule element is at least 30 bytes long.
  check(job.port_forwards.size() <= (size / 30 + 1) * 65536u);
  for (const VBOX_PORT_FORWARD& rule : job.port_forwards) check(rule.nports == 0);
  return 0;
}
