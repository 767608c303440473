// Feeds arbitrary bytes to the /proc stat-line parser: a process may name
// itself anything, so the command name between the parentheses is outside
// input.
#include <cstdint>
#include <cstring>
#include <string>

#include "support/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  PROC_ENTRY entry;
  if (parse_proc_stat_line(line.c_str(), 1, entry)) {
    // A parsed name is always terminated within its field.
    if (strnlen(entry.name, sizeof entry.name) >= sizeof entry.name) __builtin_trap();
  }
  return 0;
}
