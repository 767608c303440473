// Feeds arbitrary bytes to the job description parser. The project writes
// "vbox_job.xml", but a damaged download or a hostile file must never crash
// the wrapper or make it allocate without bound. The parser logs every
// unexpected item on standard error; run long sessions with -close_fd_mask=0
// and send standard error to a file rather than silencing it, so that crash
// reports stay visible.
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/vbox_job.h"
#include "support/xml_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
