/*
 * Provides a guest image folder, built on demand, and computes on the host the digests that the
 * guest's work should give. Both go through external programs started with run_program.
 */
#include "tests/common/sample_guest.h"

#include "tests/common/test_util.h"

namespace gk_test {

// The name is pasted into the shell text as it stands, so it has to be a plain command name.
static bool on_path(const std::string& program) {
  return run_program({"sh", "-c", "command -v " + program}).exit_status == 0;
}

std::string sample_guest_image(std::string& why) {
  for (const char* program : {"qemu-system-x86_64", "qemu-img"}) {
    if (!on_path(program)) {
      why = std::string(program) + " is not installed";
      return "";
    }
  }
  std::string dir = build_dir() + "/guest-image";
  // The disk image alone marks a finished build. This check is made outside the lock, so a process
  // that waited for the lock still runs the script afterwards.
  if (path_exists(dir + "/vm_image.vdi")) return dir;
  RunResult built = run_program(
      {"flock", build_dir() + "/guest-image.lock", source_dir() + "/scripts/build-guest-image", dir});
  if (built.exit_status == 0) return dir;
  why = "scripts/build-guest-image failed: " + built.err;
  return "";
}

std::string sample_guest_input(int steps, int step_kib) {
  return "steps " + std::to_string(steps) + "\nstep_kib " + std::to_string(step_kib) + "\n";
}

static std::string sha256_hex(const std::string& data) {
  TempDir scratch("gk-sha");
  write_file(scratch.file("data"), data);
  RunResult r = run_program({"sha256sum", scratch.file("data")});
  // sha256sum prints 64 hex digits before the file name.
  return r.exit_status == 0 ? r.out.substr(0, 64) : "";
}

std::vector<std::string> digest_chain(const std::string& input, int step_kib, int steps) {
  std::vector<std::string> chain{sha256_hex(input)};
  size_t size = static_cast<size_t>(step_kib) * 1024;
  for (int i = 0; i < steps; i++) {
    // Each line is 65 bytes, so for 1 KiB 16 lines make 1040 bytes, which are then cut to 1024.
    std::string line = chain.back() + "\n", block;
    while (block.size() < size) block += line;
    block.resize(size);
    chain.push_back(sha256_hex(block));
  }
  return chain;
}

}  // namespace gk_test
