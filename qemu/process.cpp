#include "qemu/process.h"

#include <fcntl.h>

#include "support/spawn.h"

namespace qemu {

int start_qemu(std::vector<std::string> args, const QEMU_START& how, pid_t& pid) {
  std::vector<char*> argv = spawn_argv(args);
  SPAWN_REQUEST request;
  request.program = argv[0];
  request.argv = argv.data();
  request.dir = how.folder.c_str();
  request.streams[0] = {-1, "/dev/null", O_RDONLY};
  request.streams[1] = {-1, how.log.c_str(), O_WRONLY | O_CREAT | (how.keep_log ? O_APPEND : O_TRUNC)};
  request.streams[2] = {1, nullptr, 0};
  request.clean_signals = true;
  request.close_others = true;
  request.die_with_parent = how.dies_with_parent;
  if (how.own_session) request.grouping = SPAWN_REQUEST::OWN_SESSION;
  return spawn_process(request, pid);
}

}  // namespace qemu
