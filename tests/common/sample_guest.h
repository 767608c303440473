// The sample guest image of the real-VM suites, shared by the suite that boots
// it under QEMU straight and the one that runs it as a job: where it is, and
// the result it computes. Test-only code; main thread.
#pragma once

#include <string>
#include <vector>

namespace gk_test {

// The folder holding vm_image.vdi, vbox_job.xml and job_input.txt, built by
// scripts/build-guest-image into the build tree when missing (once at a time
// across test processes, and cached there across runs); "" when QEMU's
// programs are not installed or the build failed, with the reason in `why`.
std::string sample_guest_image(std::string& why);

// The guest's input file for `steps` steps of `step_kib` KiB.
std::string sample_guest_input(int steps, int step_kib);

// The guest's chain over `input`: element 0 the SHA-256 (hex, by the host's
// sha256sum) of the input, element i that of step i (the previous digest and
// a newline, repeated to fill `step_kib` KiB).
std::vector<std::string> digest_chain(const std::string& input, int step_kib, int steps);

}  // namespace gk_test
