// VBoxManage stand-in: entry point. Logs the command line, applies the
// injected faults, takes the state lock and runs the command. Started with
// "--standin-vm-process" it is instead a VM process (see vm_process.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/service.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {
namespace {

struct COMMAND_ENTRY {
  const char* name;
  int (*run)(CONTEXT&);
};

const COMMAND_ENTRY kCommands[] = {
    {"--version", cmd_version},
    {"-v", cmd_version},
    {"-V", cmd_version},
    {"createvm", cmd_createvm},
    {"registervm", cmd_registervm},
    {"unregistervm", cmd_unregistervm},
    {"modifyvm", cmd_modifyvm},
    {"storagectl", cmd_storagectl},
    {"storageattach", cmd_storageattach},
    {"closemedium", cmd_closemedium},
    {"showhdinfo", cmd_showhdinfo},
    {"showmediuminfo", cmd_showhdinfo},
    {"sharedfolder", cmd_sharedfolder},
    {"bandwidthctl", cmd_bandwidthctl},
    {"startvm", cmd_startvm},
    {"discardstate", cmd_discardstate},
    {"controlvm", cmd_controlvm},
    {"debugvm", cmd_debugvm},
    {"snapshot", cmd_snapshot},
    {"showvminfo", cmd_showvminfo},
    {"list", cmd_list},
    {"standin-killvms", cmd_standin_killvms},
};

bool is_global_option(const std::string& arg) {
  return arg == "-q" || arg == "--quiet" || arg == "--nologo" || arg == "-nologo";
}

const char kDriverWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded.\n"
    "         This host has no VirtualBox kernel driver: virtual machines\n"
    "         cannot be started until it is installed and loaded.\n";

int dispatch(CONTEXT& ctx) {
  for (const auto& entry : kCommands) {
    if (ctx.call.args[0] == entry.name) return entry.run(ctx);
  }
  return syntax_error(ctx.call, "Invalid command '" + ctx.call.args[0] + "'");
}

// A delay's wait: its seconds, or less when its `until` file appears in the
// home first (tests hold a command that way until the moment that matters).
void wait_out(const std::string& home, const FAULT_HIT& hit) {
  if (hit.until.empty()) {
    sleep_for(hit.delay);
    return;
  }
  const double kPoll = 0.02;
  const std::string release = home + "/" + hit.until;
  for (double waited = 0; waited < hit.delay && !file_exists(release); waited += kPoll) sleep_for(kPoll);
}

// A VBoxManage gone wrong that prints without end, as `yes` does: only its
// caller can stop it.
[[noreturn]] void print_for_ever() {
  for (;;) fputs("VBoxManage: error: y\n", stdout);
}

// Runs one command with the lock held and the faults applied; fills call.
int run_command(const std::string& home, CALL& call, const std::string& line) {
  CONTEXT ctx(home, call);
  ctx.faults = load_faults(home);
  if (!ctx.faults.error.empty()) return call.fail(NS_ERROR_INVALID_ARG, ctx.faults.error, "LoadFaults()");
  if (call.args.empty()) return syntax_error(call, "No command given");
  ctx.lock.acquire();
  FAULT_HIT hit = match_faults(home, ctx.faults, call.args[0], line);
  if (hit.delay > 0) {
    ctx.unlock_for_wait();
    wait_out(home, hit);
  }
  ctx.relock();
  if (ctx.faults.vboxdrv_missing) call.out += kDriverWarning;
  if (hit.action && hit.action->kind == "fail") {
    return call.fail(hit.action->code,
                     hit.action->text.empty() ? "The operation failed (injected fault)" : hit.action->text,
                     "InjectedFault()");
  }
  if (hit.action && hit.action->kind == "rpc") {
    return call.fail(RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable.",
                     "VirtualBoxClient::CreateInstance()");
  }
  if (hit.action && hit.action->kind == "flood") print_for_ever();
  if (hit.action && hit.action->kind == "skip") return 0;
  // Dies as a command killed by a signal does: no output, no change. The
  // state lock goes with the process.
  if (hit.action && hit.action->kind == "killed") raise(SIGKILL);
  int result = dispatch(ctx);
  if (hit.action && hit.action->kind == "silent") {
    call.out.clear();
    call.code = 0;
    return 0;
  }
  return result;
}

}  // namespace
}  // namespace vbsim

int main(int argc, char** argv) {
  using namespace vbsim;
  if (argc >= 2 && strcmp(argv[1], "--standin-vm-process") == 0) {
    return run_vm_process(argc - 2, argv + 2);
  }
  std::vector<std::string> argv_list(argv + 1, argv + argc);
  std::string home = vbox_home();
  std::string line = join_command(argv_list);
  append_line(home + "/standin-commands.log", line);

  CALL call;
  size_t first = 0;
  while (first < argv_list.size() && is_global_option(argv_list[first])) ++first;
  call.args.assign(argv_list.begin() + static_cast<long>(first), argv_list.end());
  hold_service(home, call.args);
  int result = run_command(home, call, line);
  fputs(call.out.c_str(), stdout);
  fflush(stdout);
  if (result == 0) return 0;
  fputs(error_block(call).c_str(), stderr);
  return 1;
}
