// Feeds arbitrary bytes to the controller's readers of VM state, snapshot
// lists, traffic counters and guest log lines. The snapshot list decides
// which snapshots are deleted and the guest writes into the VM log, so none of
// these texts may crash the wrapper, make it delete something it did not read,
// or relay a guest line twice.
#include <cstdint>
#include <string>
#include <vector>

#include "vm/vbm_output.h"
#include "vm/vm_logs.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_state(const std::string& text) {
  std::string state;
  if (!vboxmanage::parse_vm_state(text, state)) return;
  check(state.find('"') == std::string::npos);
  check(text.find("VMState=\"" + state + "\"") != std::string::npos);
  vboxmanage::vm_state_flags(state);
}

void check_snapshots(const std::string& text) {
  for (const vboxmanage::SNAPSHOT_ENTRY& entry : vboxmanage::parse_snapshot_list(text)) {
    check(!entry.uuid.empty());
    check(entry.uuid.find(')') == std::string::npos && entry.uuid.find('\n') == std::string::npos);
    check(text.find("(UUID: " + entry.uuid + ")") != std::string::npos);
  }
}

void check_guest_lines(const std::string& text) {
  GUEST_LOG_STAMP last;
  std::vector<std::string> at_last;
  for (const std::string& line : vboxmanage::take_new_guest_lines(text, last, at_last)) {
    check(line.compare(0, 10, "Guest Log:") == 0);
    check(line.find('\n') == std::string::npos);
  }
  // The same tail read again yields nothing new.
  check(vboxmanage::take_new_guest_lines(text, last, at_last).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_state(text);
  check_snapshots(text);
  check_guest_lines(text);
  const double total = vboxmanage::sum_counter_values(text);
  check(text.find("c=\"") != std::string::npos || total == 0);
  std::string tail = text;
  vboxmanage::drop_partial_first_line(tail, static_cast<unsigned>(size % 200));
  check(tail.size() <= text.size());
  return 0;
}
