// guestkeeper: runs one job of the client in a VirtualBox VM. Started by the
// client in the job's slot directory; see docs/architecture.md.
#include <unistd.h>

#include <cstdio>

#include "driver/job_client.h"
#include "driver/main_loop.h"
#include "driver/wrapper_log.h"
#include "runtime/zemlo_api.h"
#include "support/diagnostics.h"
#include "vm/vbox_vm.h"

namespace {

const int kVersionMajor = 7;
const int kVersionMinor = 5;
const int kVersionRelease = 26165;

// The runtime's timer thread runs until the very end and reads the runtime's
// state every tenth of a second: returning from main would run the static
// destructors under its feet (a crash at exit instead of the exit status).
// So the process ends as the runtime's own exits do: streams flushed, then
// _exit.
[[noreturn]] void end_process(int status) {
  fflush(nullptr);
  _exit(status);
}

bool client_wants_stop() {
  RUNTIME_STATUS status;
  read_runtime_status(status);
  return status.no_heartbeat || status.quit_request;
}

}  // namespace

int main(int argc, char** argv) {
  init_diagnostics(DIAG_JOB_FLAGS);

  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  init_runtime_with_options(options);
  wrapper_log("guestkeeper (%d.%d.%d): starting", kVersionMajor, kVersionMinor, kVersionRelease);

  vboxmanage::VBOX_VM vm;
  vm.client_stop_requested = client_wants_stop;
  RUNTIME_CLIENT client;
  SYSTEM_CLOCK clock;
  JOB_DRIVER driver(vm, client, clock);

  if (driver.start_up(argc, argv) == 197) end_process(197);
  driver.bring_up();
  driver.run();
  end_process(0);
}
