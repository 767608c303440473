// Feeds arbitrary bytes, as the client would leave them in a shared-memory
// channel (1023 bytes, maybe without a NUL), to the runtime's control and
// heartbeat message handling. The client is another program in another
// process: nothing it writes may crash the job, read past the channel, or
// leave a flag or a working-set size the job cannot use. (The runtime logs
// each message to standard error: run with -close_fd_mask=2.)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/startup.h"
#include "runtime/timer.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_flag(int value) { return value == 0 || value == 1; }

// The channel alone on the heap, so a read past its end is caught.
void fill_channel(SHM_CHANNEL& channel, const uint8_t* data, size_t size) {
  memset(channel.text, 'x', sizeof channel.text);
  memcpy(channel.text, data, size < sizeof channel.text ? size : sizeof channel.text);
  channel.full = 1;
}

void check_status() {
  RUNTIME_STATUS st;
  read_runtime_status(st);
  check(is_flag(st.suspended) && is_flag(st.quit_request) && is_flag(st.abort_request));
  check(is_flag(st.reread_requested) && is_flag(st.network_suspended));
  check(is_finite(st.wss) && is_finite(st.max_wss));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the runtime was started: only setting flags
  // (as for the wrapper) or acting itself inside a critical section, where
  // every action is deferred and nothing ends the process.
  bool acts = data[0] & 1;
  data++, size--;

  reset_runtime_state();
  RUNTIME_STATE& s = runtime_state();
  s.options.obey_control = 1;
  s.options.watch_client = 1;
  s.options.act_directly = acts;
  if (acts) s.critical_depth = 1;

  std::unique_ptr<CLIENT_SHMEM> area(new CLIENT_SHMEM());
  s.link.area = area.get();

  std::unique_ptr<SHM_CHANNEL> control(new SHM_CHANNEL());
  fill_channel(*control, data, size);
  char message[SHM_TEXT_SIZE];
  check(control->take(message));
  check(memchr(message, 0, sizeof message) != nullptr);
  check(apply_control_message(message));
  check(!s.worker_exit_requested);

  fill_channel(area->channel(CHANNEL_HEARTBEAT), data, size);
  check_heartbeat_channel();
  check(!area->channel(CHANNEL_HEARTBEAT).is_full());
  check_status();

  s.link.area = nullptr;
  s.critical_depth = 0;
  return 0;
}
