// guestkeeper: runs one job of the client in a VirtualBox VM. Started by the
// client in the job's slot directory; see docs/architecture.md.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "driver/host_check.h"
#include "driver/hypervisor_choice.h"
#include "driver/job_client.h"
#include "driver/job_status.h"
#include "driver/main_loop.h"
#include "driver/vbox_job.h"
#include "driver/wrapper_log.h"
#include "qemu/qemu_vm.h"
#include "qemu/slot_watch.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"
#include "support/diagnostics.h"
#include "vm/vbox_vm.h"

namespace {

// From the project's version in CMakeLists.txt.
const int kVersionMajor = GK_VERSION_MAJOR;
const int kVersionMinor = GK_VERSION_MINOR;
const int kVersionRelease = GK_VERSION_RELEASE;

// The runtime's timer thread runs until the very end and reads the runtime's
// state every tenth of a second: returning from main would run the static
// destructors under its feet (a crash at exit instead of the exit status).
// So the process ends as the runtime's own exits do: streams flushed, then
// _exit.
[[noreturn]] void end_process(int status) {
  fflush(nullptr);
  _exit(status);
}

const char kUsage[] =
    "usage: guestkeeper [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB]\n"
    "                   [--vmimage N] [--register_only] [--hypervisor NAME]\n"
    "       guestkeeper --check [--json] [--job FILE] [--hypervisor NAME]\n"
    "       guestkeeper --status [--json] [SLOT]\n"
    "       guestkeeper --help | --version\n"
    "\n"
    "Runs one job in a VirtualBox or QEMU VM. The client starts it in the job's\n"
    "slot folder, which holds init_data.xml, vbox_job.xml and the disk image;\n"
    "the log goes to stderr.txt there. See guestkeeper(1).\n"
    "\n"
    "  --trickle SECONDS      send a cpu_time trickle every SECONDS of run time\n"
    "  --ncpus N              CPU count of the VM instead of the client's\n"
    "  --memory_size_mb MB    VM memory instead of the job description's\n"
    "  --vmimage N            use the disk image vm_image_N.vdi\n"
    "  --register_only        register the VM, then end the job with -108\n"
    "  --keep-failed-vm       trying a job locally: a failure end keeps the VM,\n"
    "                         its disks and logs, and logs how to remove them\n"
    "  --no-checkpoint-offset trying a job locally: the first checkpoint comes\n"
    "                         after the minimum interval, without a random offset\n"
    "  --check                say whether this host can run VM jobs, and why not;\n"
    "                         exit 0 when a job could run here, 1 when not\n"
    "  --json                 with --check: the findings as one JSON object\n"
    "  --job FILE             with --check: also check the job description FILE\n"
    "                         and its slot (default: vbox_job.xml, if here)\n"
    "  --status               the state of the job in SLOT (default: here), read\n"
    "                         without disturbing it; --json for one JSON object\n"
    "  --hypervisor NAME      virtualbox, qemu or auto instead of the job\n"
    "                         description's (with --check too)\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n";

// --help and --version answer on standard output before anything else runs:
// no stderr.txt, no lock file, no runtime, so the current folder stays as it
// was.
bool answered_info_request(int argc, char** argv) {
  COMMAND_LINE options = parse_command_line(argc, argv);
  if (options.help) {
    fputs(kUsage, stdout);
  } else if (options.version) {
    printf("guestkeeper %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionRelease);
  } else {
    return false;
  }
  return true;
}

bool client_wants_stop() {
  RUNTIME_STATUS status;
  read_runtime_status(status);
  return status.no_heartbeat || status.quit_request;
}

// The job's hypervisor, from the command line or else the job description.
// An unknown name ends the job here, at once, before any hypervisor is
// looked for: the description is broken, not the host.
HYPERVISOR_KIND chosen_hypervisor(int argc, char** argv, JOB_CLIENT& client) {
  std::string job_file;
  (void)resolve_soft_link(VBOX_JOB_FILENAME, job_file);
  std::string name = requested_hypervisor(parse_command_line(argc, argv).hypervisor,
                                          VBOX_JOB::read_hypervisor_name(job_file.c_str()));
  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  int r = choose_hypervisor(name, system_hypervisor_probe(), kind);
  if (r) client.finish(r);
  return kind;
}

// The one place that knows which controller runs a hypervisor's VMs.
std::unique_ptr<VBOX_BASE> make_controller(HYPERVISOR_KIND kind) {
  if (kind == HYPERVISOR_KIND::QEMU) return std::unique_ptr<VBOX_BASE>(new qemu::QEMU_VM());
  return std::unique_ptr<VBOX_BASE>(new vboxmanage::VBOX_VM());
}

}  // namespace

int main(int argc, char** argv) {
  // The watch over an abandoned job's QEMU (qemu/slot_watch.h) touches no
  // slot: it is answered first.
  const int watch = qemu::run_slot_watch(argc, argv);
  if (watch >= 0) end_process(watch);
  if (answered_info_request(argc, argv)) end_process(0);
  // Read-only like --check: no lock, no stderr.txt, nothing written in the slot.
  if (wants_job_status(argc, argv)) end_process(run_job_status(argc, argv, make_controller));
  // Like --help, the check leaves the current folder as it was: no stderr.txt,
  // no runtime, no lock; the log lines it causes go to standard error.
  if (wants_host_check(argc, argv)) {
    vboxmanage::VBOX_VM vm;
    end_process(run_host_check(vm, argc, argv));
  }
  // Without stderr.txt the log stays on the standard error the client gave
  // (see support/diagnostics.h): it must still say why the job ends.
  const int diagnostics = init_diagnostics(DIAG_JOB_FLAGS);
  if (diagnostics) {
    wrapper_log("ERROR: cannot write stderr.txt in the slot (%d); logging here instead", diagnostics);
  }

  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  (void)init_runtime_with_options(options);
  wrapper_log("guestkeeper (%d.%d.%d): starting", kVersionMajor, kVersionMinor, kVersionRelease);

  RUNTIME_CLIENT client;
  // The one choice of the hypervisor: everything after this sees the
  // controller's operations only.
  const HYPERVISOR_KIND kind = chosen_hypervisor(argc, argv, client);
  std::unique_ptr<VBOX_BASE> vm = make_controller(kind);
  vm->client_stop_requested = client_wants_stop;
  SYSTEM_CLOCK clock;
  JOB_DRIVER driver(*vm, client, clock);
  driver.hypervisor = kind;

  if (driver.start_up(argc, argv) == EXIT_PAST_JOB_DURATION) end_process(EXIT_PAST_JOB_DURATION);
  driver.bring_up();
  driver.run();
  end_process(0);
}
